/*
 * Keeps the service's COM classes reachable and registered. GetClassObject looks a class up in the
 * object map, creates its class object on first request and keeps it until the module is
 * destroyed. RegisterServer runs the registry scripts, then optionally registers the type library,
 * and writes the launch permission last; UnregisterServer removes the keys again. One mutex guards
 * the lazily made objects and the launch permission fields. It is not recursive, so code running
 * under it must not call back into a method that takes it.
 */
#include "com/TvQELServiceModule.h"

#include "com/TvCDCObjectShim.h"
#include "com/TvComSupport.h"
#include "com/TvGenericCacheShim.h"
#include "com/TvQELClientShim.h"
#include "com/TvRegistryScripts.h"
#include "com/TvSecureClassFactory.h"
#include "com/TvSmartLookupShim.h"
#include "etwlogging/TvQELLogger.h"

#include "idl/TvQELService.h"

#include <sddl.h>

namespace Torvan::TVQEL::ComServer {

namespace {
constexpr const wchar_t kRegisterServer[] = L"CTvQELServiceModule::RegisterServer";
// The same id stands as text in UnregisterServer below and in the registry scripts; all three must
// change together.
constexpr GUID kTypeLibId = {0x84EE90FA, 0x0275, 0x47D5, {0x9F, 0xF1, 0x90, 0x6F, 0xD2, 0x49, 0x46, 0x6D}};
}  // namespace

// The module is built on the first call, once even if several threads race for it, and uses the
// default launch permission.
CTvQELServiceModule& CTvQELServiceModule::Instance()
{
    static CTvQELServiceModule module;
    return module;
}

// The order matters: every script rewrites the shared AppID key.
CTvQELServiceModule::CTvQELServiceModule(const wchar_t* launchSddl)
    : m_map{{&CLSID_TvCDCObjectShim, kCdcObjectShimScript, &CreateComObject<CTvCDCObjectShim>, nullptr},
            {&CLSID_TvSmartLookupShim, kSmartLookupShimScript, &CreateComObject<CTvSmartLookupShim>, nullptr},
            {&CLSID_TvQELClientShim, kClientShimScript, &CreateComObject<CTvQELClientShim>, nullptr},
            {&CLSID_TvGenericCacheShim, kGenericCacheShimScript, &CreateComObject<CTvGenericCacheShim>, nullptr}},
      m_launchSddl(launchSddl),
      m_appIdKeyPath(std::wstring(L"AppId\\") + kAppIdText)
{
}

CTvQELServiceModule::~CTvQELServiceModule()
{
    for (MapEntry& entry : m_map) {
        if (entry.classObject)
            entry.classObject->Release();
        entry.classObject = nullptr;
    }
    if (m_appIdKey)
        RegCloseKey(m_appIdKey);
    if (m_launchDescriptor)
        LocalFree(m_launchDescriptor);
}

// The table is created under the lock, so racing first calls share one. A failed creation stores
// nothing and the next call tries again. The calling thread must have COM initialized.
HRESULT CTvQELServiceModule::GetGITPtr(IGlobalInterfaceTable** table)
{
    if (!table)
        return E_POINTER;
    *table = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_git) {
        IGlobalInterfaceTable* created = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&created));
        if (FAILED(hr))
            return hr;
        m_git.Attach(created);
    }
    // This reference is the caller's; the module keeps its own in m_git.
    m_git->AddRef();
    *table = m_git.Get();
    return S_OK;
}

HRESULT CTvQELServiceModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    for (MapEntry& entry : m_map) {
        if (!IsEqualCLSID(*entry.clsid, clsid))
            continue;
        IUnknown* classObject = nullptr;
        {
            // Two racing first requests get the same class object.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!entry.classObject) {
                const HRESULT hr = CTvATLSecureClassFactory::CreateClassObject(
                    entry.creator, IID_IUnknown, reinterpret_cast<void**>(&entry.classObject));
                if (FAILED(hr))
                    return hr;
            }
            classObject = entry.classObject;
        }
        // Runs after the lock is released, so the class object may call back into the module. The
        // pointer stays valid because entries are released only in the destructor.
        const HRESULT hr = classObject->QueryInterface(iid, object);
        // A success without a pointer is turned into a failure, so callers can rely on S_OK
        // meaning a usable object.
        if (SUCCEEDED(hr) && !*object)
            return CLASS_E_CLASSNOTAVAILABLE;
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CTvQELServiceModule::RegisterServer(bool registerTypeLib)
{
    const RegistryReplacements replacements{GetAppIdReplacement(), GetModulePath()};
    HRESULT hr = S_OK;
    for (const MapEntry& entry : m_map) {
        hr = RunRegistryScript(entry.script, true, replacements);
        if (FAILED(hr))
            break;
    }
    if (SUCCEEDED(hr) && registerTypeLib) {
        ITypeLib* library = nullptr;
        // REGKIND_NONE only loads the library from the module file; the registration is the
        // explicit call that follows.
        hr = LoadTypeLibEx(replacements.module.c_str(), REGKIND_NONE, &library);
        if (SUCCEEDED(hr)) {
            hr = RegisterTypeLib(library, const_cast<LPOLESTR>(replacements.module.c_str()), nullptr);
            library->Release();
        }
    }
    QELLOG_INFO(kRegisterServer, L"CAtlModuleT::RegisterServer Succeded: 0x%x", static_cast<unsigned>(hr));
    if (FAILED(hr))
        return hr;
    // A class that any client could launch without the launch permission is not registered
    // correctly, so a failure here fails the registration.
    return WriteLaunchPermission();
}

// Needs the AppID key to exist already, and must follow the scripts: each of them deletes that key
// with all its values, so a permission written earlier would be lost.
HRESULT CTvQELServiceModule::WriteLaunchPermission()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_appIdKey) {
        RegCloseKey(m_appIdKey);
        m_appIdKey = nullptr;
    }
    // The path says AppId where the scripts write AppID. Registry key names ignore case, so it is
    // the same key.
    LONG result = RegOpenKeyExW(HKEY_CLASSES_ROOT, m_appIdKeyPath.c_str(), 0, KEY_ALL_ACCESS, &m_appIdKey);
    if (result != ERROR_SUCCESS) {
        m_appIdKey = nullptr;
        QELLOG_INFO(kRegisterServer, L"Error opening registry key %s", m_appIdKeyPath.c_str());
        return HRESULT_FROM_WIN32(result);
    }
    // The descriptor of an earlier call stays allocated until here or the destructor. The
    // conversion below allocates it with LocalAlloc, hence LocalFree.
    if (m_launchDescriptor) {
        LocalFree(m_launchDescriptor);
        m_launchDescriptor = nullptr;
    }
    ULONG length = 0;
    HRESULT hr = S_OK;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(m_launchSddl, SDDL_REVISION_1, &m_launchDescriptor,
                                                              &length)) {
        // The error code is read before anything else, since logging could overwrite it.
        hr = HRESULT_FROM_WIN32(GetLastError());
        m_launchDescriptor = nullptr;
        QELLOG_ERROR(kRegisterServer, L"GetLaunchActPermissionsWithIL Failed");
    } else {
        // The converted descriptor is self-relative, one block without outside pointers, so its
        // length bytes can be stored as they are.
        result = RegSetValueExW(m_appIdKey, L"LaunchPermission", 0, REG_BINARY,
                                static_cast<const BYTE*>(m_launchDescriptor), length);
        if (result != ERROR_SUCCESS) {
            hr = HRESULT_FROM_WIN32(result);
            QELLOG_ERROR(kRegisterServer, L"SetLaunchActPermissions Failed");
        }
    }
    RegCloseKey(m_appIdKey);
    m_appIdKey = nullptr;
    return hr;
}

// Keys that are already gone count as removed, so the later scripts succeed although the first one
// has deleted the shared AppID, and a repeated call succeeds too.
HRESULT CTvQELServiceModule::UnregisterServer(bool unregisterTypeLib)
{
    const RegistryReplacements replacements{GetAppIdReplacement(), GetModulePath()};
    for (const MapEntry& entry : m_map) {
        const HRESULT hr = RunRegistryScript(entry.script, false, replacements);
        if (FAILED(hr))
            return hr;
    }
    if (!unregisterTypeLib)
        return S_OK;
    // A type library that is not registered (any more) is what removal wants; the system's
    // answer for that case differs between platforms, so look first.
    HKEY version = nullptr;
    // The id and the 1.0 in this path must match kTypeLibId and the version passed to
    // UnRegisterTypeLib.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib\\{84EE90FA-0275-47D5-9FF1-906FD249466D}\\1.0", 0, KEY_READ,
                      &version) != ERROR_SUCCESS)
        return S_OK;
    RegCloseKey(version);
    return UnRegisterTypeLib(kTypeLibId, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
}

}  // namespace Torvan::TVQEL::ComServer
