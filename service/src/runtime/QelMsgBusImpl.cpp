/*
 * Turns an event packet into a dotted topic and hands it, with the event's data, to the publisher
 * object that a separately loaded DLL creates. Publish drives this under one mutex: it checks the
 * setting, runs Load on the first enabled call, then sends and reports the outcome to a telemetry
 * session. Load leaves its result in three members that Publish or the destructor reads: the
 * module handle, the loaded flag and the instance. The destructor undoes the load in reverse
 * order.
 */
#include "runtime/QelMsgBusImpl.h"

#include "moduletrust/ModuleTrust.h"
#include "Logging/PathUtils.h"
#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/TvQELSettings.h"
#include "msgbus/ITvQELMsgBusInstance.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kPublish = L"Torvan::TVQEL::QelMsgBusImpl::Publish";
constexpr const wchar_t* kLoad = L"Torvan::TVQEL::QelMsgBusImpl::Load";
constexpr const wchar_t* kLibraryName = L"TvQELMsgBusDLL.dll";
constexpr const wchar_t* kSender = L"QEL_Core";

// Open without write or delete sharing from the trust check until the load, so that the file
// that was checked is the file that gets loaded.
class HeldFile {
public:
    explicit HeldFile(const std::wstring& path)
        : m_handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() {
        if (m_handle == INVALID_HANDLE_VALUE) return;
        // CloseHandle may overwrite the thread's last error, so a failure code set before this
        // scope ended is put back for the caller.
        const DWORD error = GetLastError();
        CloseHandle(m_handle);
        SetLastError(error);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    HANDLE m_handle;
};

}  // namespace

QelMsgBusImpl::~QelMsgBusImpl() {
    if (!m_module) return;
    auto destroy = reinterpret_cast<TvQELMsgBusDestroyInstanceFn>(GetProcAddress(m_module, "DestroyInstance"));
    // Has to come before FreeLibrary, since the instance's code lives in the module that call may
    // unmap.
    if (destroy) destroy(m_instance);
    m_instance = nullptr;
    const DWORD error = GetLastError();
    FreeLibrary(m_module);
    SetLastError(error);
}

std::wstring QelMsgBusImpl::Topic(const QELEvent::Packet& packet) {
    std::wstring topic = L"QEL." + packet.category + L"." + packet.eventid;
    if (!packet.eventAppid.empty()) topic += L"." + packet.eventAppid;
    return topic;
}

void QelMsgBusImpl::Load() {
    m_loaded = false;
    // An install folder that is not configured yields no path at all, never one relative to
    // the current folder.
    const std::wstring folder = CTvQELSettings::GetInstallDir();
    if (folder.empty()) {
        QELLOG_ERROR(kLoad, L"TvQELMsgBusDLL.dll could not be loaded.");
        return;
    }
    // No separator is inserted, so the folder text must already end with one.
    const std::wstring path = folder + kLibraryName;
    HeldFile held(path);
    // Zero is the passing result; any other value ends the load before code of the DLL has run.
    if (ModuleTrust::IsFileTrusted(path.c_str()) != 0) {
        QELLOG_ERROR(kLoad, L"TvQELMsgBusDLL.dll is not Torvan signed. So skipping...");
        return;
    }
    m_module = Ostrel::LoadLibraryFullPath(path.c_str());
    if (!m_module) {
        QELLOG_ERROR(kLoad, L"TvQELMsgBusDLL.dll could not be loaded.");
        return;
    }
    auto create = reinterpret_cast<TvQELMsgBusCreateInstanceFn>(GetProcAddress(m_module, "CreateInstance"));
    if (!create) {
        QELLOG_ERROR(kLoad, L"TvQELMsgBusDLL.dll has some problems, function address could not be obtained.");
        return;
    }
    // Set before the instance exists, so that Publish can tell a DLL that failed to load from one
    // whose CreateInstance returned null.
    m_loaded = true;
    m_instance = create();
}

bool QelMsgBusImpl::Publish(const QELEvent::Packet& packet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Declared after the lock: the scope reports itself before the lock is released.
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messagebus", L"messagebus", kPublish);
    // Read on every call and before the load: while the setting is off, the DLL stays unloaded and
    // the one load attempt unspent, so switching it on later still leads to a load.
    if (!CTvQELSettings::IsMessageBusEnabled()) return false;
    if (m_loadPending) {
        Load();
        m_loadPending = false;  // a failed load is not tried again while the process lives
    }
    if (!m_loaded) {
        session.AddEvent(L"error", L"QEL MessageBus DLL Load", {{L"MessageBus DLL Status:", L"Load Failed"}});
        return false;
    }
    if (!m_instance) {
        session.AddEvent(L"log", L"QEL MessageBus DLL Load", {{L"MessageBus DLL Status:", L"Load Succeeded"}});
        session.AddEvent(L"error", L"Pivotbay MessageBus DLL",
                         {{L"Pivotbay MessageBus DLL Status:", L"Instance Creation Failed"}});
        return false;
    }
    const std::wstring topic = Topic(packet);
    const bool accepted = m_instance->Publish(kSender, topic.c_str(), packet.eventdata.c_str());
    QELLOG_INFO(kPublish, L"Publishing the message, msgID = %s, data = %s", topic.c_str(), packet.eventdata.c_str());
    session.AddEvent(L"log", stringutils::Format(L"Message Publish %s", accepted ? L"Succeeded" : L"Failed"),
                     {{topic, packet.eventdata}});
    return accepted;
}

}  // namespace Torvan::TVQEL
