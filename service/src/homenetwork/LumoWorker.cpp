#include "homenetwork/LumoWorker.h"

#include "base/ComValues.h"
#include "base/QELConstants.h"
#include "base/RegUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "homenetwork/ShimCallBack.h"
#include "homenetwork/ShimCoreImp.h"
#include "Logging/UniqueHandle.h"
#include "moduletrust/ModuleTrust.h"
#include "network/NetworkHandles.h"
#include "telemetrysession/SessionWrap.h"
#include "util/BoundedCall.h"

#include <ctime>
#include <memory>
#include <string>
#include <utility>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kRun = L"LumoWorker::Run";
constexpr const wchar_t* kWait = L"LumoWorker::waitTillLumoReady";
constexpr const wchar_t* kInstalled = L"LumoWorker::IsLumoInstalled";
constexpr const wchar_t* kProductKey = L"Software\\Torvan\\Lumohub";
constexpr const wchar_t* kVolatileKey = L"Software\\Torvan\\Lumohub\\Volatile";

// {89105939-0E55-4F63-82F2-7EF170402AD1}
constexpr CLSID kLumoClsid = {0x89105939, 0x0E55, 0x4F63, {0x82, 0xF2, 0x7E, 0xF1, 0x70, 0x40, 0x2A, 0xD1}};

constexpr std::int32_t kRegisteredEvents[] = {105, 137, 140, 142, 116, 144, 146};
constexpr std::int32_t kRequestAllNodes = 143;
constexpr std::int32_t kRequestNodesAfterTime = 145;
constexpr std::int32_t kRequestAllNodesFallback = 141;
constexpr std::int32_t kRequestBluetooth = 139;
constexpr std::int64_t kLookBackSeconds = 108000;  // 30 hours

HRESULT SecureCreateLumo(void** object) {
    return ModuleTrust::SecureCreateInstance(kLumoClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, object, true);
}

// The sink held by its creator's reference: detached and let go together, whichever path ends.
struct SinkReference {
    ShimCallBack* sink;
    ~SinkReference() {
        sink->DetachListener();
        sink->Release();
    }
};

}  // namespace

LumoWorker::LumoWorker(ILumoListener* listener) : m_listener(listener), m_factory(SecureCreateLumo) {}

LumoWorker::~LumoWorker() { Stop(); }

bool LumoWorker::IsLumoInstalled() {
    std::wstring folder;
    if (!regutils::ReadString(kProductKey, L"Install Dir", folder, KEY_QUERY_VALUE) || folder.empty()) {
        QELLOG_INFO(kInstalled, L"Lumo install dir  is not found");
        return false;
    }
    return true;
}

bool LumoWorker::IsLumoReady() {
    int ready = 0;
    return regutils::ReadDword(kVolatileKey, L"Lumo Ready", ready) && ready != 0;
}

void LumoWorker::waitTillLumoReady() {
    for (;;) {
        // Reset before every arming, not only once: closing a key with a pending notification
        // signals the event, and a stale signal would turn the wait into a spin. Nothing is lost,
        // since the ready value is read after arming.
        ResetEvent(SignalEvent());
        Ostrel::UniqueRegKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_NOTIFY, key.Put()) != ERROR_SUCCESS) {
            QELLOG_ERROR(kWait, L"LumoWorker:faile to open Lumo registry key");
            return;
        }
        if (RegNotifyChangeKeyValue(key.Get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                    SignalEvent(), TRUE) != ERROR_SUCCESS) {
            QELLOG_ERROR(kWait, L"LumoWorker:failed to register for Lumo registry key changes");
            return;
        }
        // Read only once the notification is armed, so a change in between still wakes the wait.
        if (IsLumoReady()) {
            QELLOG_INFO(kWait, L"waitTillLumoReady : Lumo is ready");
            return;
        }
        QELLOG_INFO(kWait, L"waitTillLumoReady : going to wait for sometime");
        const DWORD woken = WaitForMultipleObjects(2, Events(), FALSE, m_readyRoundMs);
        if (woken == WAIT_OBJECT_0) {
            QELLOG_INFO(kWait, L"waitTillLumoReady : TVTHREAD_EVENT_SIGNAL is signalled");
        } else if (woken == WAIT_OBJECT_0 + 1) {
            QELLOG_INFO(kWait, L"waitTillLumoReady : stop triggered");
            return;
        } else if (woken == WAIT_TIMEOUT) {
            QELLOG_INFO(kWait, L"waitTillLumoReady :time out is signalled");
        } else {
            // A wait that cannot work would spin; treat it as the registry being unwatchable.
            QELLOG_ERROR(kWait, L"LumoWorker:failed to register for Lumo registry key changes");
            return;
        }
    }
}

void LumoWorker::Run() {
    QELLOG_INFO(kRun, L"LumoWorker::Run:started");
    if (!IsLumoInstalled()) {
        QELLOG_INFO(kRun, L"LumoWorker:Lumo is not installed .So ending");
        return;
    }
    waitTillLumoReady();
    if (IsStopSignalled()) {
        QELLOG_INFO(kRun, L"LumoWorker:stop is triggered .So ending");
        return;
    }
    network::ComApartment apartment;
    if (RunConnected()) QELLOG_INFO(kRun, L"LumoWorker::Run:finished");
}

bool LumoWorker::RunConnected() {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"daemon", L"Lumo", L"LumoWorker::Run");

    ShimCoreImp shim;
    shim.SetCallBound(StopEvent(), m_callBoundMs);
    HRESULT hr = CreateProduct(shim);
    // A stop that ends a call into the product is no failure of the product's.
    if (FAILED(hr) && IsStopSignalled()) {
        QELLOG_INFO(kRun, L"LumoWorker:stop is triggered .So ending");
        return false;
    }
    if (FAILED(hr) || !shim.HasObject()) {
        session.AddEvent(L"error", L"LumoWorker:ShimCoreImp initialize failed.So Stopping", {});
        return false;
    }

    UniqueSafeArray ids(NewVector(VT_I4, static_cast<ULONG>(std::size(kRegisteredEvents))));
    if (!ids) {
        session.AddEvent(L"error", L"LumoWorker:ShimCoreImp unable to register for events.retvalue=0.", {});
        return false;
    }
    for (LONG i = 0; i < static_cast<LONG>(std::size(kRegisteredEvents)); ++i) {
        std::int32_t id = kRegisteredEvents[i];
        SafeArrayPutElement(ids.Get(), &i, &id);
    }

    SinkReference owner{new ShimCallBack(m_listener)};
    UniqueVariant sink;
    sink.Get().vt = VT_DISPATCH;
    sink.Get().pdispVal = owner.sink;
    owner.sink->AddRef();

    std::uint32_t value = 0;
    hr = shim.registerForLumoEvents(sink.Get(), ids.Get(), &value);
    if (FAILED(hr) && IsStopSignalled()) {
        QELLOG_INFO(kRun, L"LumoWorker:stop is triggered .So ending");
        return false;
    }
    if (FAILED(hr)) {
        wchar_t text[128] = {};
        swprintf(text, std::size(text), L"LumoWorker:ShimCoreImp unable to register for events.retvalue=%d.",
                 static_cast<int>(value));
        session.AddEvent(L"error", text, {});
        return false;
    }
    QELLOG_INFO(kRun, L"LumoWorker::Run:ShimCoreImp registered for events successfully %d.", static_cast<int>(value));

    PostInitialRequests(shim);
    while (!IsStopSignalled()) {
        QELLOG_INFO(kRun, L"LumoWorker::Run:timeout..so going to send bluetooth now");
        value = 0;
        if (shim.postLumoEvent(kRequestBluetooth, nullptr, 0, &value) < 0)
            QELLOG_ERROR(kRun, L"postLumoEvent failed with error %d for bluetooth", static_cast<int>(value));
        if (WaitForSingleObject(StopEvent(), m_bluetoothIntervalMs) != WAIT_TIMEOUT) break;
    }

    QELLOG_INFO(kRun, L"LumoWorker::Run:stopping now....");
    // The stop is set by now: the farewell waits its own short bound, not for the stop.
    shim.SetCallBound(nullptr, m_farewellBoundMs);
    shim.unregisterForLumoEvents(&value);
    return true;
}

HRESULT LumoWorker::CreateProduct(ShimCoreImp& shim) {
    if (!m_factory) return E_NOTIMPL;
    // Starting the product's server is a call into another process too, bounded like the others;
    // the object is handed over only when it came in time.
    struct Created {
        ObjectFactory factory;
        IDispatch* object = nullptr;
        HRESULT hr = E_FAIL;
        ~Created() {
            if (object) object->Release();
        }
    };
    auto created = std::make_shared<Created>();
    created->factory = m_factory;
    const BoundedEnd end = RunBounded(
        [created] { created->hr = created->factory(reinterpret_cast<void**>(&created->object)); }, m_callBoundMs,
        StopEvent(), BoundedApartment::Multithreaded);
    if (end != BoundedEnd::Done) {
        QELLOG_ERROR(kRun, L"LumoWorker: the product's object did not come (%ls)",
                     end == BoundedEnd::Stopped ? L"stopped" : L"timed out");
        return BoundedEndResult(end);
    }
    if (SUCCEEDED(created->hr) && created->object) *shim.ObjectSlot() = std::exchange(created->object, nullptr);
    return created->hr;
}

void LumoWorker::PostInitialRequests(ShimCoreImp& shim) {
    std::uint32_t value = 0;
    if (shim.postLumoEvent(kRequestAllNodes, nullptr, 0, &value) < 0)
        QELLOG_ERROR(kRun, L"postLumoEvent failed with error %d for all nodes", static_cast<int>(value));
    // A stop asked during a request ends the requests; the worker goes on to unregister.
    if (IsStopSignalled()) return;

    const auto since = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::time(nullptr)) - kLookBackSeconds);
    UniqueSafeArray data(NewVector(VT_VARIANT, 1));
    if (data) {
        LONG index = 0;
        UniqueVariant element;
        element.Get().vt = VT_UI4;
        element.Get().ulVal = since;
        SafeArrayPutElement(data.Get(), &index, element.Ptr());
    }
    value = 0;
    // Without the array the request cannot be made; the fall-back below asks for all nodes.
    const std::int32_t code =
        data ? shim.postLumoEvent(kRequestNodesAfterTime, data.Get(), 0, &value) : static_cast<std::int32_t>(E_OUTOFMEMORY);
    if (code < 0) {
        QELLOG_ERROR(kRun, L"postLumoEvent failed with error %d for all nodes after time %s", static_cast<int>(value),
                     std::to_wstring(since).c_str());
        value = 0;
        if (IsStopSignalled()) return;
        if (shim.postLumoEvent(kRequestAllNodesFallback, nullptr, 0, &value) < 0)
            QELLOG_ERROR(kRun, L"postLumoEvent failed with error %d for all nodes", static_cast<int>(value));
    }
}

}  // namespace Torvan::TVQEL
