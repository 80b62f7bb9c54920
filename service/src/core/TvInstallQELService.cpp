/*
 * Installs and removes the product around the Windows service: COM libraries, databases, the
 * service entry and the client assembly. Both directions open their log first, disable and stop
 * the service, and then run their steps, most of which go on after an earlier one failed; the
 * result is true only when the steps that count all succeeded. The WMI library is loaded at the
 * start and unloaded on each return and in the filesystem_error handler. The databases and the
 * last uploads are handled by the service object passed in.
 */
#include "core/TvInstallQELService.h"

#include "base/QELConstants.h"
#include "base/RegUtils.h"
#include "base/SysUtils.h"
#include "core/TvConsoleCommands.h"
#include "core/TvSecureService.h"
#include "etwlogging/TvQELLogger.h"
#include "moduletrust/ModuleTrust.h"
#include "storage/TvProductFolders.h"
#include "storage/TvQELSettings.h"
#include "util/TvWbemMgr.h"

#include <shlobj.h>

#include <filesystem>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kInstall = L"Torvan::TVQEL::CTvInstallQELService::Install";
constexpr const wchar_t* kUninstall = L"Torvan::TVQEL::CTvInstallQELService::Uninstall";
constexpr const wchar_t* kLibraries = L"Torvan::TVQEL::CTvInstallQELService::InstallLibraries";
constexpr const wchar_t* kAssembly = L"Torvan::TVQEL::CTvInstallQELService::InstallAssembly";
constexpr const wchar_t* kDisplayName = L"Torvan QEL Service";
constexpr const wchar_t* kDescription = L"Torvan Vessory Service";
constexpr const wchar_t* kHostProgram = L"TvQELServiceHost.exe";
// Registration and unregistration both follow this order and stop at the first library that fails.
constexpr const wchar_t* kComLibraries[] = {L"TvQELClientAPI.dll", L"TvQELService.dll", L"TvQELCorePS.dll"};
constexpr const wchar_t* kAssemblyFile = L"Torvan.QEL.ClientAPI.dll";
constexpr const wchar_t* kAssemblyName = L"Torvan.QEL.ClientAPI";
constexpr const wchar_t* kTypeLibrary = L"{84EE90FA-0275-47D5-9FF1-906FD249466D}";

// The install folder without its trailing "\", so that joining with "\" gives one separator.
std::wstring InstallFolder() {
    std::wstring folder = CTvQELSettings::GetInstallDir();
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder;
}

std::wstring Dashes() { return std::wstring(97, L'-'); }

// An earlier service that the installation disables gets its start type back on every way out of
// the installation, unless the installation set the service up again.
class EarlierStartType {
public:
    // Must be constructed before the start type is changed, since it remembers the value it finds
    // here.
    explicit EarlierStartType(const CTvSecureService::ServiceManagerApi& manager) : m_manager(manager) {
        m_had = m_manager.queryStartType(kServiceName, m_startType);
    }
    ~EarlierStartType() {
        // Does nothing when there was no earlier service, when the new one was installed, or when
        // the earlier one was already disabled.
        if (m_had && !m_setUpAgain && m_startType != SERVICE_DISABLED)
            m_manager.modifyStartType(kServiceName, m_startType);
    }
    EarlierStartType(const EarlierStartType&) = delete;
    EarlierStartType& operator=(const EarlierStartType&) = delete;
    void SetUpAgain() { m_setUpAgain = true; }

private:
    // Held by reference, so the manager table must outlive this object.
    const CTvSecureService::ServiceManagerApi& m_manager;
    bool m_had = false;
    bool m_setUpAgain = false;
    DWORD m_startType = 0;
};

}  // namespace

// A null fusion table means that the real library is loaded when the assembly step needs it; a
// null manager means the default service manager functions.
CTvInstallQELService::CTvInstallQELService(ITvQELService& service, const FusionUtil::FusionApi* fusion,
                                           const CTvSecureService::ServiceManagerApi* manager)
    : m_service(service), m_fusion(fusion), m_manager(manager ? *manager : CTvSecureService::ServiceManagerApi{}) {}

// Makes the folder below the common application data when needed. An empty result means there is
// no usable folder, and StartLog then sets no log file.
std::wstring CTvInstallQELService::LogFolder() {
    const std::wstring base = sysutils::GetSpecialFolderPath(CSIDL_COMMON_APPDATA, true);
    const std::wstring relative = std::wstring(Constants::kProductFolder) + L"\\InstallLogs";
    if (base.empty() || !CTvProductFolders::Make(base, relative)) return {};
    return base + L"\\" + relative;
}

// Makes sure that the log name stands for a plain file of its own in this folder. A directory, a
// reparse point or a file with further hard links under that name is removed; an ordinary file
// stays. False means the name could not be cleared or the final check failed.
bool CTvInstallQELService::PrepareLogFile(const std::wstring& path) {
    const std::size_t separator = path.rfind(L'\\');
    if (separator == std::wstring::npos) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        bool planted = (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
        if (!planted) {
            // The flag opens a link itself and not its target, so the information read below
            // belongs to this name.
            HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            BY_HANDLE_FILE_INFORMATION info{};
            // A link count above 1 means the same file also has another name, and log lines would
            // appear there too. A file that cannot be examined is treated the same way.
            if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info) || info.nNumberOfLinks > 1)
                planted = true;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
        // Removing the name drops a link without touching what it points to.
        if (planted && !((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                  : DeleteFileW(path.c_str())))
            return false;
    }
    // The logger opens the file by its name next: it must be this folder's own file.
    return CTvProductFolders::IsFileInFolder(path.substr(0, separator), path.substr(separator + 1));
}

void CTvInstallQELService::StartLog(const wchar_t* fileName) {
    CTvQELLogger& logger = CTvQELLogger::Instance();
    logger.Enable();
    const std::wstring folder = LogFolder();
    const std::wstring path = folder + L"\\" + fileName;
    // The path is used only when the folder exists and the file passed its check; otherwise the
    // logger gets an empty path and the installation goes on.
    logger.SetConfig(15, !folder.empty() && PrepareLogFile(path) ? path : L"");
}

// Loads each library from the install folder and calls its registration or unregistration export.
// The first failure ends the loop, so the libraries after it are left as they were.
bool CTvInstallQELService::InstallLibraries(bool doRegister) {
    const std::wstring folder = InstallFolder();
    for (const wchar_t* name : kComLibraries) {
        const std::wstring path = folder + L"\\" + name;
        bool ok = false;
        // A library is run only once its signature is trusted.
        if (ModuleTrust::IsFileTrusted(path.c_str()) == 0) {
            // The full path and the search flags keep dependencies to the library's own folder and
            // System32.
            HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (module) {
                using RegisterFn = HRESULT(__stdcall*)();
                auto function = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
                    GetProcAddress(module, doRegister ? "DllRegisterServer" : "DllUnregisterServer")));
                // A library without the export counts as failed, just like one whose function
                // returns an error.
                ok = function && SUCCEEDED(function());
                FreeLibrary(module);
            }
        }
        if (!ok) {
            QELLOG_ERROR(kLibraries, L"COM registration %s: FAILED", path.c_str());
            return false;
        }
        QELLOG_INFO(kLibraries, L"COM registration Flag:%d %s: SUCCESSFUL", doRegister ? 1 : 0, path.c_str());
    }
    return true;
}

// Works with the table given to the constructor, or else loads the fusion library for this one
// call. On installation a missing assembly file is a success, because there is nothing to add.
bool CTvInstallQELService::InstallAssembly(bool install) {
    FusionUtil::FusionApi api;
    HMODULE module = nullptr;
    bool result = false;
    if (install) {
        const std::wstring file = InstallFolder() + L"\\" + kAssemblyFile;
        if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
            QELLOG_INFO(kAssembly, L"%s is not shipped; the global assembly cache is left alone", file.c_str());
            return true;
        }
        if (m_fusion) api = *m_fusion;
        else FusionUtil::LoadFusion(module, api);
        result = FusionUtil::InstallAssembly(api, file);
    } else {
        if (m_fusion) api = *m_fusion;
        else FusionUtil::LoadFusion(module, api);
        // A null entry means that no usable fusion library was found. It is noted here because
        // UninstallAssembly returns false in that case as well as when a removal fails.
        const bool hadCache = api.createAssemblyCache != nullptr;
        result = FusionUtil::UninstallAssembly(api, kAssemblyName);
        std::error_code ignored;
        // Clears what is left of the assembly's folders in the cache directories. Errors go to the
        // ignored code, so they neither throw nor change the result.
        for (const wchar_t* cache : {L"GAC_32", L"GAC_64"})
            std::filesystem::remove_all(sysutils::GetWindowsDirectory() + L"\\assembly\\" + cache + L"\\" +
                                            kAssemblyName,
                                        ignored);
        // Without a framework there is no assembly cache, and nothing of ours can be in one.
        if (!hadCache && !m_fusion) result = true;
    }
    // The table's functions live in this module, so it is freed only after the last call through
    // them. With a table from the constructor there is no module to free.
    if (module) FreeLibrary(module);
    return result;
}

// Moves the databases aside into the data folder and builds fresh ones from those copies. The
// folder must exist by then, so Install makes it first. Only the restore decides the result.
bool CTvInstallQELService::KeepDatabases() {
    const std::wstring folder = CTvQELSettings::GetDataDir() + L"\\";
    m_service.BackupDatabases(folder.c_str());
    const bool restored = m_service.RestoreDatabases(folder.c_str());
    // Comes after the restore, when the rebuilt databases are in place.
    m_service.ApplyEnvironment();
    return restored;
}

// Replaces an installation in place or makes a first one. A failed library, database or service
// step does not stop the later ones; only an unusable data folder or a filesystem error ends the
// work early.
bool CTvInstallQELService::Install() {
    StartLog(L"QELInstall.log");
    QELLOG_INFO(kInstall, L"%s", Dashes().c_str());
    QELLOG_INFO(kInstall, L"Installing  Product version :%d.%d.%d.%d ", 3, 3, 122, 0);
    try {
        QELLOG_INFO(kInstall, L"LoadWmiLibrary is called");
        CTvWbemMgr::LoadWmiLibrary();
        // The quotes keep a path with spaces in one piece when the service control manager starts
        // the program.
        const std::wstring program = L"\"" + InstallFolder() + L"\\" + kHostProgram + L"\"";
        QELLOG_INFO(kInstall, L"Service path is %s", program.c_str());
        m_manager.isInstalled(kServiceName);
        // Remembers the start type before the next line overwrites it. Its destructor also runs on
        // the early return and when an exception leaves the block.
        EarlierStartType earlier(m_manager);
        // Disabling comes before stopping, so that nothing can start the service again while its
        // libraries and databases are being replaced.
        m_manager.modifyStartType(kServiceName, SERVICE_DISABLED);
        m_manager.stopService(kServiceName);
        const bool libraries = InstallLibraries(true);
        // The databases live in the data folder; a first installation makes it.
        if (!CTvQELSettings::MakeDataDir()) {
            QELLOG_ERROR(kInstall, L"the data folder %s is not safe to use", CTvQELSettings::GetDataDir().c_str());
            CTvWbemMgr::UnLoadWmiLibrary();
            QELLOG_INFO(kInstall, L"Return False from install");
            return false;
        }
        const bool databases = KeepDatabases();
        const bool service = m_manager.installService(kServiceName, program, kDisplayName, kDescription);
        // Without this call the destructor would put the earlier start type over the one the
        // installation has just set.
        if (service) earlier.SetUpAgain();
        const bool assembly = InstallAssembly(true);
        CTvWbemMgr::UnLoadWmiLibrary();
        QELLOG_INFO(kInstall, L"UnLoadWmiLibrary is completed");
        QELLOG_INFO(kInstall, L"install result: libraries=%d databases=%d service=%d assembly=%d", libraries ? 1 : 0,
                    databases ? 1 : 0, service ? 1 : 0, assembly ? 1 : 0);
        // Each part was logged above, so the log shows which one made the result false.
        return libraries && databases && service && assembly;
    } catch (const std::filesystem::filesystem_error& error) {
        // The thrown text is made of narrow characters, which %S stands for in a wide format
        // string.
        QELLOG_ERROR(kInstall, L"caught filesystem_error: %S", error.what());
        CTvWbemMgr::UnLoadWmiLibrary();
        QELLOG_INFO(kInstall, L"Return False from install");
        return false;
    }
}

// A full uninstall sends the last uploads and removes the service. A shallow one skips both,
// leaves the service registered but disabled, and moves the databases aside. Both unregister the
// libraries and remove the assembly.
bool CTvInstallQELService::Uninstall(bool shallow, const std::wstring& appId) {
    StartLog(L"QELUninstall.log");
    QELLOG_INFO(kUninstall, L"%s", Dashes().c_str());
    QELLOG_INFO(kUninstall, L"Uninstalling  Product version :%d.%d.%d.%d appId =%s shallow=%d", 3, 3, 122, 0,
                appId.c_str(), shallow ? 1 : 0);
    try {
        QELLOG_INFO(kUninstall, L"LoadWmiLibrary is called");
        CTvWbemMgr::LoadWmiLibrary();
        // Unlike Install, nothing gives the start type back afterwards, so after a shallow
        // uninstall the service stays disabled.
        CTvSecureService::ModifyStartType(kServiceName, SERVICE_DISABLED);
        CTvSecureService::StopService(kServiceName);
        // These start as true so that the steps a shallow uninstall skips do not turn its result
        // into a failure.
        bool instrumentation = true, uninstallUpload = true, appState = true, removed = true;
        if (!shallow) {
            // The last uploads go first: once the service is removed nothing would retry them.
            instrumentation = m_service.UploadInstrumentation();
            uninstallUpload = m_service.RunUninstallUpload();
            appState = m_service.UpdateAppState(appId.c_str());
            removed = CTvSecureService::RemoveService(kServiceName);
        }
        const bool libraries = InstallLibraries(false);
        const bool assembly = InstallAssembly(false);
        // Removes the type library's registry entry in addition to what the libraries unregister
        // themselves. Its outcome is not part of the result.
        regutils::DeleteKeyTree(HKEY_CLASSES_ROOT, L"TypeLib", kTypeLibrary);
        // The service was stopped above, before its database files are moved.
        if (shallow) m_service.BackupDatabases((CTvQELSettings::GetDataDir() + L"\\").c_str());
        CTvWbemMgr::UnLoadWmiLibrary();
        QELLOG_INFO(kUninstall, L"UnLoadWmiLibrary is called");
        QELLOG_INFO(kUninstall,
                    L"uninstall result: libraries=%d removed=%d assembly=%d instrumentation=%d upload=%d appstate=%d",
                    libraries ? 1 : 0, removed ? 1 : 0, assembly ? 1 : 0, instrumentation ? 1 : 0,
                    uninstallUpload ? 1 : 0, appState ? 1 : 0);
        // For a shallow uninstall only the libraries and the assembly can make this false.
        return libraries && removed && assembly && instrumentation && uninstallUpload && appState;
    } catch (const std::filesystem::filesystem_error& error) {
        QELLOG_ERROR(kUninstall, L"caught filesystem_error: %S", error.what());
        CTvWbemMgr::UnLoadWmiLibrary();
        QELLOG_INFO(kUninstall, L"Uninstall returning false");
        return false;
    }
}

}  // namespace Torvan::TVQEL
