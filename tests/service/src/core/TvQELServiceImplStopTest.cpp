// A stop of the service is prompt whatever its peers do: with a device-data provider, a call into the
// home-network product and one into the Network List Manager hung at each point in turn, the stop
// ends, and an identity request that waits for device data meanwhile fails clearly instead of hanging.
#include "core/TvQELServiceImpl.h"

#include "CoreTestSupport.h"
#include "FT/FTCache.h"
#include "base/RegUtils.h"
#include "core/TvServiceSeams.h"
#include "homenetwork/LumoWorker.h"
#include "service/src/homenetwork/HomeNetworkTestSupport.h"
#include "service/src/network/FakeNetworkPlatform.h"
#include "support/LogCapture.h"
#include "util/WmiEnumeration.h"

#include <gtest/gtest.h>

#include <wbemidl.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace Torvan::TVQEL;
using namespace coretest;

namespace {

constexpr const wchar_t* kProductKey = L"Software\\Torvan\\Lumohub";
constexpr const wchar_t* kVolatileKey = L"Software\\Torvan\\Lumohub\\Volatile";
// Far above any stop these cases wait for, so only the stop can end what hangs.
constexpr DWORD kLongBoundMs = 60000;
// A hung peer is released at the end of each case; until then it does not answer.
constexpr DWORD kHangMs = 120000;

template <typename Condition>
bool WaitFor(Condition condition, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
    bool IsSet(DWORD ms = 0) const { return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }
};

// A WMI enumeration whose provider never delivers an object: each Next waits out its time-out.
class SilentEnumeration : public IEnumWbemClassObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Next(long timeout, ULONG, IWbemClassObject** objects, ULONG* returned) override {
        Sleep(static_cast<DWORD>(timeout));
        objects[0] = nullptr;
        *returned = 0;
        return WBEM_S_TIMEDOUT;
    }
    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Skip(long, ULONG) override { return E_NOTIMPL; }
};

// The product, hung in one of its methods (or in its creation) until released.
class HungProduct : public homenettest::FakeLumo {
public:
    HungProduct(std::wstring method, std::int32_t eventId, HANDLE release, HANDLE reached)
        : m_method(std::move(method)), m_eventId(eventId), m_release(release), m_reached(reached) {}

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argument) override {
        static const std::map<std::wstring, DISPID> kIds = {
            {L"postLumoEvent", 1}, {L"registerForLumoEvents", 2}, {L"unregisterForLumoEvents", 3}};
        const auto hung = kIds.find(m_method);
        // rgvarg holds the arguments last first: the event id of a post is the last element.
        if (hung != kIds.end() && hung->second == id &&
            (m_eventId == 0 || (params->cArgs == 3 && params->rgvarg[2].lVal == m_eventId))) {
            SetEvent(m_reached);
            WaitForSingleObject(m_release, kHangMs);
        }
        return FakeLumo::Invoke(id, riid, lcid, flags, params, result, exception, argument);
    }

    // The secure creation's place: hung itself when the case says so.
    HRESULT Create(void** object) {
        if (m_method == L"create") {
            SetEvent(m_reached);
            WaitForSingleObject(m_release, kHangMs);
        }
        AddRef();
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }

private:
    std::wstring m_method;
    std::int32_t m_eventId;
    HANDLE m_release;
    HANDLE m_reached;
};

// The service's home-network worker, reaching the hung product instead of the real one.
class ProductWorker : public ITvBackgroundWorker {
public:
    explicit ProductWorker(HungProduct& product) : m_worker(nullptr) {
        m_worker.SetObjectFactoryForTest([&product](void** object) { return product.Create(object); });
        m_worker.SetWaitsForTest(kLongBoundMs, kLongBoundMs);
        m_worker.SetCallBoundsForTest(kLongBoundMs, 300);
    }
    bool Start() override { return m_worker.Start(); }
    void Stop() override { m_worker.Stop(); }

private:
    LumoWorker m_worker;
};

enum class Provider { EnumerationNeverAnswers, CallNeverReturns };
enum class NetworkList { Answers, CreationNeverReturns, EnumerationNeverReturns };

// The Network List Manager of the network monitor, hung in its creation or its enumeration of the
// connected networks until released; `inside` counts the calls still held.
class HungNetworkPlatform : public fakes::FakeNetworkPlatform {
public:
    HungNetworkPlatform(NetworkList hang, HANDLE release, HANDLE reached)
        : m_hang(hang), m_release(release), m_reached(reached) {
        fakes::FakeNetworkList& list = UseFakeNetworkList();
        if (hang == NetworkList::EnumerationNeverReturns) list.duringGetNetworks = [this] { Hold(); };
    }
    HRESULT CreateNetworkListManager(INetworkListManager** manager) override {
        ++inside;
        if (m_hang == NetworkList::CreationNeverReturns) Wait();
        const HRESULT hr = FakeNetworkPlatform::CreateNetworkListManager(manager);
        --inside;
        return hr;
    }
    std::atomic<int> inside{0};

private:
    void Hold() {
        ++inside;
        Wait();
        --inside;
    }
    void Wait() {
        SetEvent(m_reached);
        WaitForSingleObject(m_release, kHangMs);
    }
    NetworkList m_hang;
    HANDLE m_release;
    HANDLE m_reached;
};

struct HangCase {
    const char* name;
    Provider provider;
    const wchar_t* productMethod;  // "create" for the product's creation
    std::int32_t eventId;          // a post's request id; 0 for any call of the method
    NetworkList networkList;
};

const HangCase kCases[] = {
    {"the product's creation", Provider::EnumerationNeverAnswers, L"create", 0, NetworkList::CreationNeverReturns},
    {"the registration", Provider::CallNeverReturns, L"registerForLumoEvents", 0,
     NetworkList::EnumerationNeverReturns},
    {"the request for all nodes", Provider::EnumerationNeverAnswers, L"postLumoEvent", 143, NetworkList::Answers},
    {"the request for recent nodes", Provider::CallNeverReturns, L"postLumoEvent", 145, NetworkList::Answers},
    {"the Bluetooth request", Provider::EnumerationNeverAnswers, L"postLumoEvent", 139, NetworkList::Answers},
    {"the unregistration", Provider::CallNeverReturns, L"unregisterForLumoEvents", 0, NetworkList::Answers},
};

class StopWithHungPeers : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveProduct();
        ASSERT_TRUE(regutils::WriteString(kProductKey, L"Install Dir", L"C:\\Program Files\\Lumo"));
        ASSERT_TRUE(regutils::WriteDword(kVolatileKey, L"Lumo Ready", 1));
        SetWmiWaitsForTest(20, kLongBoundMs);
        DAClient::FTCache::SetBoundForTest(kLongBoundMs);
    }
    void TearDown() override {
        DAClient::FTCache::SetCollectionForTest(nullptr);
        DAClient::FTCache::SetBoundForTest(120000);
        SetWmiWaitsForTest(250, 60000);
        RemoveProduct();
    }
    static void RemoveProduct() { regutils::DeleteKeyTree(HKEY_LOCAL_MACHINE, L"Software\\Torvan", L"Lumohub"); }

    // The collection gate is free again: a new collection runs and answers.
    static bool NextCollectionRuns() {
        DAClient::FTCache::SetCollectionForTest([](const std::vector<std::wstring>&, DAClient::ItemMap& collected) {
            collected[L"probe"] = L"1";
            return 0u;
        });
        DAClient::FTCache cache;
        std::map<std::wstring, std::wstring> items;
        return cache.Get({L"probe"}, items) && items[L"probe"] == L"1";
    }

    ComApartment apartment;
    FakePower power{1, 100, 1};  // a laptop on AC power
    ProductValue batteryCheck{L"BatteryCheck"};
};

}  // namespace

TEST_F(StopWithHungPeers, TheStopEndsAndAWaitingIdentityRequestFails) {
    for (const HangCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Event release, providerReached, productReached, networkListReached;
        std::optional<HungNetworkPlatform> networkList;
        if (c.networkList != NetworkList::Answers)
            networkList.emplace(c.networkList, release.handle, networkListReached.handle);
        DAClient::FTCache::SetCollectionForTest(
            [&c, release = release.handle, reached = providerReached.handle](const std::vector<std::wstring>&,
                                                                           DAClient::ItemMap&) {
                SetEvent(reached);
                if (c.provider == Provider::CallNeverReturns) {
                    WaitForSingleObject(release, kHangMs);
                } else {
                    SilentEnumeration objects;
                    IWbemClassObject* object = nullptr;
                    NextWmiObject(objects, &object);
                }
                return 1u;
            });
        HungProduct product(c.productMethod, c.eventId, release.handle, productReached.handle);
        homenettest::RecordingCdcSdk sdk;
        FakeModule module;
        module.discoveryEnabled = true;
        module.cdcSdk = &sdk;
        {
            CTvQELServiceImpl service(&module);
            service.SetHomeNetworkWorker(std::make_unique<ProductWorker>(product));
            ASSERT_TRUE(service.Start());
            // After the start, which sets the service's own log configuration.
            qeltest::LogCapture log;
            ASSERT_TRUE(providerReached.IsSet(20000)) << "the device-data worker's collection is under way";
            const bool farewell = std::wstring(c.productMethod) == L"unregisterForLumoEvents";
            if (farewell) {
                ASSERT_TRUE(WaitFor([&] {
                    const auto methods = product.Methods();
                    return !methods.empty() && methods.back() == L"postLumoEvent 139";
                })) << "the home-network worker is in its idle loop";
            } else {
                ASSERT_TRUE(productReached.IsSet(20000)) << "the home-network worker is inside the product";
            }

            if (networkList) {
                ASSERT_TRUE(networkListReached.IsSet(20000)) << "the network monitor is in the Network List Manager";
            }

            // The core API asks for the machine's identity while the collection hangs.
            std::atomic<int> answered{-1};
            std::chrono::steady_clock::time_point answeredAt;
            std::thread request([&] {
                std::map<std::wstring, std::wstring> items;
                answered = service.DeviceData().Get({L"hw_id", L"sw_id"}, items) ? 1 : 0;
                answeredAt = std::chrono::steady_clock::now();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(answered, -1) << "the request waits for the collection under way";

            const auto asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(service.Stop());
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_LT(took, std::chrono::milliseconds(kLongBoundMs / 4)) << "no hung peer held the stop";
            request.join();
            EXPECT_EQ(answered, 0) << "the waiting request failed";
            EXPECT_LT(answeredAt - asked, std::chrono::milliseconds(kLongBoundMs / 4))
                << "the hung run did not hold the request";
            EXPECT_TRUE(log.Contains("Unable to collect [hw_id]"));
            if (farewell) {
                EXPECT_TRUE(productReached.IsSet()) << "the stop still asked the product to unregister";
            }
            const std::wstring method = c.productMethod;
            if (method == L"create" || method == L"registerForLumoEvents") {
                EXPECT_TRUE(log.Contains("LumoWorker:stop is triggered .So ending")) << "a stop, not a failure";
            }
        }
        // A given-up enumeration ends by itself; a call that never returns holds the gate until it
        // does, and no second collection starts beside it meanwhile.
        if (c.provider == Provider::EnumerationNeverAnswers) {
            EXPECT_TRUE(NextCollectionRuns());
            SetEvent(release.handle);
        } else {
            SetEvent(release.handle);
            EXPECT_TRUE(NextCollectionRuns());
        }
        DAClient::FTCache::SetCollectionForTest(nullptr);
        // Left-behind calls end once their peer answers, and give back what they held.
        EXPECT_TRUE(WaitFor([&] { return product.refs == 1u; })) << product.refs;
        if (networkList) {
            EXPECT_TRUE(WaitFor([&] { return networkList->inside == 0; }));
        }
    }
}

TEST_F(StopWithHungPeers, ACollectionThatNeverEndsFailsItsCallersWithinTheBound) {
    Event release, reached;
    DAClient::FTCache::SetCollectionForTest(
        [release = release.handle, reached = reached.handle](const std::vector<std::wstring>&, DAClient::ItemMap&) {
            SetEvent(reached);
            WaitForSingleObject(release, kHangMs);
            return 1u;
        });
    qeltest::LogCapture log;
    const auto failsEmpty = [] {
        DAClient::FTCache cache;
        std::map<std::wstring, std::wstring> items;
        return !cache.Get({L"hw_id", L"sw_id"}, items) && items.empty();
    };
    // The caller whose own collection hangs, and a caller who meanwhile waits for it with a
    // shorter bound: both fail.
    DAClient::FTCache::SetBoundForTest(1000);
    std::atomic<bool> firstFailed{false};
    std::thread first([&] { firstFailed = failsEmpty(); });
    ASSERT_TRUE(reached.IsSet(20000));
    DAClient::FTCache::SetBoundForTest(100);
    EXPECT_TRUE(failsEmpty());
    EXPECT_TRUE(log.Contains("Another device data collection has not ended in 100 ms; nothing collected"));
    first.join();
    EXPECT_TRUE(firstFailed);
    EXPECT_TRUE(log.Contains("Device data collection did not end in time; nothing collected"));
    // Once a run outlived its bound, later callers fail at once instead of each waiting for it.
    EXPECT_TRUE(failsEmpty());
    EXPECT_TRUE(
        log.Contains("A device data collection that did not end in time is still under way; nothing collected"));
    // "is_wmi_ok" answers for a run that never ended: WMI did not hold.
    {
        DAClient::FTCache cache;
        std::map<std::wstring, std::wstring> items;
        EXPECT_TRUE(cache.Get({L"is_wmi_ok"}, items));
        EXPECT_EQ(items[L"is_wmi_ok"], L"0");
    }
    // Until the overdue run ends, callers keep failing at once; once it ends, collections run again.
    SetEvent(release.handle);
    DAClient::FTCache::SetBoundForTest(kLongBoundMs);
    EXPECT_TRUE(WaitFor([] { return NextCollectionRuns(); }));
}
