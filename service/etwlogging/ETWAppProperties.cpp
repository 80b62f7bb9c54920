/*
 * Fills in the settings of one application, from the registry when its key can be opened and from
 * constants otherwise. Load sets the application name first, because GetKeyPath builds the key
 * paths from it, then finds the common data folder, under which the log and trace paths are
 * placed. It then runs either LoadFromRegistry or LoadDefaults, not one after the other, so an
 * existing key that lacks a required value makes the load fail.
 */
#include "etwlogging/ETWAppProperties.h"

#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace ETWLogging::internal {

namespace {

constexpr const wchar_t* kLoggingRoot = L"SOFTWARE\\Torvan.logging";
constexpr const wchar_t* kEtlFileName = L"tvlogs.etl";
constexpr const wchar_t* kDefaultLogFolder = L"\\Torvan\\TVLOGS";
constexpr const wchar_t* kDefaultEtlFolder = L"\\Torvan\\TVLOGS\\ETW";

// Built-in settings of the default application.
constexpr const wchar_t* kDefaultKeyPath = L"SOFTWARE\\Torvan\\Logging";
constexpr const wchar_t* kDefaultControllerKeyPath = L"SOFTWARE\\Torvan\\Logging\\Controller";
constexpr const wchar_t* kDefaultProviderKeyPath = L"SOFTWARE\\Torvan\\Logging\\Provider";
constexpr const wchar_t* kDefaultOwnerMutex = L"Global\\Torvan.{0696D115-BE52-46c3-BFEE-D73A305B6581}";
constexpr const wchar_t* kDefaultSessionName = L"Torvan.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}";
// {491FB070-54CC-11E0-B8AF-0800200C9A66}
constexpr GUID kDefaultSessionId = {0x491fb070, 0x54cc, 0x11e0, {0xb8, 0xaf, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66}};
// {E16CA450-55CC-11E0-B8AF-0800200C9A66}
constexpr GUID kDefaultProviderGuid = {0xe16ca450, 0x55cc, 0x11e0, {0xb8, 0xaf, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66}};

// The ordinal comparison ignores case without depending on the locale, so "torvandefault" still
// gets the built-in settings.
bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace

bool ETWAppProperties::Load(const wchar_t* appName) {
    // The name doubles as the mark of an earlier call, so a failed load uses up the object too.
    if (!applicationName.empty()) return false;
    applicationName = appName && *appName ? appName : kDefaultApplicationName;
    if (commonDataFolder.empty() && !GetCommonDataFolder(commonDataFolder)) return false;

    std::wstring keyPath;
    GetKeyPath(keyPath, nullptr);
    Ostrel::CRegKey appKey;
    if (appKey.Open(registryRoot, keyPath.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return LoadDefaults(commonDataFolder);
    return LoadFromRegistry(commonDataFolder, appKey);
}

bool ETWAppProperties::GetCommonDataFolder(std::wstring& out) {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &folder);
    const bool ok = SUCCEEDED(hr) && folder;
    if (ok) out = folder;
    // The shell asks for the buffer to be freed on failure as well; freeing null does nothing.
    CoTaskMemFree(folder);
    return ok;
}

bool ETWAppProperties::LoadFromRegistry(const std::wstring& dataFolder, Ostrel::CRegKey& appKey) {
    Ostrel::CObfuscatedRegKey app;
    // The open handle moves to the reader for scrambled values, which leaves appKey without one.
    app.Attach(appKey.Detach());
    Ostrel::CObfuscatedRegKey session, provider, controller;
    if (session.Open(app.GetHandle(), L"Session", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
        provider.Open(app.GetHandle(), L"Provider", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
        controller.Open(app.GetHandle(), L"Controller", KEY_QUERY_VALUE) != ERROR_SUCCESS) {
        return false;
    }

    GetKeyPath(applicationKeyPath, nullptr);
    GetKeyPath(controllerKeyPath, L"Controller");
    GetKeyPath(providerKeyPath, L"Provider");
    loggingKeyPath = applicationKeyPath;

    std::wstring folder;
    // The stored folder is appended as it is, so it has to begin with a backslash. With
    // C:\ProgramData and no value, the result is C:\ProgramData\Torvan\TVLOGS.
    logPath = dataFolder + (app.QueryStringValue(L"Log Path", folder) == ERROR_SUCCESS ? folder : kDefaultLogFolder);
    folder.clear();
    etlPath = dataFolder + (app.QueryStringValue(L"ETL Path", folder) == ERROR_SUCCESS ? folder : kDefaultEtlFolder);
    std::wstring etlName;
    GetEtlFileName(etlName);
    etlFile = etlPath + L"\\" + etlName;

    // These five values are required. Reading stops at the first that fails, so the fields after
    // it are not filled in.
    return controller.QueryStringValue(L"Controller Path", controllerPath) == ERROR_SUCCESS &&
           controller.QueryStringValue(L"Owner Mutex Name", ownerMutexName) == ERROR_SUCCESS &&
           session.QueryGUIDValue(L"Session ID Guid", sessionId) == ERROR_SUCCESS &&
           session.QueryStringValue(L"Session Name", sessionName) == ERROR_SUCCESS &&
           provider.QueryGUIDValue(L"Provider Guid", providerGuid) == ERROR_SUCCESS;
}

bool ETWAppProperties::LoadDefaults(const std::wstring& dataFolder) {
    // Other applications have no built-in settings; giving them these would make them share the
    // default session and provider.
    if (!EqualsNoCase(applicationName, kDefaultApplicationName)) return false;
    applicationKeyPath = kDefaultKeyPath;
    loggingKeyPath = kDefaultKeyPath;
    controllerKeyPath = kDefaultControllerKeyPath;
    providerKeyPath = kDefaultProviderKeyPath;
    logPath = dataFolder + kDefaultLogFolder;
    etlPath = dataFolder + kDefaultEtlFolder;
    std::wstring etlName;
    GetEtlFileName(etlName);
    etlFile = etlPath + L"\\" + etlName;
    ownerMutexName = kDefaultOwnerMutex;
    sessionId = kDefaultSessionId;
    sessionName = kDefaultSessionName;
    providerGuid = kDefaultProviderGuid;
    // The built-in settings name no controller library.
    controllerPath.clear();
    return true;
}

void ETWAppProperties::GetEtlFileName(std::wstring& out) { out = kEtlFileName; }

void ETWAppProperties::GetLoggingRoot(std::wstring& out) { out = kLoggingRoot; }

// With the name TorvanDefault and the sub-key Controller this gives
// SOFTWARE\Torvan.logging\TorvanDefault\Controller; a null sub-key gives the application key
// itself.
void ETWAppProperties::GetKeyPath(std::wstring& out, const wchar_t* subKey) {
    std::wstring root;
    GetLoggingRoot(root);
    out = root + L"\\" + applicationName;
    if (subKey) out += std::wstring(L"\\") + subKey;
}

}  // namespace ETWLogging::internal
