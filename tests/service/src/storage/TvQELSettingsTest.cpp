// The service settings against Wine's real registry: every product-key value with its default
// and an override, the written values, the folders and file paths (none in a planted folder), and
// the partner-value merge.
// The cases save what they touch in the product key and put it back.
#include "storage/TvQELSettings.h"

#include "service/src/storage/StorageTestSupport.h"
#include "base/SysUtils.h"
#include "support/PlantedFolderQueries.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace Torvan::TVQEL;

namespace {

// Relative to HKEY_LOCAL_MACHINE, the root that the helpers in this file pass to every registry
// call.
constexpr const wchar_t* kProductKey = L"SOFTWARE\\Torvan\\QEL";

// An open for reading serves as the test. A key that exists but can't be opened counts as absent
// too.
bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Deletes a key the test made once it holds nothing, leaving any key another writer filled.
void DeleteIfEmpty(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD subkeys = 0, values = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    // RegDeleteKeyW refuses a key that has subkeys but would delete one that still holds values,
    // so the value count has to be checked here.
    if (subkeys == 0 && values == 0) RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
}

// Remembers one value (or its absence) and puts it back at the end.
class SavedValue {
public:
    // Reads in two steps: the first call has no buffer and only returns the size, the second
    // fetches the bytes. RRF_NOEXPAND keeps a REG_EXPAND_SZ as it is stored; otherwise its
    // variables would be expanded and the restored text would differ from the original.
    SavedValue(std::wstring path, std::wstring name) : m_path(std::move(path)), m_name(std::move(name)) {
        DWORD type = 0, size = 0;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, m_path.c_str(), m_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                         nullptr, &size) == ERROR_SUCCESS) {
            m_data.resize(size);
            RegGetValueW(HKEY_LOCAL_MACHINE, m_path.c_str(), m_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                         m_data.data(), &size);
            m_type = type;
            m_present = true;
        }
    }
    // Writes the saved bytes back with their original type. If the value did not exist before, it
    // is deleted, so one that the test added does not stay behind.
    ~SavedValue() {
        if (m_present)
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, m_path.c_str(), m_name.c_str(), m_type, m_data.data(),
                            static_cast<DWORD>(m_data.size()));
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, m_path.c_str(), m_name.c_str());
    }

private:
    std::wstring m_path, m_name;
    std::vector<BYTE> m_data;
    DWORD m_type = 0;
    bool m_present = false;
};

// The product-key values that the fixture sets aside: the twelve DWORD settings and InstallDir. A
// setting read by a case but not listed here would show the machine's own value instead of its
// default, and a change to it would not be undone.
const wchar_t* const kValueNames[] = {L"BatteryCheck",     L"BatteryCriticalPercent", L"BatteryNormalPercent",
                                      L"RetryInterval",    L"MessageBusEnabled",      L"InstrumentationEnabled",
                                      L"InstrumentationFrequency", L"logflag",        L"logsize",
                                      L"disabledbcache",   L"enabledeviceupload",     L"deviceuploadttl",
                                      L"InstallDir"};

// Gives each case a product key without the listed values and restores them afterwards, so cases
// may write freely and do not see each other's settings.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be noted before a case stores anything, because RegSetKeyValueW creates the key if
        // it is missing.
        m_productKeyExisted = KeyExists(kProductKey);
        for (const wchar_t* name : kValueNames) {
            // The value is saved before the next line deletes it; in the other order its absence
            // would be what is remembered and restored.
            m_saved.push_back(std::make_unique<SavedValue>(kProductKey, name));
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, name);
        }
    }
    void TearDown() override {
        // Destroying the saved values restores them or removes what the test added. This has to
        // come before the key is looked at, since leftover test values would make it count as
        // filled and it would stay.
        m_saved.clear();
        if (!m_productKeyExisted) DeleteIfEmpty(kProductKey);
    }
    // A failed ASSERT returns from this helper only; the calling case goes on and is reported as
    // failed.
    static void SetDword(const wchar_t* name, DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, name, REG_DWORD, &value, sizeof(value)),
                  ERROR_SUCCESS);
    }
    // The registry takes the length in bytes, including the closing null: for "1" that is (1 + 1)
    // * 2 = 4.
    static void SetString(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), REG_SZ, text.c_str(),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // Held by pointer because a growing vector would otherwise copy the SavedValue objects and
    // destroy the originals, and each destructor would put its value back in the middle of SetUp.
    std::vector<std::unique_ptr<SavedValue>> m_saved;
    bool m_productKeyExisted = false;
};

// One DWORD setting: the result expected when it is absent, the number to store, and the result
// expected then. The reader returns 64 bits so that switches, signed and unsigned results all fit
// one type unchanged.
struct DwordCase {
    const wchar_t* value;
    std::function<std::int64_t()> read;
    std::int64_t defaultResult;
    DWORD stored;
    std::int64_t storedResult;
};

// Each stored number gives a result different from the default, so a reader that ignores the
// registry is caught. The 7 for InstrumentationEnabled shows that the answer is a plain yes or no,
// and 0xFFFFFFF0 shows that the frequency is unsigned: as a signed 32-bit number it would come out
// as -16.
std::vector<DwordCase> DwordCases() {
    return {
        {L"BatteryCheck", [] { return CTvQELSettings::IsBatteryCheckOn(); }, 0, 1, 1},
        {L"BatteryCriticalPercent", [] { return CTvQELSettings::GetCriticalBatteryPercent(); }, 10, 25, 25},
        {L"BatteryNormalPercent", [] { return CTvQELSettings::GetNormalBatteryPercent(); }, 90, 80, 80},
        {L"RetryInterval", [] { return CTvQELSettings::GetRetryInterval(); }, 60, 5, 5},
        {L"MessageBusEnabled", [] { return CTvQELSettings::IsMessageBusEnabled(); }, 1, 0, 0},
        {L"InstrumentationEnabled", [] { return CTvQELSettings::IsInstrumentationEnabled(); }, 0, 7, 1},
        {L"InstrumentationFrequency", [] { return CTvQELSettings::GetInstrumentationFrequency(); }, 8640000,
         0xFFFFFFF0u, 0xFFFFFFF0u},
        {L"logflag", [] { return CTvQELSettings::GetLogFlag(); }, 4, 0x1F, 0x1F},
        {L"logsize", [] { return CTvQELSettings::GetLogSize(); }, 10485760, 4096, 4096},
        {L"disabledbcache", [] { return CTvQELSettings::IsDBCacheDisabled(); }, 0, 1, 1},
        {L"enabledeviceupload", [] { return CTvQELSettings::IsDeviceUploadEnabled(); }, 1, 0, 0},
        {L"deviceuploadttl", [] { return CTvQELSettings::GetDeviceUploadTTL(); }, 0, 3600, 3600},
    };
}

}  // namespace

// The defaults are all read in a first pass, before anything is stored, so no setting can
// influence the default of another.
TEST_F(SettingsTest, DefaultsWhenAbsentAndStoredValuesOverride) {
    for (const DwordCase& c : DwordCases()) EXPECT_EQ(c.read(), c.defaultResult) << c.value << " absent";
    for (const DwordCase& c : DwordCases()) {
        SetDword(c.value, c.stored);
        EXPECT_EQ(c.read(), c.storedResult) << c.value << " = " << c.stored;
    }
}

// The text "1" must be ignored and not converted. InstrumentationFrequency, for instance, has to
// stay at 8640000 and not become 1.
TEST_F(SettingsTest, OnlyDwordValuesCount) {
    for (const DwordCase& c : DwordCases()) SetString(kProductKey, c.value, L"1");
    for (const DwordCase& c : DwordCases()) EXPECT_EQ(c.read(), c.defaultResult) << c.value << " as REG_SZ";
}

// The same bits are read in different ways. 0x80000000 is -2147483648 as a signed number, which
// does not disable the cache, while for InstrumentationEnabled it is simply non-zero and counts as
// on.
TEST_F(SettingsTest, SignedAndUnsignedReadings) {
    SetDword(L"disabledbcache", 0x80000000u);
    SetDword(L"InstrumentationEnabled", 0x80000000u);
    // All bits set is -1 when signed. It does not turn the upload on, so a non-zero value is not
    // enough for this switch.
    SetDword(L"enabledeviceupload", 0xFFFFFFFFu);
    EXPECT_FALSE(CTvQELSettings::IsDBCacheDisabled()) << "negative as a signed number";
    EXPECT_TRUE(CTvQELSettings::IsInstrumentationEnabled());
    EXPECT_FALSE(CTvQELSettings::IsDeviceUploadEnabled());
}

TEST_F(SettingsTest, BatteryCheckLogging) {
    // Only 1 turns the check on; 2 is read and logged but counts as off. A null "logged" stands
    // for the absent value, for which no line may appear.
    struct Case { bool present; DWORD value; bool on; const char* logged; };
    for (const Case& c : {Case{false, 0, false, nullptr}, Case{true, 2, false, "BatteryCheck: 2"},
                          Case{true, 1, true, "BatteryCheck: 1"}, Case{true, 0, false, "BatteryCheck: 0"}}) {
        // The previous pass may have left a value behind, so each one starts without it.
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"BatteryCheck");
        if (c.present) SetDword(L"BatteryCheck", c.value);
        storagetest::LogCapture log;
        EXPECT_EQ(CTvQELSettings::IsBatteryCheckOn(), c.on) << c.value;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        } else {
            EXPECT_FALSE(log.Contains("BatteryCheck")) << log.Text();
        }
    }
    storagetest::LogCapture log;
    // Nothing is stored for these settings at this point. The two percentages and the retry
    // interval log the default they fall back to, while MessageBusEnabled logs nothing until a
    // value exists.
    CTvQELSettings::GetCriticalBatteryPercent();
    CTvQELSettings::GetNormalBatteryPercent();
    CTvQELSettings::GetRetryInterval();
    CTvQELSettings::IsMessageBusEnabled();
    EXPECT_TRUE(log.Contains("BatteryCriticalPercent: 10"));
    EXPECT_TRUE(log.Contains("BatteryNormalPercent: 90"));
    EXPECT_TRUE(log.Contains("RetryInterval: 60"));
    EXPECT_FALSE(log.Contains("MessageBusEnabled")) << "logged only when the value was read";
    SetDword(L"MessageBusEnabled", 1);
    CTvQELSettings::IsMessageBusEnabled();
    EXPECT_TRUE(log.Contains("MessageBusEnabled: 1"));
}

// Checks the writers through the matching readers. The upload is on at first only because its
// value is absent, so DisableDeviceUpload has to store an explicit 0; removing the value would
// turn it on again.
TEST_F(SettingsTest, WrittenValues) {
    CTvQELSettings::SetBatteryCheck(1);
    EXPECT_TRUE(CTvQELSettings::IsBatteryCheckOn());
    CTvQELSettings::SetBatteryCheck(0);
    EXPECT_FALSE(CTvQELSettings::IsBatteryCheckOn());
    EXPECT_TRUE(CTvQELSettings::IsDeviceUploadEnabled());
    CTvQELSettings::DisableDeviceUpload();
    EXPECT_FALSE(CTvQELSettings::IsDeviceUploadEnabled());
    // Starts at 99 so that the 0 expected below must have come from the registry. RRF_RT_ANY lets
    // any type through, which leaves the type check to the test.
    DWORD type = 0, value = 99, size = sizeof(value);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kProductKey, L"enabledeviceupload", RRF_RT_ANY, &type, &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 0u);
}

// A path gets a closing backslash if it has none, and one that already has it is not given a
// second. Empty text stays empty; adding a backslash to it would give "\", the root of the current
// drive.
TEST_F(SettingsTest, InstallDir) {
    EXPECT_EQ(CTvQELSettings::GetInstallDir(), L"") << "not configured";
    struct Case { const wchar_t* stored; const wchar_t* result; };
    for (const Case& c : {Case{L"C:\\Program Files\\Torvan\\QEL", L"C:\\Program Files\\Torvan\\QEL\\"},
                          Case{L"C:\\Q\\", L"C:\\Q\\"}, Case{L"", L""}}) {
        SetString(kProductKey, L"InstallDir", c.stored);
        EXPECT_EQ(CTvQELSettings::GetInstallDir(), c.result) << c.stored;
    }
}

TEST_F(SettingsTest, FoldersAndFiles) {
    const std::wstring commonFiles = sysutils::GetSpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON, false);
    ASSERT_FALSE(commonFiles.empty());
    EXPECT_EQ(CTvQELSettings::GetDataDir(), commonFiles + L"\\Torvan\\QEL");
    EXPECT_EQ(CTvQELSettings::GetDatabasePath(), commonFiles + L"\\Torvan\\QEL\\qel.db");

    const std::wstring appData = sysutils::GetSpecialFolderPath(CSIDL_COMMON_APPDATA, true);
    ASSERT_FALSE(appData.empty());
    const std::wstring folder = appData + L"\\Torvan\\QEL";
    // The folder is shared with other users of the prefix; it is removed only when empty.
    RemoveDirectoryW(folder.c_str());
    // Taken after the attempt to remove the folder, so it is true only if the folder could not be
    // removed, for example because it holds files. The clean-up at the end uses it to leave such a
    // folder alone.
    const bool wasThere = GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
    // Asking for the path also has to create the folder, which the attribute check below confirms.
    EXPECT_EQ(CTvQELSettings::GetDeviceIdFilePath(), folder + L"\\QELDeviceIdFile.txt");
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        << (wasThere ? "already present" : "created");
    // Removed once more so that GetLogFilePath has to create the folder by itself and can't profit
    // from the call before.
    RemoveDirectoryW(folder.c_str());
    EXPECT_EQ(CTvQELSettings::GetLogFilePath(), folder + L"\\QELService.log");
    EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
    // "Torvan" above it stays: tests of other programs make their folders in it at the same time.
    if (!wasThere) RemoveDirectoryW(folder.c_str());

    EXPECT_EQ(CTvQELSettings::GetComputerName(), sysutils::GetComputerName());
    EXPECT_FALSE(CTvQELSettings::GetComputerName().empty());
    EXPECT_EQ(CTvQELSettings::GetLocaleName(), sysutils::GetSystemLocaleName());
    EXPECT_EQ(CTvQELSettings::GetDeviceType(), L"pc");
    EXPECT_EQ(CTvQELSettings::GetOSName(), L"Windows");
}

TEST_F(SettingsTest, NoFileIsPlacedInAPlantedFolder) {
    const std::wstring appData = sysutils::GetSpecialFolderPath(CSIDL_COMMON_APPDATA, true);
    // Shows that the path is returned under normal conditions, so the empty results below are due
    // to the planted folder.
    ASSERT_FALSE(CTvQELSettings::GetLogFilePath().empty());
    using Kind = qeltest::PlantedFolderQueries::Kind;
    // Covers two levels and two kinds: the parent folder as a junction, and the product folder
    // with a foreign owner. Either must make both getters return an empty path.
    for (const auto& [folder, kind] : {std::pair{L"\\Torvan", Kind::Junction}, std::pair{L"\\Torvan\\QEL", Kind::ForeignOwner}}) {
        // Lives for one pass of the loop, so each kind is tested by itself.
        qeltest::PlantedFolderQueries planted(appData + folder, kind);
        EXPECT_TRUE(CTvQELSettings::GetLogFilePath().empty()) << static_cast<int>(kind);
        EXPECT_TRUE(CTvQELSettings::GetDeviceIdFilePath().empty()) << static_cast<int>(kind);
    }
}

TEST_F(SettingsTest, PartnerValuesMergeInSourceOrder) {
    // A new id for each run keeps the keys and the value named after it apart from those of real
    // applications.
    const std::wstring appId = stringutils::NewGuidString();
    // Here the app id is the name of a value. In the two caches below it is the name of a key
    // whose values are merged, and queryparams does not depend on the id at all.
    const std::wstring provisionKey = L"Software\\Torvan\\QEL\\ProvisionID";
    const std::wstring appsCache = L"Software\\Torvan\\QEL\\AppsCache\\" + appId;
    const std::wstring ppCache = L"Software\\TorvanPPCache\\" + appId;
    const std::wstring queryParams = L"Software\\Torvan\\RVD\\AppInfo\\Substitute\\queryparams";
    // Keys this case may create, deepest first; those that were not there go again when empty.
    const std::wstring created[] = {queryParams, L"Software\\Torvan\\RVD\\AppInfo\\Substitute",
                                    L"Software\\Torvan\\RVD\\AppInfo", L"Software\\Torvan\\RVD",
                                    L"Software\\TorvanPPCache", L"Software\\Torvan\\QEL\\AppsCache", provisionKey};
    // Filled before the first write, since writing a value creates the missing keys above it. It
    // keeps the deepest-first order of the list.
    std::vector<std::wstring> absentBefore;
    for (const std::wstring& key : created)
        if (!KeyExists(key)) absentBefore.push_back(key);
    {
    // The inner block ends before the keys are cleaned up. These destructors must have run by
    // then, or their values would keep the keys from being empty.
    SavedValue provision(provisionKey, appId), shared(queryParams, L"shared"), q(queryParams, L"q");

    {
        storagetest::LogCapture log;
        stringutils::PairList none;
        // With no entry for this id the call still answers true; the key it could not read is only
        // mentioned in the log.
        EXPECT_TRUE(CTvQELSettings::GetPartnerValues(appId, none));
        EXPECT_TRUE(log.Contains("Failed to read Software\\TorvanPPCache\\" + stringutils::ToUtf8(appId) + "."));
    }

    SetString(provisionKey, appId, L"prov-1");
    SetString(appsCache, L"a", L"1");
    SetString(appsCache, L"b", L"2");
    SetString(appsCache, L"shared", L"apps");
    // A number among the text values. It must not reach the result or the count: AppsCache holds
    // four values at the call, and the log reports the three strings.
    const DWORD number = 5;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, appsCache.c_str(), L"n", REG_DWORD, &number, sizeof(number));
    SetString(ppCache, L"b", L"pp");
    SetString(ppCache, L"c", L"3");
    SetString(queryParams, L"shared", L"qp");
    SetString(queryParams, L"q", L"9");

    storagetest::LogCapture log;
    // The pair present beforehand joins the merge. "c" keeps first place but takes "3" from the PP
    // cache. "b" goes from "2" to "pp", and "shared" from "apps" to "qp", both staying where
    // AppsCache put them. "q" is new and comes last.
    stringutils::PairList pairs{{L"c", L"before"}};
    EXPECT_TRUE(CTvQELSettings::GetPartnerValues(appId, pairs));
    // Later keys override earlier names; each name keeps the place where it first appeared.
    const stringutils::PairList expected = {{L"c", L"3"},      {L"ProvisionID", L"prov-1"}, {L"a", L"1"},
                                            {L"b", L"pp"},     {L"shared", L"qp"},          {L"q", L"9"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_TRUE(log.Contains("Software\\Torvan\\QEL\\AppsCache\\" + stringutils::ToUtf8(appId) + ": 3 values read."));

    // Both keys named after the id go with all their values. Their parent keys could not be found
    // empty below while these existed.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, appsCache.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, ppCache.c_str());
    }
    // Runs deepest first, so a parent is looked at after its child has gone. Keys that were there
    // before the test are not in the list and stay.
    for (const std::wstring& key : absentBefore) DeleteIfEmpty(key);
}
