// The home-network worker against a stand-in product: when it connects (installed, ready, woken
// by the product's key), what it registers and asks for, how it ends, and its telemetry.
#include "HomeNetworkTestSupport.h"

#include "base/RegUtils.h"
#include "homenetwork/LumoWorker.h"
#include "service/src/storage/StorageTestSupport.h"
#include "support/LogCapture.h"
#include "support/StartRunning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

using namespace homenettest;

namespace {

constexpr const wchar_t* kProductKey = L"Software\\Torvan\\Lumohub";
// Holds the ready value. It lies below the product key, so creating it or changing it counts as a
// change under the key the worker waits on.
constexpr const wchar_t* kVolatileKey = L"Software\\Torvan\\Lumohub\\Volatile";

// Polls every 10 ms because the worker acts on its own thread and offers no signal to the tests.
// The condition is checked before the deadline, so it runs at least once, and one that is already
// true costs no wait. The steady clock keeps the limit independent of changes to the system time.
template <typename Condition>
bool WaitFor(Condition condition, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class LumoWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry outlives the process, so a run that was broken off could have left the
        // product installed; the tests need to start without it.
        RemoveProduct();
        worker.SetObjectFactoryForTest([this](void** object) {
            // Counted before a possible refusal, so created is the number of attempts, and 0
            // proves that the worker did not even try.
            ++created;
            if (FAILED(creation)) return creation;
            // The reference belongs to whoever receives the object. The worker has to release it,
            // which the tests check through refs returning to 1.
            lumo.AddRef();
            *object = static_cast<IDispatch*>(&lumo);
            return S_OK;
        });
        // The second wait is the pause between Bluetooth requests. At this length the request is
        // posted once per run, so tests can compare exact call sequences.
        worker.SetWaitsForTest(60000, 60000);
    }
    void TearDown() override {
        // Also reached when a failed ASSERT leaves a test early, so the thread is stopped before
        // the members it uses go away. Most tests have stopped the worker already, so a second
        // Stop must be harmless.
        worker.Stop();
        RemoveProduct();
    }
    static void RemoveProduct() { regutils::DeleteKeyTree(HKEY_LOCAL_MACHINE, L"Software\\Torvan", L"Lumohub"); }
    static void Install(bool ready) {
        ASSERT_TRUE(regutils::WriteString(kProductKey, L"Install Dir", L"C:\\Program Files\\Lumo"));
        // Without ready the value is not written at all, neither as 0 nor reset; a 1 left by an
        // earlier step of the same test stays.
        if (ready) {
            ASSERT_TRUE(regutils::WriteDword(kVolatileKey, L"Lumo Ready", 1));
        }
    }
    int Count(const std::string& line) const {
        const std::string text = log.Text();
        int n = 0;
        // Continues one character after each hit, so it counts all occurrences in the log since it
        // was last cleared.
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    // Counts every recorded call, not just posts: a normal start makes four, the registration and
    // three requests. The fake keeps its calls across restarts, so a test with several runs must
    // add what was there before.
    bool Posted(int count) {
        return WaitFor([&] { return lumo.Calls().size() >= static_cast<std::size_t>(count); });
    }

    qeltest::LogCapture log;
    storagetest::TempFolder folder{L"lumo"};
    storagetest::ActiveConfig config{folder.Path()};
    FakeLumo lumo;
    RecordingListener listener;
    HRESULT creation = S_OK;
    std::atomic<int> created{0};
    // Last member, so it is destroyed first, while the listener, the fake and the counters used by
    // its factory still exist.
    LumoWorker worker{&listener};
};

}  // namespace

TEST_F(LumoWorkerTest, WithoutAnInstallFolderTheWorkerEndsAtOnce) {
    // The null case leaves the value unwritten and the other writes an empty one; both must count
    // as not installed.
    for (const wchar_t* folderValue : {static_cast<const wchar_t*>(nullptr), L""}) {
        if (folderValue) {
            ASSERT_TRUE(regutils::WriteString(kProductKey, L"Install Dir", folderValue));
        }
        // Ready is set so that the missing folder is the one reason left for the worker to end.
        ASSERT_TRUE(regutils::WriteDword(kVolatileKey, L"Lumo Ready", 1));
        EXPECT_FALSE(LumoWorker::IsLumoInstalled());
        log.Clear();
        ASSERT_TRUE(qeltest::StartRunning(worker));
        EXPECT_TRUE(WaitFor([&] { return log.Contains("LumoWorker:Lumo is not installed .So ending"); }));
        EXPECT_TRUE(log.Contains("Lumo install dir  is not found"));
        worker.Stop();
        EXPECT_EQ(created, 0);
    }
    // The ready value is still 1 from the loop; writing the folder is what changes the answer.
    Install(false);
    EXPECT_TRUE(LumoWorker::IsLumoInstalled());
}

TEST_F(LumoWorkerTest, AReadyProductIsRegisteredAskedAndReleasedOnStop) {
    Install(true);
    ASSERT_TRUE(qeltest::StartRunning(worker));
    ASSERT_TRUE(Posted(4));
    EXPECT_EQ(lumo.Methods(), (std::vector<std::wstring>{L"registerForLumoEvents", L"postLumoEvent 143",
                                                         L"postLumoEvent 145", L"postLumoEvent 139"}));
    const auto calls = lumo.Calls();
    // The sink comes first, then the event ids as an array of plain integers. These are the same
    // seven types the event handler's tests send.
    EXPECT_EQ(calls[0].arguments, (std::vector<std::wstring>{L"dispatch", L"i4[105,137,140,142,116,144,146]"}));
    EXPECT_EQ(calls[1].arguments, (std::vector<std::wstring>{L"i4:143", L"[]", L"i4:0"}));
    // Nodes seen in the last 30 hours.
    const std::wstring since = calls[2].arguments[1];
    ASSERT_EQ(since.rfind(L"[ui4:", 0), 0u) << since;
    // The text looks like "[ui4:1700000000]". Skipping five characters leaves the number and the
    // closing bracket, where stoll stops.
    const long long asked = std::stoll(since.substr(5));
    // 30 hours are 30 * 3600 = 108000 seconds. The worker computed its value a little earlier than
    // this line, hence the tolerance of 30 seconds.
    EXPECT_NEAR(static_cast<double>(asked), static_cast<double>(std::time(nullptr) - 108000), 30.0);

    // What the product reports reaches the listener while the worker runs.
    Array data{Text(L"10.0.0.7")};
    // Fire calls the sink directly on this thread, so the event has reached the listener when it
    // returns and no wait is needed.
    EXPECT_EQ(lumo.Fire(116, data.Get()), S_OK);
    ASSERT_EQ(listener.Events().size(), 1u);
    EXPECT_EQ(listener.Events()[0].first, 116);

    worker.Stop();
    EXPECT_EQ(lumo.Methods().back(), L"unregisterForLumoEvents");
    EXPECT_EQ(lumo.refs, 1u) << "every reference the worker took is given back";
    EXPECT_TRUE(log.Contains("LumoWorker::Run:finished"));
    EXPECT_TRUE(config.Telemetry().Packets().empty()) << "a session without events is not posted";
}

// A failed HRESULT for request 145 leads to 141, while a successful call with a non-zero result
// does not. In both cases the Bluetooth request 139 still follows.
TEST_F(LumoWorkerTest, TheFallBackRequestFollowsOnlyAFailedCallForRecentNodes) {
    struct Case {
        const char* name;
        std::pair<HRESULT, std::uint32_t> answer;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {"call failed", {E_FAIL, 0}, {L"postLumoEvent 145", L"postLumoEvent 141", L"postLumoEvent 139"}},
        {"non-zero answer", {S_OK, 5}, {L"postLumoEvent 145", L"postLumoEvent 139"}},
    };
    Install(true);
    for (const auto& c : cases) {
        lumo.answers[L"postLumoEvent 145"] = c.answer;
        lumo.answers[L"postLumoEvent 141"] = {E_FAIL, 0};  // logged, and the worker goes on
        const std::size_t before = lumo.Calls().size();
        ASSERT_TRUE(qeltest::StartRunning(worker));
        // The 2 stands for the registration and request 143, which open every run. The first case
        // waits for 0 + 2 + 3 = 5 calls; with the unregister that makes 6, so the second waits for
        // 6 + 2 + 2 = 10.
        ASSERT_TRUE(Posted(static_cast<int>(before + 2 + c.expected.size()))) << c.name;
        worker.Stop();
        auto methods = lumo.Methods();
        // Cuts off the earlier runs and the two opening calls, and the next step removes the
        // closing unregister, leaving just the requests under test. An unwanted 141 would remain
        // and fail the comparison.
        methods.erase(methods.begin(), methods.begin() + static_cast<long>(before) + 2);
        methods.pop_back();  // unregister
        EXPECT_EQ(methods, c.expected) << c.name;
    }
}

TEST_F(LumoWorkerTest, TheBluetoothRequestRepeatsUntilStopped) {
    Install(true);
    // A short pause between Bluetooth requests, so three of them fit well within the ten seconds
    // of WaitFor.
    worker.SetWaitsForTest(60000, 30);
    ASSERT_TRUE(qeltest::StartRunning(worker));
    EXPECT_TRUE(WaitFor([&] {
        int bluetooth = 0;
        for (const auto& m : lumo.Methods()) bluetooth += m == L"postLumoEvent 139";
        return bluetooth >= 3;
    }));
    worker.Stop();
    // The unregister must be the final call: a later request would mean the loop was still running
    // while the worker shut down.
    EXPECT_EQ(lumo.Methods().back(), L"unregisterForLumoEvents");
}

TEST_F(LumoWorkerTest, AProductNotYetReadyIsAwaitedUntilItsKeyChangesOrTheStop) {
    Install(false);
    ASSERT_TRUE(qeltest::StartRunning(worker));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("waitTillLumoReady : going to wait for sometime"); }));
    // There is no event to wait for when nothing should happen, so the worker gets some time in
    // which a premature creation would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(created, 0);
    // Any change under the key makes the worker read the ready value again, and wait again.
    ASSERT_TRUE(regutils::WriteString(kProductKey, L"Version", L"1.0"));
    ASSERT_TRUE(WaitFor([&] { return Count("waitTillLumoReady : going to wait for sometime") >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One line from the start and one from the change. A wait that was not armed again properly
    // would return at once and push the count higher during the pause.
    EXPECT_EQ(Count("waitTillLumoReady : going to wait for sometime"), 2) << "one round per change, no spin";
    EXPECT_EQ(created, 0);
    ASSERT_TRUE(regutils::WriteDword(kVolatileKey, L"Lumo Ready", 1));
    EXPECT_TRUE(Posted(4)) << "a change under the product's key wakes the wait";
    EXPECT_TRUE(log.Contains("waitTillLumoReady : TVTHREAD_EVENT_SIGNAL is signalled"));
    worker.Stop();

    // Stopped while waiting: no COM at all.
    ASSERT_TRUE(regutils::WriteDword(kVolatileKey, L"Lumo Ready", 0));
    // Both the log and the counter still hold the first run; without clearing them the next wait
    // would succeed on an old line and the check on created would fail.
    log.Clear();
    created = 0;
    ASSERT_TRUE(qeltest::StartRunning(worker));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("waitTillLumoReady : going to wait for sometime"); }));
    worker.Stop();
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(log.Contains("waitTillLumoReady : stop triggered"));
    EXPECT_TRUE(log.Contains("LumoWorker:stop is triggered .So ending"));
}

TEST_F(LumoWorkerTest, ARefusedObjectOrRegistrationEndsTheWorkerWithOneTelemetryError) {
    struct Case {
        const char* name;
        HRESULT creation;
        std::pair<HRESULT, std::uint32_t> registration;
        std::wstring event;
    };
    const Case cases[] = {
        {"creation refused", E_ACCESSDENIED, {S_OK, 0}, L"LumoWorker:ShimCoreImp initialize failed.So Stopping"},
        {"registration failed", S_OK, {E_FAIL, 9}, L"LumoWorker:ShimCoreImp unable to register for events.retvalue=0."},
    };
    Install(true);
    std::size_t seen = 0;
    for (const auto& c : cases) {
        creation = c.creation;
        lumo.answers[L"registerForLumoEvents"] = c.registration;
        ASSERT_TRUE(qeltest::StartRunning(worker));
        // Waits before Stop is called, so the packet must come from the worker ending by itself.
        // Packets add up over the cases, which is why the count is compared with seen.
        ASSERT_TRUE(WaitFor([&] { return config.Telemetry().Packets().size() > seen; })) << c.name;
        worker.Stop();
        const auto packets = config.Telemetry().Packets();
        ASSERT_EQ(packets.size(), seen + 1) << c.name;
        ASSERT_EQ(packets.back().events.size(), 1u) << c.name;
        EXPECT_EQ(packets.back().events[0].type, L"error") << c.name;
        EXPECT_EQ(packets.back().events[0].name, c.event) << c.name;
        EXPECT_EQ(packets.back().origin.component, L"Lumo") << c.name;
        EXPECT_EQ(packets.back().origin.module, L"daemon") << c.name;
        EXPECT_EQ(packets.back().origin.location, L"LumoWorker::Run") << c.name;
        seen = packets.size();
    }
    // One call over both cases: a refused creation reaches no method, and after a failed
    // registration the worker neither posts requests nor unregisters.
    EXPECT_EQ(lumo.Methods(), (std::vector<std::wstring>{L"registerForLumoEvents"}));
    // The object obtained in the second case must be released on the failure path too.
    EXPECT_EQ(lumo.refs, 1u);
}

TEST_F(LumoWorkerTest, WithoutTheProductsServerTheSecureCreationFailsAndTheWorkerEnds) {
    Install(true);
    // A worker of its own, because the fixture's one had its creation replaced in SetUp. It is
    // given no factory and no shortened waits.
    LumoWorker real(&listener);  // the production creation: no class is registered for the product here
    ASSERT_TRUE(qeltest::StartRunning(real));
    ASSERT_TRUE(WaitFor([&] { return !config.Telemetry().Packets().empty(); }));
    real.Stop();
    const auto packets = config.Telemetry().Packets();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].events.size(), 1u);
    EXPECT_EQ(packets[0].events[0].name, L"LumoWorker:ShimCoreImp initialize failed.So Stopping");
    // This line marks a regular end, as in the test of a ready product; a worker that gives up at
    // creation must not log it.
    EXPECT_FALSE(log.Contains("LumoWorker::Run:finished"));
}
