// Waiting for the internet: the Network List Manager question, the sink that sets the event on
// IPv4 internet access, blocking until that or the owner's event, and each subscription failure.
#include "network/InternetConnectivity.h"
#include "network/TvPing.h"
#include "network/TvSimpleSink.h"

#include "FakeNetworkPlatform.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

// Exercises the connectivity query, the COM sink and the blocking wait, first apart and then
// together. Tests on the fake build the platform, set its network list up or down, and read the
// outcome from return values, log lines and subscription counts. An event joins the two sides: the
// sink or the owner sets it, and the blocked call wakes on it. Two tests use the machine's own
// Network List Manager instead.
class Event {
public:
    // Manual reset matters because IsSet waits on the handle: with an auto-reset event, a
    // successful check would clear the state it had just read.
    Event() : m_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    HANDLE Get() const { return m_handle.Get(); }
    bool IsSet() const { return WaitForSingleObject(m_handle.Get(), 0) == WAIT_OBJECT_0; }

private:
    network::UniqueHandle m_handle;
};

TEST(InternetConnectivity, AnswersWhatTheNetworkListManagerSays) {
    fakes::FakeNetworkPlatform platform;
    fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
    bool connected = false;
    list.SetConnected(true);
    EXPECT_TRUE(isConnectedToInternet(connected));
    EXPECT_TRUE(connected);
    list.SetConnected(false);
    EXPECT_FALSE(isConnectedToInternet(connected));
    EXPECT_FALSE(connected);
    platform.createAnswer = REGDB_E_CLASSNOTREG;
    // Preset to true so the check below proves that a failed creation still writes false; the call
    // before had left false there already.
    connected = true;
    EXPECT_FALSE(isConnectedToInternet(connected));
    EXPECT_FALSE(connected);
}

TEST(InternetConnectivity, RealNetworkListManager) {
    // Declared before the manager, so reverse destruction order ends the COM pointer while the
    // apartment still exists.
    network::ComApartment apartment;
    network::ComPtr<INetworkListManager> manager;
    ASSERT_EQ(CoCreateInstance(network::kClsidNetworkListManager, nullptr, CLSCTX_ALL, __uuidof(INetworkListManager),
                               manager.PutVoid()),
              S_OK);
    VARIANT_BOOL answer = VARIANT_FALSE;
    ASSERT_EQ(manager->IsConnectedToInternet(&answer), S_OK);
    // Starts as the opposite of the manager's answer, so the last comparison holds only if the
    // call writes the variable.
    bool connected = !answer;
    EXPECT_EQ(isConnectedToInternet(connected), answer == VARIANT_TRUE);
    EXPECT_EQ(connected, answer == VARIANT_TRUE);
    // The caller's apartment is left as it was.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // S_FALSE is a successful initialization too, so it needs its own matching uninitialize.
    CoUninitialize();
}

TEST(TvSimpleSink, SetsTheEventOnIpv4InternetOnly) {
    fakes::LogCapture log;
    Event event;
    auto sink = network::ComPtr<TvSimpleSink>::Adopt(new TvSimpleSink(event.Get()));
    // A non-null junk value, to show that a refused interface request sets the pointer to null.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(__uuidof(INetworkEvents), &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(sink->QueryInterface(__uuidof(INetworkListManagerEvents), nullptr), E_INVALIDARG);
    ASSERT_EQ(sink->QueryInterface(__uuidof(IUnknown), &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    ASSERT_EQ(sink->QueryInterface(__uuidof(INetworkListManagerEvents), &object), S_OK);
    static_cast<IUnknown*>(object)->Release();

    for (std::uint32_t flags : {0x0u, 0x1u, 0x20u, 0x400u, 0x10u}) {
        EXPECT_EQ(sink->ConnectivityChanged(static_cast<NLM_CONNECTIVITY>(flags)), S_OK);
        EXPECT_FALSE(event.IsSet()) << flags;
    }
    // 0x460 is 0x400 + 0x40 + 0x20. Only 0x40 means IPv4 internet, and no value in the loop above
    // has it, not even IPv6 internet, 0x400. The sink therefore has to test that bit, not compare
    // the whole value.
    sink->ConnectivityChanged(static_cast<NLM_CONNECTIVITY>(0x460));
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(log.Contains("connectivity changed(hex) : 460"));
}

TEST(TvPing, ReturnsAtOnceWhenConnected) {
    fakes::FakeNetworkPlatform platform;
    fakes::LogCapture log;
    fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
    Event event;
    EXPECT_FALSE(TvPing::blockTillInternet(nullptr, INFINITE));
    EXPECT_TRUE(TvPing::blockTillInternet(event.Get(), INFINITE));
    EXPECT_TRUE(log.Contains("already connected to internet"));
    // The two calls above make one subscription between them, and it is given back even though no
    // wait was needed.
    EXPECT_EQ(list.ListEventsPoint().Advised(), 1);
    EXPECT_EQ(list.ListEventsPoint().Unadvised(), 1);
    EXPECT_EQ(list.NetworkEventsPoint().Advised(), 0);

    list.SetConnected(false);
    // True does not mean connected: the list is down and the zero timeout ends the wait, yet the
    // call succeeds. The false results in these tests come from a null handle or a failed
    // subscription.
    EXPECT_TRUE(TvPing::blockTillInternet(event.Get(), 0));
    EXPECT_TRUE(log.Contains("stop is triggerd . so ending here"));
    EXPECT_EQ(list.ListEventsPoint().Subscribed(), 0u);
}

TEST(TvPing, BlocksUntilIpv4InternetIsReported) {
    fakes::FakeNetworkPlatform platform;
    fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
    list.SetConnected(false);
    Event event;
    auto blocked = std::async(std::launch::async, [&] { return TvPing::blockTillInternet(event.Get(), INFINITE); });
    // The change must not be fired before the other thread has subscribed, or it would reach no
    // sink and the infinite wait would go on.
    ASSERT_TRUE(list.ListEventsPoint().WaitFor(1, 0));
    EXPECT_EQ(list.FireConnectivityChanged(NLM_CONNECTIVITY_IPV4_LOCALNETWORK), 1);
    EXPECT_FALSE(event.IsSet());  // local access only: still blocked
    // 0x60 adds the internet bit 0x40 to the local network bit 0x20, so this second report
    // releases the call.
    EXPECT_EQ(list.FireConnectivityChanged(static_cast<NLM_CONNECTIVITY>(0x60)), 1);
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(list.ListEventsPoint().Unadvised(), 1);
}

TEST(TvPing, OwnerSettingTheEventEndsTheBlock) {
    fakes::FakeNetworkPlatform platform;
    fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
    list.SetConnected(false);
    Event event;
    auto blocked = std::async(std::launch::async, [&] { return TvPing::blockTillInternet(event.Get(), INFINITE); });
    ASSERT_TRUE(list.ListEventsPoint().WaitFor(1, 0));
    // The list stays down throughout, so only this event can end the wait.
    SetEvent(event.Get());
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(list.ListEventsPoint().Subscribed(), 0u);
}

TEST(TvPing, SubscriptionFailures) {
    struct Case { int failure; const char* line; };
    // Cases follow the order of subscribing: create the manager, get its container, find the
    // connection point, advise. Texts must match the logged lines letter for letter.
    const Case cases[] = {
        {0, "Uanble to create CLSID_NetworkListManager object"},
        {1, "Uanble to query IID_IConnectionPointContainer object"},
        {2, "Uanble to find IID_IConnectionPointContainer object"},
        {3, "Advise TvNetworkSink failed"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one failure cannot carry over into the next.
        fakes::FakeNetworkPlatform platform;
        fakes::LogCapture log;
        fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
        list.SetConnected(false);
        switch (c.failure) {
        case 0: platform.createAnswer = E_ACCESSDENIED; break;
        case 1: list.RemoveContainer(); break;
        case 2: list.RemoveConnectionPoints(); break;
        case 3: list.ListEventsPoint().SetAdviseResult(CONNECT_E_ADVISELIMIT); break;
        }
        Event event;
        // With the network down and no time limit, a call that waited despite the failure would
        // never return.
        EXPECT_FALSE(TvPing::blockTillInternet(event.Get(), INFINITE)) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
}

// Wine's Network List Manager reports internet access and accepts the subscription.
TEST(TvPing, RealNetworkListManager) {
    bool connected = false;
    isConnectedToInternet(connected);
    // The infinite wait below would hang on a machine without internet, hence the skip.
    if (!connected)
        GTEST_SKIP() << "the Network List Manager reports no internet here";
    fakes::LogCapture log;
    Event event;
    EXPECT_TRUE(TvPing::blockTillInternet(event.Get(), INFINITE));
    EXPECT_TRUE(log.Contains("already connected to internet"));
}

}  // namespace
