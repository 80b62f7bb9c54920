/*
 * Produces one data item with two texts: the machine's browsers with their versions, and the
 * default browser of the user being impersonated. The path of that user's http handler is found
 * first, under impersonation; the machine-wide StartMenuInternet subkeys are then read as the
 * service and matched against it by path. Entries for the built-in browser are added after that,
 * and whatever the list then holds is turned into the texts. An entry without a version stays in
 * the list but does not reach the texts. Registry roots, sessions and the Windows folder come from
 * m_platform.
 */
#include "FT/BrowserDataProvider.h"

#include "FT/FileVersion.h"
#include "FT/ObjectFactory.h"
#include "FT/RegKeyReader.h"
#include "Logging/LocalPath.h"
#include "Logging/UniqueHandle.h"
#include "base/SysUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <shlwapi.h>

#include <cwchar>
#include <exception>

namespace DAClient {

namespace {

constexpr wchar_t kCollect[] = L"DAClient::CBrowserDataProvider::CollectBrowserInfo";
constexpr wchar_t kGetInfo[] = L"DAClient::CBrowserDataProvider::GetBrowserInfo";
constexpr wchar_t kGetDefault[] = L"DAClient::CBrowserDataProvider::GetDefaultBrowserPathForCurrentUser";
constexpr wchar_t kSerialize[] = L"DAClient::CBrowserDataProvider::WebBrowserInfo_Serialize";

// Kept relative, without a root, because it is opened both under machineRoot and inside the user's
// hive.
constexpr wchar_t kStartMenuInternet[] = L"SOFTWARE\\Clients\\StartMenuInternet";
constexpr wchar_t kUserChoice[] = L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
// Starts with a backslash so that it can be appended directly to a class id or a browser's subkey
// name.
constexpr wchar_t kOpenCommand[] = L"\\shell\\open\\command";
constexpr wchar_t kEdge[] = L"Microsoft Edge";
// In characters, terminator included, so the longest value that ReduceCommandToPath accepts has
// 259.
constexpr DWORD kEnvironmentBuffer = 260;

// The default value of root\path; empty when the key opens but the value cannot be read.
// False when the key does not open.
bool ReadCommand(HKEY root, const std::wstring& path, std::wstring& command, bool& readFailed) {
    CRegKeyReader key;
    // Reset on entry, so a second lookup that shares the flag does not inherit the failure of the
    // first.
    readFailed = false;
    if (!key.Open(root, path, KEY_READ)) return false;
    if (!key.ReadString(L"", command)) readFailed = true;
    return true;
}

std::wstring FileVersionOrEmpty(const std::wstring& path) {
    std::wstring version;
    GetFileProductVersion(path, version);
    return version;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// One pass over the list: the detail text of every browser with a version, and the default's
// "name - major.minor".
void DescribeBrowsers(const CBrowserDataProvider::WebBrowserInfo& info, std::wstring& detail, std::wstring& byDefault) {
    // Text is appended to detail, not assigned, so a caller that makes a second pass has to clear
    // it first. If several entries are marked default, the last one with a version sets byDefault.
    for (const auto& browser : info.browsers) {
        if (!browser || browser->version.empty()) continue;
        detail += browser->name + L" - " + browser->version;
        if (browser->isDefault) {
            detail += L"(default)";
            const auto firstDot = browser->version.find(L'.');
            const std::wstring major = browser->version.substr(0, firstDot);
            std::wstring minor;
            if (firstDot != std::wstring::npos) {
                const auto secondDot = browser->version.find(L'.', firstDot + 1);
                minor = browser->version.substr(firstDot + 1, secondDot == std::wstring::npos
                                                                  ? std::wstring::npos
                                                                  : secondDot - firstDot - 1);
            }
            byDefault = browser->name + L" - " + major + L"." + minor;
        }
        detail += L" , ";
    }
}

}  // namespace

CBrowserDataProvider::Platform CBrowserDataProvider::SystemPlatform() {
    Platform platform;
    // HKEY_CURRENT_USER is mapped once for the process and would not follow an impersonating
    // thread, so the hive is opened anew on each call.
    platform.openCurrentUser = [](REGSAM access, HKEY* hive) { return RegOpenCurrentUser(access, hive); };
    platform.windowsDirectory = &sysutils::GetWindowsDirectory;
    platform.sessions = CCUtil::CAutoImpersonateLogonUser::SystemSessionApi();
    return platform;
}

CBrowserDataProvider::CBrowserDataProvider() : CBrowserDataProvider(SystemPlatform()) {}

CBrowserDataProvider::CBrowserDataProvider(Platform platform)
    : CDataProvider(L"_providerBrowserDataInfo"), m_platform(std::move(platform)) {}

std::uint32_t CBrowserDataProvider::GetSerializedData(ItemList& out) {
    // RunCollection stores the lambda in this provider's own function list, so the captured this
    // lives as long as the lambda does.
    return RunCollection(L"Started collecting Browser Data",
                         {[this](TSafePtr<IDataItem>& item) { return CollectBrowserInfo(item); }}, out);
}

std::uint32_t CBrowserDataProvider::CollectBrowserInfo(TSafePtr<IDataItem>& item) {
    // Both texts come out of the same pass over the list, so they are collected together or not at
    // all. Returning 0 without an item still makes RunCollection answer 1, because no function
    // delivered anything.
    if (!ShouldCollectAll({L"browser_detail", L"default_browser"})) {
        QELLOG_INFO(kCollect, L"browser_detail , default_browser should not be collected");
        return 0;
    }
    WebBrowserInfo info;
    // Whatever the list holds is reported, also when the machine-wide key could not be read.
    GetBrowserInfo(info);
    WebBrowserInfo_Serialize(item, info);
    return 0;
}

std::uint32_t CBrowserDataProvider::GetBrowserInfo(WebBrowserInfo& info) {
    try {
        std::wstring defaultPath;
        {
            // The default is the user's choice; the machine-wide keys below are read as the
            // service itself, so the impersonation ends with this scope.
            CCUtil::CAutoImpersonateLogonUser user(m_platform.sessions);
            // When impersonation fails the lookup is skipped without this warning and defaultPath
            // stays empty. The warning is kept for a lookup that ran and found nothing usable.
            if (user.Impersonate() && !GetDefaultBrowserPathForCurrentUser(defaultPath))
                QELLOG_WARN(kGetInfo, L"Failed to retrieve the default browser path");
        }

        std::vector<std::wstring> names;
        {
            CRegKeyReader clients;
            // Leaving here also skips the built-in browser entries below, so the list stays as the
            // caller passed it. CollectBrowserInfo, which passes an empty one, then reports an
            // empty detail text and "Unknown".
            if (!clients.Open(m_platform.machineRoot, kStartMenuInternet, KEY_READ)) {
                QELLOG_WARN(kGetInfo, L"Failed to open startmenuinternet reg key");
                return 1;
            }
            clients.GetSubKeyNames(names);
        }

        bool anyDefault = false;
        for (const auto& name : names) {
            auto browser = std::make_unique<Browser>(name);
            CRegKeyReader command;
            if (command.Open(m_platform.machineRoot,
                             std::wstring(kStartMenuInternet) + L"\\" + name + kOpenCommand + L"\\", KEY_READ)) {
                command.ReadString(L"", browser->path);
                if (!browser->path.empty() && browser->path.front() == L'"') {
                    // A lone opening quote has no closing one to stop at: the rest is the path.
                    const auto closing = browser->path.find_last_of(L'"');
                    browser->path = closing > 0 ? browser->path.substr(1, closing - 1) : browser->path.substr(1);
                }
                browser->version = FileVersionOrEmpty(browser->path);
                if (browser->path == defaultPath) {
                    browser->isDefault = true;
                    anyDefault = true;
                }
                command.Close();
            } else {
                QELLOG_WARN(kGetInfo, L"Failed to open the shell\\open\\command subkey for the browser, %ls",
                            name.c_str());
            }
            // Added even when the command key did not open. Such an entry has no path or version,
            // so DescribeBrowsers passes over it.
            info.browsers.push_back(std::move(browser));
        }

        // A default that no registered browser claims is the built-in browser's, when the user's
        // path names a file with a version. That path is the user's own choice and this thread is
        // the service again: it is read only on a local fixed drive, so that a share the user
        // named is never opened with the machine's account.
        if (!anyDefault) {
            auto edge = std::make_unique<Browser>(kEdge);
            edge->path = defaultPath;
            edge->isDefault = true;
            std::wstring local;
            // An empty defaultPath counts as not refused, which avoids a warning about a path
            // nobody set. The entry joins the list only if the version read succeeds; otherwise it
            // is dropped with the unique_ptr.
            const DWORD refused =
                defaultPath.empty() ? ERROR_SUCCESS : Ostrel::ResolveLocalDrivePath(defaultPath, local);
            if (refused != ERROR_SUCCESS)
                QELLOG_WARN(kGetInfo,
                            L"The default browser path %ls is not on a local drive (%u): its version is not read",
                            defaultPath.c_str(), static_cast<unsigned>(refused));
            else if (GetFileProductVersion(local, edge->version))
                info.browsers.push_back(std::move(edge));
        }

        const std::wstring edgePath = m_platform.windowsDirectory() + L"\\system32\\LaunchWinApp.exe";
        // Prevents a second entry when the default added above already names this file. If the
        // file does not exist, listed stays false and an entry is still added; without a version
        // it does not show in the texts.
        bool listed = false;
        if (PathFileExistsW(edgePath.c_str())) {
            for (const auto& browser : info.browsers) listed = listed || (browser && browser->path == edgePath);
        }
        if (!listed) {
            auto edge = std::make_unique<Browser>(kEdge);
            edge->path = edgePath;
            edge->version = FileVersionOrEmpty(edgePath);
            info.browsers.push_back(std::move(edge));
        }
        return 0;
    } catch (const std::exception&) {
        // Browsers pushed before the exception stay in info, and the caller still serializes them.
        return 1;
    }
}

bool CBrowserDataProvider::GetDefaultBrowserPathForCurrentUser(std::wstring& path) {
    path.clear();
    Ostrel::UniqueRegKey hive;  // closed on every path out
    // Must run while the thread impersonates the user, since the hive opened is that of the
    // thread's current identity. The hive also has to stay open for the lookups below, which use
    // it as their root.
    const LONG opened = m_platform.openCurrentUser(KEY_READ, hive.Put());
    if (opened != ERROR_SUCCESS) {
        QELLOG_WARN(kGetDefault, L"RegOpenCurrentUser failed with error: %ld ", static_cast<long>(opened));
        return false;
    }

    std::wstring command;
    bool readFailed = false;
    CRegKeyReader userChoice;
    if (userChoice.Open(hive.Get(), kUserChoice, KEY_READ)) {
        QELLOG_INFO(kGetDefault, L"Successfully opened the http userchoice key");
        std::wstring progId;
        if (!userChoice.ReadString(L"Progid", progId)) {
            QELLOG_WARN(kGetDefault, L"Failed to obtain the progid for http userchoice key");
            return false;
        }
        // An empty id would leave the class name out of the key paths built below.
        if (progId.empty()) return false;
        // The user's own class registration is tried first. classesRoot is asked only while
        // command is still empty, whether the first key was absent or its value was empty or
        // unreadable. A key that does not open is not logged; only an unreadable value is.
        if (ReadCommand(hive.Get(), L"Software\\Classes\\" + progId + kOpenCommand, command, readFailed) && readFailed)
            QELLOG_WARN(kGetDefault, L"Failed to obtain the browser path in first location");
        if (command.empty() && ReadCommand(m_platform.classesRoot, progId + kOpenCommand, command, readFailed) &&
            readFailed)
            QELLOG_WARN(kGetDefault, L"Failed to obtain the browser path in second location");
        if (command.empty()) return false;
    } else {
        // Reached only when the UserChoice key does not open; a UserChoice that opens but leads to
        // no command ends in false above. The default value of StartMenuInternet names one of its
        // subkeys, and the open command is read from that subkey in the user's hive alone.
        CRegKeyReader startMenu;
        if (!startMenu.Open(hive.Get(), kStartMenuInternet, KEY_READ)) {
            QELLOG_WARN(kGetDefault, L"Failed to open the http userchoice and start menu internet key");
            return false;
        }
        QELLOG_INFO(kGetDefault, L"Successfully opened the start menu internet key");
        std::wstring name;
        if (!startMenu.ReadString(L"", name)) {
            QELLOG_WARN(kGetDefault, L"Failed to obtain the default value in start menu internet key");
            return false;
        }
        if (name.empty()) return false;
        if (ReadCommand(hive.Get(), std::wstring(kStartMenuInternet) + L"\\" + name + kOpenCommand, command,
                        readFailed) &&
            readFailed)
            QELLOG_WARN(kGetDefault, L"Failed to obtain the browser path location");
        if (command.empty()) return false;
    }
    return ReduceCommandToPath(std::move(command), path);
}

bool CBrowserDataProvider::ReduceCommandToPath(std::wstring command, std::wstring& path) {
    const auto first = command.find_first_not_of(L" \r\n");
    // A command of blanks only becomes empty. None of the searches below then matches, so path
    // ends up empty and the result is still true.
    if (first == std::wstring::npos) {
        command.clear();
    } else {
        command = command.substr(first, command.find_last_not_of(L" \r\n") - first + 1);
    }

    // The cut has to come before the search for "%": arguments after the executable often hold
    // "%1", which would otherwise be taken for part of an environment reference. The 4 is the
    // length of ".exe".
    const auto exe = command.find(L".exe");
    if (exe != std::wstring::npos) command.resize(exe + 4);

    const auto open = command.find(L'%');
    if (open != std::wstring::npos) {
        const auto close = command.rfind(L'%');
        // With a single "%" the name runs to the end, and so does the reference it replaces.
        const bool paired = close != open;
        const std::wstring name = paired ? command.substr(open + 1, close - open - 1) : command.substr(open + 1);
        wchar_t value[kEnvironmentBuffer] = {};
        const DWORD length = GetEnvironmentVariableW(name.c_str(), value, kEnvironmentBuffer);
        if (length == 0 || length >= kEnvironmentBuffer) {
            // A value too long for the buffer is as unavailable as a missing one.
            const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
            QELLOG_WARN(L"DAClient::CBrowserDataProvider::GetDefaultBrowserPathForCurrentUser",
                        L"Failed to retrieve env variable %ls. Error %u", name.c_str(), static_cast<unsigned>(error));
            return false;
        }
        // The count covers the name and both percent signs. For "%ProgramFiles%\A\a.exe with its
        // opening quote, open is 1 and close is 14, so 14 characters from index 1 give way to the
        // variable's value.
        command.replace(open, paired ? close - open + 1 : std::wstring::npos, value, length);
    }

    // The closing quote went with the cut after ".exe", so only the opening one is left to remove
    // here.
    const auto quote = command.find(L'"');
    if (quote != std::wstring::npos) command.erase(0, quote + 1);
    path = std::move(command);
    return true;
}

void CBrowserDataProvider::WebBrowserInfo_Serialize(TSafePtr<IDataItem>& item, WebBrowserInfo& info) {
    TSafePtr<IDataItem> created;
    // On failure item stays empty, and RunCollection then sees that nothing was delivered even
    // though CollectBrowserInfo answers 0.
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kSerialize, L"Failed to create Data item");
        return;
    }
    std::wstring detail;
    std::wstring byDefault;
    DescribeBrowsers(info, detail, byDefault);
    // Also empty when the browser marked as default has no version, because DescribeBrowsers skips
    // it before looking at the mark.
    if (byDefault.empty()) {
        // Nobody's choice is known: the browser every Windows has is taken as the default.
        detail.clear();
        for (auto& browser : info.browsers) {
            // Registered browsers carry their registry subkey name, which is why a file name is
            // compared here and why letter case is ignored.
            if (browser && EqualsNoCase(browser->name, L"IEXPLORE.EXE")) {
                browser->isDefault = true;
                break;
            }
        }
        // The second pass puts the "(default)" mark into the text. byDefault stays empty if no
        // such browser was listed or it has no version, and "Unknown" is stored.
        DescribeBrowsers(info, detail, byDefault);
    }
    // Each described browser ends with the three-character separator " , ", so the last one is cut
    // off. An empty text has none and is left alone.
    if (detail.size() >= 3) detail.resize(detail.size() - 3);
    created->Set(L"browser_detail", detail.c_str());
    created->Set(L"default_browser", byDefault.empty() ? L"Unknown" : byDefault.c_str());
    item = created;
}

}  // namespace DAClient
