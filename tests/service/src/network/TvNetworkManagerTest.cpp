// The network-list monitor: the table of connected networks it starts from (also from Wine's own
// list), reporting notifications with flag substitution, from several threads at once, the pause
// cycle on a fake clock (unsubscribe, wait, report 0x40, subscribe again), stop while paused, and
// the failures that end the thread.
#include "network/TvNetworkManager.h"

#include "FakeNetworkPlatform.h"
#include "LogCapture.h"
#include "RecordingListener.h"
#include "network/TvNetworkSink.h"
#include "support/StartRunning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Runs a TvNetworkManager on its own thread against a fake network list and lets each test decide
// when the monitor's waits end. A test fills the fake list, starts the monitor through
// StartSubscribed, then fires notifications, signals a pause or stops it. Results come back by
// three routes: the flags the listener recorded, the timeouts the clock was asked for, and the
// text of the log. Since the monitor works on another thread, a test has to wait on one of these,
// or on the fake's subscription counts, before it checks what the monitor changed.
GUID Network(unsigned n)
{
    // Just the first field depends on n, so different numbers give different ids: Network(1)
    // becomes {00000001-5555-6666-7788-99AABBCCDDEE} as text.
    GUID id = {n, 0x5555, 0x6666, {0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}};
    return id;
}

// Stands in for the passage of time in the monitor's waits. A finite wait lasts until the test
// lets the time pass (or an event comes); infinite waits are real. The first wait is held until
// the test opens the gate, as the owner must reset the start hand-over's signal first.
class FakeClock {
public:
    // The gate is manual-reset, so once opened it lets every later wait through. The elapsed event
    // is auto-reset, so one Elapse ends one timed wait.
    FakeClock()
        : m_gate(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_elapsed(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
    }

    // The returned function holds a bare pointer to this clock, so the clock must outlive the
    // monitor's thread.
    TvNetworkManager::WaitFunction Function()
    {
        return [this](DWORD count, const HANDLE* handles, DWORD timeoutMs) { return Wait(count, handles, timeoutMs); };
    }
    void OpenGate() { SetEvent(m_gate.Get()); }
    // If no timed wait is running, the event stays set and ends the next one at once. Infinite
    // waits do not look at it.
    void Elapse() { SetEvent(m_elapsed.Get()); }

    std::vector<DWORD> Requests()
    {
        // The monitor's thread may be appending at this moment, so the caller gets a copy made
        // under the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Bounded, so that a broken monitor fails the test instead of hanging it.
    bool WaitForRequests(std::size_t count)
    {
        // The predicate is checked under the lock before sleeping, so requests made before this
        // call count too.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_requests.size() >= count; });
    }

private:
    // Runs on the monitor's thread and keeps the return convention of WaitForMultipleObjects: the
    // index of the event that ended the wait, or WAIT_TIMEOUT. The request is recorded before
    // blocking, so a test that sees it knows the monitor has finished the work that precedes the
    // wait.
    DWORD Wait(DWORD count, const HANDLE* handles, DWORD timeoutMs)
    {
        WaitForSingleObject(m_gate.Get(), INFINITE);
        {
            // The inner scope drops the lock before the thread blocks. Held any longer, it would
            // make Requests and WaitForRequests hang for the length of the wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(timeoutMs);
            m_changed.notify_all();
        }
        if (timeoutMs == INFINITE)
            return WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        // A timed wait is expected to bring exactly two handles. The elapsed event goes last,
        // because WaitForMultipleObjects returns the lowest index that is set: if a signal or stop
        // comes together with Elapse, the monitor's own event wins.
        HANDLE all[3] = {handles[0], handles[1], m_elapsed.Get()};
        const DWORD result = WaitForMultipleObjects(3, all, FALSE, INFINITE);
        // Index 2 is unknown to the monitor, so it is turned into the timeout a real wait would
        // return; 0 and 1 pass through unchanged.
        return result == WAIT_OBJECT_0 + 2 ? WAIT_TIMEOUT : result;
    }

    network::UniqueHandle m_gate, m_elapsed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Timeouts in milliseconds, in the order asked. After a start and a pause of 180 seconds it
    // holds INFINITE, 180000.
    std::vector<DWORD> m_requests;
};

// The order of the fields matters. Members are destroyed in reverse, so the monitor goes first
// while the clock, listener, platform and log it uses still exist, and m_list can be bound only
// after m_platform is built.
class NetworkManagerTest : public ::testing::Test {
protected:
    NetworkManagerTest() : m_list(m_platform.UseFakeNetworkList())
    {
        // Installed before the thread starts, so that its first wait is already held at the gate.
        m_monitor.SetWaitFunction(m_clock.Function());
        EXPECT_TRUE(m_monitor.SetListener(&m_listener));
    }
    ~NetworkManagerTest() override
    {
        // If a test gave up before opening the gate, the monitor would still be blocked there,
        // where its stop event is not watched, and Stop would wait for the thread without end.
        // Tests that stopped the monitor themselves come through here as well, so Stop has to
        // accept a second call.
        m_clock.OpenGate();
        m_monitor.Stop();
    }

    // Starts the monitor as its owner does and waits until it has subscribed.
    void StartSubscribed(int subscriptionsBefore = 0)
    {
        ASSERT_TRUE(qeltest::StartRunning(m_monitor));
        // On the first start the gate is still closed, so the monitor cannot look at this event
        // before it is reset. Left set, it would be taken for a request to pause.
        ResetEvent(m_monitor.SignalEvent());
        m_clock.OpenGate();
        // The counts are totals since the fake list was made: a first start waits for (1, 0), a
        // start after one finished subscription for (2, 1).
        ASSERT_TRUE(m_list.NetworkEventsPoint().WaitFor(subscriptionsBefore + 1, subscriptionsBefore));
    }
    // Pauses the monitor with the period and waits until it has asked for its timed wait.
    void Pause(std::int32_t seconds, std::size_t requestsBefore)
    {
        // The period has to be in place before the event is set, as the monitor may wake and read
        // it at once.
        m_monitor.m_pausePeriod = seconds;
        SetEvent(m_monitor.SignalEvent());
        // requestsBefore counts the waits already due: 1 for the infinite wait after the start, 2
        // after one pause. It holds even if the signal comes before the monitor reaches its first
        // wait, since that wait is recorded all the same.
        ASSERT_TRUE(m_clock.WaitForRequests(requestsBefore + 1));
    }
    TvNetworkSink* Sink()
    {
        // Gives null unless exactly one sink is subscribed, so callers check before use. The
        // pointer carries no reference of its own and is good only while the subscription lasts.
        auto sinks = m_list.NetworkEventsPoint().Sinks<INetworkEvents>();
        return sinks.size() == 1 ? static_cast<TvNetworkSink*>(sinks[0].Get()) : nullptr;
    }

    fakes::LogCapture m_log;
    fakes::FakeNetworkPlatform m_platform;
    fakes::FakeNetworkList& m_list;
    fakes::RecordingListener m_listener;
    FakeClock m_clock;
    TvNetworkManager m_monitor;
};

TEST_F(NetworkManagerTest, StartsFromTheConnectedNetworks) {
    // Each row holds the id, the connectivity, and then the results of reading the id and of
    // reading the connectivity. The fourth row shows that the walk goes on after two failures and
    // that flags of 0 are stored, not skipped.
    m_list.SetNetworks({
        {Network(1), static_cast<NLM_CONNECTIVITY>(0x60)},
        {Network(2), NLM_CONNECTIVITY_IPV4_SUBNET, E_FAIL},                  // no id: left out
        {Network(3), NLM_CONNECTIVITY_IPV4_SUBNET, S_OK, E_FAIL},            // no connectivity: left out
        {Network(4), NLM_CONNECTIVITY_DISCONNECTED},
    });
    StartSubscribed();
    EXPECT_EQ(m_list.LastEnumFlags(), NLM_ENUM_NETWORK_CONNECTED);
    ASSERT_NE(Sink(), nullptr);
    const TvNetworkSink::NetworkMap expected = {
        {TvNetworkSink::NetworkIdText(Network(1)), 0x60},
        {TvNetworkSink::NetworkIdText(Network(4)), 0x0},
    };
    EXPECT_EQ(Sink()->ActiveNetworks(), expected);
    EXPECT_TRUE(m_log.Contains("TvNetworkManager::Run:started"));
    EXPECT_TRUE(m_log.Contains("buildActiveNetworks::GetNetworkId failed"));
    EXPECT_TRUE(m_log.Contains("buildActiveNetworks::GetConnectivity failed"));
    // Expected although all four rows were walked, so this line alone does not mean that the table
    // is incomplete.
    EXPECT_TRUE(m_log.Contains("buildActiveNetworks::enum failed"));
    // The subscription becomes visible before this line is written, hence the polling. An infinite
    // wait is logged as 0.
    EXPECT_TRUE(m_log.WaitFor("Going to wait for 0 milliseocnds pause:0"));
    EXPECT_EQ(m_clock.Requests(), std::vector<DWORD>{INFINITE});

    // A network that lost internet access is reported with the flags of one that still has it.
    m_list.FireNetworkConnectivityChanged(Network(7), NLM_CONNECTIVITY_IPV4_NOTRAFFIC);
    // The table starts with network 1 at 0x60. Network 7 at 0x1 is therefore reported as 0x60,
    // network 1 then reports its own 0x40, and once it falls to 0x20 nobody holds 0x40, so 0x20
    // goes out as it is.
    m_list.FireNetworkConnectivityChanged(Network(1), NLM_CONNECTIVITY_IPV4_INTERNET);
    m_list.FireNetworkConnectivityChanged(Network(1), NLM_CONNECTIVITY_IPV4_LOCALNETWORK);
    EXPECT_EQ(m_listener.Calls(), (std::vector<std::uint32_t>{0x60, 0x40, 0x20}));
}

// A list that cannot be read is not fatal: the monitor starts with an empty table and relies on
// later notifications to fill it.
TEST_F(NetworkManagerTest, FailedEnumerationStillSubscribes) {
    m_list.SetGetNetworksResult(E_ACCESSDENIED);
    StartSubscribed();
    EXPECT_TRUE(m_log.Contains("buildActiveNetworks::failed to get connected networks"));
    ASSERT_NE(Sink(), nullptr);
    EXPECT_TRUE(Sink()->ActiveNetworks().empty());
}

// Wine's Network List Manager lists the host's networks; the monitor's table holds exactly the
// connected ones with their connectivity.
TEST_F(NetworkManagerTest, TableMatchesTheRealNetworkList) {
    m_list.UseRealNetworks();
    StartSubscribed();
    TvNetworkSink::NetworkMap expected;
    {
        // Declared before the interface pointers, so that they are released before the apartment
        // ends.
        network::ComApartment apartment;
        network::ComPtr<INetworkListManager> real;
        ASSERT_EQ(CoCreateInstance(network::kClsidNetworkListManager, nullptr, CLSCTX_ALL,
                                   __uuidof(INetworkListManager), real.PutVoid()),
                  S_OK);
        network::ComPtr<IEnumNetworks> networks;
        ASSERT_EQ(real->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.Put()), S_OK);
        for (;;) {
            network::ComPtr<INetwork> network;
            ULONG fetched = 0;
            if (networks->Next(1, network.Put(), &fetched) != S_OK)
                break;
            GUID id = {};
            NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
            // The monitor leaves out an entry it cannot read, while here such an entry fails the
            // test, so the two tables are compared only when every entry was readable.
            ASSERT_EQ(network->GetNetworkId(&id), S_OK);
            ASSERT_EQ(network->GetConnectivity(&flags), S_OK);
            expected[TvNetworkSink::NetworkIdText(id)] = flags;
        }
    }
    ASSERT_NE(Sink(), nullptr);
    EXPECT_EQ(Sink()->ActiveNetworks(), expected);
    for (const auto& [id, flags] : expected)
        EXPECT_EQ(id.size(), 38u) << testing::PrintToString(id);
}

TEST_F(NetworkManagerTest, NotificationsFromSeveralThreadsAllReachTheListener) {
    // The threads use networks 1 to 900 (the last is 1 + 5 * 150 + 149), so network 0 keeps its
    // 0x40 and each 0x10 they send must be reported as 0x40.
    m_list.SetNetworks({{Network(0), static_cast<NLM_CONNECTIVITY>(0x40)}});
    StartSubscribed();
    constexpr unsigned kThreads = 6, kPerThread = 150;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (unsigned i = 0; i < kPerThread; ++i)
                m_list.FireNetworkConnectivityChanged(Network(1 + t * kPerThread + i), NLM_CONNECTIVITY_IPV4_SUBNET);
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    const std::vector<std::uint32_t> calls = m_listener.Calls();
    // An exact count: a notification lost or reported twice would change the 900.
    ASSERT_EQ(calls.size(), std::size_t{kThreads * kPerThread});
    for (std::uint32_t flags : calls)
        EXPECT_EQ(flags, 0x40u);  // network 0 keeps internet access throughout
    ASSERT_NE(Sink(), nullptr);
    EXPECT_EQ(Sink()->ActiveNetworks().size(), std::size_t{kThreads * kPerThread + 1});
}

TEST_F(NetworkManagerTest, PauseUnsubscribesThenReportsInternetAndSubscribesAgain) {
    StartSubscribed();
    Pause(180, 1);
    EXPECT_EQ(m_clock.Requests(), (std::vector<DWORD>{INFINITE, 180000}));
    EXPECT_TRUE(m_log.Contains("Network thread is signalled to pause"));
    EXPECT_TRUE(m_log.Contains("Going to wait for 180000 milliseocnds pause:1"));
    // No polling is needed here, because the monitor unsubscribes before it asks for the timed
    // wait that Pause waited for.
    EXPECT_EQ(m_list.NetworkEventsPoint().Unadvised(), 1);
    EXPECT_EQ(m_list.NetworkEventsPoint().Subscribed(), 0u);  // nothing is heard while paused
    // The signal must have been used up by the wake-up; still set, it would end the timed wait at
    // once.
    EXPECT_EQ(WaitForSingleObject(m_monitor.SignalEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(m_listener.Calls().empty());

    m_clock.Elapse();  // the 180 seconds have passed
    ASSERT_TRUE(m_listener.WaitForCalls(1));
    EXPECT_EQ(m_listener.Calls(), std::vector<std::uint32_t>{0x40});
    ASSERT_TRUE(m_list.NetworkEventsPoint().WaitFor(2, 1));
    EXPECT_TRUE(m_log.Contains("timeout is signalled.so reactivating the thread "));
    ASSERT_TRUE(m_clock.WaitForRequests(3));
    EXPECT_EQ(m_clock.Requests().back(), INFINITE);

    // Subscribed again: notifications flow.
    m_list.FireNetworkConnectivityChanged(Network(1), NLM_CONNECTIVITY_IPV4_SUBNET);
    // The 0x40 reported at the end of the pause is not entered in the sink's table, so the 0x10 of
    // network 1 is not replaced by it.
    EXPECT_EQ(m_listener.Calls(), (std::vector<std::uint32_t>{0x40, 0x10}));
}

TEST_F(NetworkManagerTest, SignalWhilePausedStartsThePeriodAgain) {
    StartSubscribed();
    Pause(180, 1);
    // The second signal drops what is left of the 180 seconds and asks for a full 30, without
    // subscribing in between. A single Elapse then gives a single report.
    Pause(30, 2);
    EXPECT_EQ(m_clock.Requests(), (std::vector<DWORD>{INFINITE, 180000, 30000}));
    EXPECT_EQ(m_log.Count("Network thread is signalled to pause"), 2);
    EXPECT_EQ(m_list.NetworkEventsPoint().Advised(), 1);  // no subscription in between
    EXPECT_TRUE(m_listener.Calls().empty());
    m_clock.Elapse();
    ASSERT_TRUE(m_listener.WaitForCalls(1));
    EXPECT_EQ(m_listener.Calls(), std::vector<std::uint32_t>{0x40});
}

TEST_F(NetworkManagerTest, PauseOfZeroWaitsForTheNextSignal) {
    StartSubscribed();
    // A period of 0 becomes an infinite wait, not one that ends at once, so this pause has no end
    // of its own.
    Pause(0, 1);
    EXPECT_EQ(m_clock.Requests().back(), INFINITE);
    EXPECT_TRUE(m_log.WaitFor("Going to wait for 0 milliseocnds pause:1"));
    Pause(180, 2);
    EXPECT_EQ(m_clock.Requests().back(), 180000u);
}

TEST_F(NetworkManagerTest, StopWhilePausedEndsWithoutReactivation) {
    StartSubscribed();
    Pause(180, 1);
    m_monitor.Stop();
    EXPECT_TRUE(m_log.Contains("stop triggered . so ending"));
    // The absence of a line proves something only because Stop has joined the thread, after which
    // the monitor writes no more.
    EXPECT_FALSE(m_log.Contains("timeout is signalled"));
    EXPECT_TRUE(m_listener.Calls().empty());
    EXPECT_EQ(m_list.NetworkEventsPoint().Advised(), 1);
    EXPECT_EQ(m_list.NetworkEventsPoint().Subscribed(), 0u);
}

TEST_F(NetworkManagerTest, StopWhileSubscribedUnsubscribes) {
    StartSubscribed();
    m_monitor.Stop();
    EXPECT_TRUE(m_log.Contains("stop triggered . so ending"));
    EXPECT_EQ(m_list.NetworkEventsPoint().Unadvised(), 1);
    EXPECT_EQ(m_list.NetworkEventsPoint().Subscribed(), 0u);

    // Started again, it subscribes again with a table built anew.
    StartSubscribed(1);
    EXPECT_EQ(m_list.GetNetworksCalls(), 2);
}

TEST_F(NetworkManagerTest, WithoutListenerNotificationsAreOnlyLogged) {
    m_monitor.SetListener(nullptr);
    StartSubscribed();
    m_list.FireNetworkConnectivityChanged(Network(1), static_cast<NLM_CONNECTIVITY>(0x40));
    // Called directly, without passing through the sink, so it must cope with a missing listener
    // and adds nothing to the table, which keeps its one entry.
    m_monitor.onRefresh(0x40);
    EXPECT_TRUE(m_listener.Calls().empty());
    EXPECT_TRUE(m_log.Contains("connectivity changed(hex) : 40"));
    ASSERT_NE(Sink(), nullptr);
    EXPECT_EQ(Sink()->ActiveNetworks().size(), 1u);
    m_monitor.SetListener(&m_listener);
    m_monitor.onRefresh(0x41);
    EXPECT_EQ(m_listener.Calls(), std::vector<std::uint32_t>{0x41});
}

// Starting succeeds in each case, since the failure comes later on the monitor's thread and shows
// only in the log.
TEST_F(NetworkManagerTest, FailuresEndTheThread) {
    struct Case { int failure; const char* line; };
    const Case cases[] = {
        {0, "TvNetworkManager::Run:Uanble to create CLSID_NetworkListManager object"},
        {1, "TvNetworkManager::Run:Uanble to query IID_IConnectionPointContainer object"},
        {2, "TvNetworkManager::Run:Uanble to find IID_IConnectionPointContainer object"},
        {3, "TvNetworkManager::Run:Advise TvNetworkSink failed"},
    };
    for (const Case& c : cases) {
        // A new list for each case keeps a removed container or refused subscription from
        // affecting the next one. The creation result belongs to the platform, so it is set back
        // separately.
        fakes::FakeNetworkList& list = m_platform.UseFakeNetworkList();
        m_platform.createAnswer = S_OK;
        switch (c.failure) {
        case 0: m_platform.createAnswer = REGDB_E_CLASSNOTREG; break;
        case 1: list.RemoveContainer(); break;
        case 2: list.RemoveConnectionPoints(); break;
        case 3: list.NetworkEventsPoint().SetAdviseResult(CONNECT_E_ADVISELIMIT); break;
        }
        ASSERT_TRUE(qeltest::StartRunning(m_monitor));
        ResetEvent(m_monitor.SignalEvent());
        m_clock.OpenGate();
        ASSERT_TRUE(m_log.WaitFor(c.line)) << c.line;
        m_monitor.Stop();  // joins the ended thread
        EXPECT_EQ(list.NetworkEventsPoint().Subscribed(), 0u) << c.line;
        // One log serves all the cases, so this also covers the earlier ones: none of them reached
        // the wait.
        EXPECT_FALSE(m_log.Contains("Going to wait for")) << c.line;
    }
    EXPECT_TRUE(m_listener.Calls().empty());
}

}  // namespace
