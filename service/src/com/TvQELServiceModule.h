// The one COM server module of the service library: its lock count, the process Global
// Interface Table, the object map of its four classes with their class objects, and the
// registration of the classes, the type library and the AppID's launch permission.
#pragma once

#include "base/TvBase.h"
#include "com/TvComObject.h"

#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <mutex>
#include <string>

namespace Torvan::TVQEL::ComServer {

// AppID of the module, as registry text.
inline constexpr const wchar_t kAppIdText[] = L"{67BC8C92-FA16-4991-9156-9CCBA3584E5E}";
// Owner and group the administrators; Everyone may execute, execute locally and activate locally
// (0xb); a low mandatory label with no-execute-up, so low-integrity callers may launch too.
inline constexpr const wchar_t kLaunchPermissionSddl[] = L"O:BAG:BAD:(A;;0xb;;;WD)S:(ML;;NX;;;LW)";

class CTvQELServiceModule {
public:
    static CTvQELServiceModule& Instance();

    // The process's module uses the launch permission above; a module of a test may be given
    // another descriptor text.
    explicit CTvQELServiceModule(const wchar_t* launchSddl = kLaunchPermissionSddl);
    virtual ~CTvQELServiceModule();
    CTvQELServiceModule(const CTvQELServiceModule&) = delete;
    CTvQELServiceModule& operator=(const CTvQELServiceModule&) = delete;

    virtual LONG Lock() { return ++m_lockCount; }
    virtual LONG Unlock() { return --m_lockCount; }
    virtual LONG GetLockCount() { return m_lockCount.load(); }
    // The process Global Interface Table, made on the first call; the caller owns one reference.
    virtual HRESULT GetGITPtr(IGlobalInterfaceTable** table);
    // The replacements every registry script gets: APPID.
    virtual std::wstring GetAppIdReplacement() { return kAppIdText; }

    // The class object of a class of the object map, asked for `iid`.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    // Every class's registry script in map order, then the type library (when asked), then the
    // AppID's launch permission; the first failure ends it.
    HRESULT RegisterServer(bool registerTypeLib);
    // Every class's script in removal mode, then the type library.
    HRESULT UnregisterServer(bool unregisterTypeLib);

private:
    struct MapEntry {
        const CLSID* clsid;
        int script;
        InstanceCreator creator;
        IUnknown* classObject;
    };

    HRESULT WriteLaunchPermission();

    std::atomic<LONG> m_lockCount{0};
    std::mutex m_mutex;
    TSafePtr<IGlobalInterfaceTable> m_git;
    MapEntry m_map[4];

    // Held while the launch permission is written.
    HKEY m_appIdKey = nullptr;
    const wchar_t* m_launchSddl = kLaunchPermissionSddl;
    std::wstring m_appIdKeyPath;
    PSECURITY_DESCRIPTOR m_launchDescriptor = nullptr;
};

}  // namespace Torvan::TVQEL::ComServer
