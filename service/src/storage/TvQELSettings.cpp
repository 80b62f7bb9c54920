/*
 * Turns registry values into typed settings and system folder locations into product paths,
 * through static functions that share no state of their own. Most numeric getters use one helper
 * that starts from the default. Paths form two families: the database lies under common program
 * files, where asking for the path creates nothing and MakeDataDir has to be called for that,
 * while the device id and log files lie under common application data, whose product folder is
 * made on request. An empty string means that a path could not be built, so callers must test for
 * it.
 */
#include "storage/TvQELSettings.h"

#include "base/QELConstants.h"
#include "base/RegUtils.h"
#include "base/SysUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/TvProductFolders.h"

#include <shlobj.h>

#include <algorithm>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kProductKey = Constants::kProductRegPath;
constexpr const wchar_t* kGetPartnerValues = L"Torvan::TVQEL::CTvQELSettings::GetPartnerValues";

// The read's result is not looked at: value starts as the default and stays so when the read
// leaves it alone. A getter that must know whether the value exists calls regutils::ReadDword
// itself.
int ReadDword(const wchar_t* name, int defaultValue) {
    int value = defaultValue;
    regutils::ReadDword(kProductKey, name, value);
    return value;
}

// Common application data + "\Torvan\QEL", created when missing; empty when the system folder
// is unknown or a folder of the path is not safe to use.
std::wstring ProductAppDataFolder() {
    const std::wstring base = sysutils::GetSpecialFolderPath(CSIDL_COMMON_APPDATA, true);
    // The empty test comes first so that Make is not called without a base folder.
    if (base.empty() || !CTvProductFolders::Make(base, Constants::kProductFolder)) return {};
    return base + L"\\" + Constants::kProductFolder;
}

// Names are compared exactly, case included. A known name gets its new value in place and a new
// one goes to the end: {A=1, B=2} merged with {B=3, C=4} gives {A=1, B=3, C=4}.
void MergePairs(stringutils::PairList& pairs, const stringutils::PairList& values) {
    for (const auto& [name, value] : values) {
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
        if (it != pairs.end())
            it->second = value;
        else
            pairs.emplace_back(name, value);
    }
}

}  // namespace

bool CTvQELSettings::IsBatteryCheckOn() {
    int value = 0;
    // A failed read returns before the log line, so the track log shows only values that were
    // really read.
    if (!regutils::ReadDword(kProductKey, L"BatteryCheck", value)) return false;
    QELLOG_TRACK(L"Torvan::TVQEL::CTvQELSettings::IsBatteryCheckOn", L"BatteryCheck: %d", value);
    // Only 1 means on; a stored 2 is off here, whereas IsMessageBusEnabled takes any nonzero value
    // as on.
    return value == 1;
}

void CTvQELSettings::SetBatteryCheck(int value) { regutils::WriteDword(kProductKey, L"BatteryCheck", value); }

int CTvQELSettings::GetCriticalBatteryPercent() {
    const int value = ReadDword(L"BatteryCriticalPercent", 10);
    QELLOG_TRACK(L"Torvan::TVQEL::CTvQELSettings::GetCriticalBatteryPercent", L"BatteryCriticalPercent: %d", value);
    return value;
}

int CTvQELSettings::GetNormalBatteryPercent() {
    const int value = ReadDword(L"BatteryNormalPercent", 90);
    QELLOG_TRACK(L"Torvan::TVQEL::CTvQELSettings::GetNormalBatteryPercent", L"BatteryNormalPercent: %d", value);
    return value;
}

int CTvQELSettings::GetRetryInterval() {
    const int value = ReadDword(L"RetryInterval", 60);
    QELLOG_TRACK(L"Torvan::TVQEL::CTvQELSettings::GetRetryInterval", L"RetryInterval: %d", value);
    return value;
}

bool CTvQELSettings::IsMessageBusEnabled() {
    int value = 1;
    if (regutils::ReadDword(kProductKey, L"MessageBusEnabled", value))
        QELLOG_INFO(L"Torvan::TVQEL::CTvQELSettings::IsMessageBusEnabled", L"MessageBusEnabled: %d", value);
    return value != 0;
}

bool CTvQELSettings::IsInstrumentationEnabled() { return ReadDword(L"InstrumentationEnabled", 0) != 0; }

// The value passes through a signed int, and the cast restores the unsigned number: -1 becomes
// 4294967295.
std::uint32_t CTvQELSettings::GetInstrumentationFrequency() {
    return static_cast<std::uint32_t>(ReadDword(L"InstrumentationFrequency", 8640000));
}

std::uint32_t CTvQELSettings::GetLogFlag() { return static_cast<std::uint32_t>(ReadDword(L"logflag", 4)); }

std::uint32_t CTvQELSettings::GetLogSize() { return static_cast<std::uint32_t>(ReadDword(L"logsize", 10485760)); }

bool CTvQELSettings::IsDBCacheDisabled() { return ReadDword(L"disabledbcache", 0) > 0; }

// The signed comparison makes a negative value count as off: a DWORD of 0xFFFFFFFF held as -1
// fails the test, although a missing value means on.
bool CTvQELSettings::IsDeviceUploadEnabled() { return ReadDword(L"enabledeviceupload", 1) > 0; }

void CTvQELSettings::DisableDeviceUpload() { regutils::WriteDword(kProductKey, L"enabledeviceupload", 0); }

std::uint32_t CTvQELSettings::GetDeviceUploadTTL() {
    return static_cast<std::uint32_t>(ReadDword(L"deviceuploadttl", 0));
}

std::wstring CTvQELSettings::GetInstallDir() {
    std::wstring folder;
    regutils::ReadString(kProductKey, L"InstallDir", folder, KEY_QUERY_VALUE);
    // Has to precede the back() call, which is undefined on an empty string.
    if (folder.empty()) return {};
    return folder.back() == L'\\' ? folder : folder + L"\\";
}

// Ends without a backslash, unlike GetInstallDir, so whoever appends a file name adds the
// separator.
std::wstring CTvQELSettings::GetDataDir() {
    const std::wstring base = sysutils::GetSpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON, false);
    if (base.empty()) return {};
    return base + L"\\" + Constants::kProductFolder;
}

// Uses the same base and product folder as GetDataDir; change both together, or the folder made is
// no longer the one the database path points into.
bool CTvQELSettings::MakeDataDir() {
    const std::wstring base = sysutils::GetSpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON, false);
    return !base.empty() && CTvProductFolders::Make(base, Constants::kProductFolder);
}

std::wstring CTvQELSettings::GetDatabasePath() {
    const std::wstring folder = GetDataDir();
    return folder.empty() ? std::wstring() : folder + L"\\qel.db";
}

std::wstring CTvQELSettings::GetDeviceIdFilePath() {
    const std::wstring folder = ProductAppDataFolder();
    return folder.empty() ? std::wstring() : folder + L"\\QELDeviceIdFile.txt";
}

std::wstring CTvQELSettings::GetLogFilePath() {
    const std::wstring folder = ProductAppDataFolder();
    return folder.empty() ? std::wstring() : folder + L"\\QELService.log";
}

std::wstring CTvQELSettings::GetComputerName() { return sysutils::GetComputerName(); }

std::wstring CTvQELSettings::GetLocaleName() { return sysutils::GetSystemLocaleName(); }

bool CTvQELSettings::GetPartnerValues(const std::wstring& appId, stringutils::PairList& pairs) {
    std::wstring provisionId;
    // Appended without a lookup, before the merges, so a ProvisionID value in one of the keys
    // below replaces it.
    if (regutils::ReadString(L"Software\\Torvan\\QEL\\ProvisionID", appId, provisionId, KEY_QUERY_VALUE))
        pairs.emplace_back(L"ProvisionID", provisionId);
    // The order is the precedence, since MergePairs overwrites: a name set to x in the first key
    // and y in the last ends as y. The last key does not contain appId, so its values apply
    // whatever the application.
    const std::wstring keys[] = {
        L"Software\\Torvan\\QEL\\AppsCache\\" + appId,
        L"Software\\TorvanPPCache\\" + appId,
        L"Software\\Torvan\\RVD\\AppInfo\\Substitute\\queryparams",
    };
    // A key that cannot be read is logged and skipped, and the remaining ones are still merged.
    for (const std::wstring& key : keys) {
        stringutils::PairList values;
        if (regutils::ReadStringValues(HKEY_LOCAL_MACHINE, key, values)) {
            QELLOG_INFO(kGetPartnerValues, L"%s: %d values read.", key.c_str(), static_cast<int>(values.size()));
            MergePairs(pairs, values);
        } else {
            QELLOG_INFO(kGetPartnerValues, L"Failed to read %s.", key.c_str());
        }
    }
    return true;
}

}  // namespace TVQEL
}  // namespace Torvan
