// The collector over the real provider table, the device-data cache's caching rules and the
// one-shot worker.
#include "FT/BasicPolicy.h"
#include "FT/FTCache.h"
#include "FT/FTWorker.h"
#include "FT/ObjectFactory.h"
#include "support/LogCapture.h"
#include "support/StartRunning.h"

#include <gtest/gtest.h>

#include <atomic>


namespace DAClient {
namespace {

// Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The factory keeps one collector for the whole process together with its first policy. Releasing
// it after each test lets the next one start with its own names.
class Collector : public testing::Test {
protected:
    ~Collector() override { CObjectFactory::Instance().ReleaseDataCollector(); }

    // The names take effect only if the factory holds no collector yet; otherwise the existing one
    // comes back with its old policy.
    TSafePtr<IDataCollector> Take(NameList names) {
        TSafePtr<IDataCollector> collector;
        EXPECT_EQ(CObjectFactory::Instance().GetDataCollector(collector, TSafePtr<IPolicy>(new CBasicPolicy(names))), 0u);
        return collector;
    }
};

TEST_F(Collector, OnlyPackageIdFromTheProductProviderTheRestFail) {
    qeltest::LogCapture log;
    auto collector = Take({L"package_id"});
    ItemList out;
    // The callback answers whether to abort, so false lets every provider run. The result is 1
    // although package_id was delivered, because other providers failed.
    EXPECT_EQ(collector->CollectData(out, [] { return false; }), 1u);
    EXPECT_EQ(out, (ItemList{{L"package_id", L"NA"}}));
    EXPECT_TRUE(log.Contains("Failed data collection for provider: _providerSystemPowerCapabilitiesInfo"));
    EXPECT_TRUE(log.Contains("Finished data collection for provider: _providerQELInfo, time taken=0"));
}

TEST_F(Collector, KeepsTheFirstPolicyUntilReleased) {
    auto first = Take({L"package_id"});
    auto second = Take({L"battery_status", L"battery_level"});
    EXPECT_EQ(first.Get(), second.Get());
    ItemMap items;
    second->CollectDataToMap(items, [] { return false; });
    EXPECT_EQ(items.count(L"battery_status"), 0u);

    // The variables first and second still refer to the old collector; only a new request to the
    // factory gets the new policy.
    CObjectFactory::Instance().ReleaseDataCollector();
    auto third = Take({L"battery_status", L"battery_level"});
    items.clear();
    third->CollectDataToMap(items, [] { return false; });
    EXPECT_EQ(items.count(L"battery_status"), 1u);
}

TEST_F(Collector, AbortBeforeTheFirstProviderAndAfterTheRun) {
    qeltest::LogCapture log;
    auto collector = Take({L"package_id"});
    ItemList out;
    // An abort ahead of the first provider returns 0 with nothing collected, so the result alone
    // does not show that data is there.
    EXPECT_EQ(collector->CollectData(out, [] { return true; }), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Count(log.Text(), "aborting data collection..."), 1u);

    // Not aborted while the providers run, aborted when the run is over: the map stays as it was.
    int providers = 0;
    out.clear();
    // The counter never falls below zero, so this never aborts and merely counts how often the
    // collector asks during a full run.
    collector->CollectData(out, [&providers] { return ++providers < 0; });
    int asked = 0;
    ItemMap items{{L"kept", L"1"}};
    // Answers false as often as the counting run was asked and true on the next question. If that
    // run asked 9 times, the tenth question aborts; CollectDataToMap asks it after the providers
    // and before it touches the map.
    const std::uint32_t status = collector->CollectDataToMap(items, [&] { return ++asked > providers; });
    EXPECT_EQ(asked, providers + 1);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(items, (ItemMap{{L"kept", L"1"}}));
}

TEST(FTCache, AnswersFromTheCacheAndRecollectsOnlyWhatIsMissing) {
    qeltest::LogCapture log;
    FTCache cache;
    std::map<std::wstring, std::wstring> items{{L"before", L"x"}};
    // An empty request fails and leaves the caller's map alone.
    EXPECT_FALSE(cache.Get({}, items));
    EXPECT_EQ(items.size(), 1u);

    items.clear();
    ASSERT_TRUE(cache.Get({L"hw_id", L"sw_id"}, items));
    const std::wstring hardwareId = items.at(L"hw_id");
    items.clear();
    ASSERT_TRUE(cache.Get({L"hw_id", L"sw_id"}, items));
    EXPECT_EQ(items.at(L"hw_id"), hardwareId);
    // The reset line marks one collection. Two calls and a single line mean that the second was
    // answered from the cache.
    EXPECT_EQ(Count(log.Text(), "resetting wmi collection flag"), 1u);

    // A name nobody serves is collected again at every call.
    items.clear();
    EXPECT_FALSE(cache.Get({L"no_such_item"}, items));
    EXPECT_FALSE(cache.Get({L"no_such_item"}, items));
    // One collection from above plus one for each of the two failed calls.
    EXPECT_EQ(Count(log.Text(), "resetting wmi collection flag"), 3u);
    EXPECT_EQ(Count(log.Text(), "Unable to collect [no_such_item]"), 2u);
}

TEST(FTCache, WmiStateIsAnsweredNotCached) {
    qeltest::LogCapture log;
    FTCache cache;
    std::map<std::wstring, std::wstring> items;
    // Get succeeds and fills in the value, yet the log still reports the name as not collected. As
    // it is not cached, the next call collects again, which gives two reset lines.
    ASSERT_TRUE(cache.Get({L"is_wmi_ok"}, items));
    EXPECT_TRUE(items.at(L"is_wmi_ok") == L"0" || items.at(L"is_wmi_ok") == L"1");
    EXPECT_TRUE(log.Contains("Could not collect all enrollment params from FT"));
    EXPECT_TRUE(log.Contains("Unable to collect [is_wmi_ok]"));
    items.clear();
    cache.Get({L"is_wmi_ok"}, items);
    EXPECT_EQ(Count(log.Text(), "resetting wmi collection flag"), 2u);
}

// Takes the items, after refusing them `refusals` times (a store that met a lock).
class Sink final : public Torvan::TVQEL::IFtNotification {
public:
    bool OnDeviceDataCollected(const std::map<std::wstring, std::wstring>& items) override {
        ++calls;
        if (refusals > 0) {
            --refusals;
            return false;
        }
        // The data is stored before the event is set, so a test that has waited for the event
        // reads a finished map.
        received = items;
        SetEvent(done);
        return true;
    }
    // The placeholder shows that the map was really replaced, even if the worker delivers an empty
    // one.
    std::map<std::wstring, std::wstring> received{{L"unset", L""}};
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> refusals{0};
    std::atomic<int> calls{0};
};

TEST(FTWorker, CollectsOnceAndNotifiesTheSink) {
    qeltest::LogCapture log;
    Sink sink;
    {
        // The inner block destroys the worker before the sink's data and the log are checked.
        FTWorker worker(&sink);
        ASSERT_TRUE(qeltest::StartRunning(worker));
        ASSERT_EQ(WaitForSingleObject(sink.done, 60000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(sink.received.count(L"unset"), 0u);
    // Accepts any subset of the four names, since not every machine can supply all of them.
    for (const auto& [name, value] : sink.received)
        EXPECT_TRUE(name == L"oem_manufacturer" || name == L"oem_model" || name == L"pc_system_type" ||
                    name == L"mac_types");
    EXPECT_TRUE(log.Contains("FTWorker::Run:sending clalback to registered app"));
    EXPECT_TRUE(log.Contains("FTWorker::Run:FT worker is ending"));
    CloseHandle(sink.done);
}

// Device data the service could not store is handed over again until it is stored, and no more;
// a stop while the worker waits to try again ends it without another try.
TEST(FTWorker, RefusedDataIsHandedOverAgainUntilStored) {
    qeltest::LogCapture log;
    Sink sink;
    // Two refusals and one acceptance make three calls and two retry lines, with 50 ms between the
    // tries.
    sink.refusals = 2;
    {
        FTWorker worker(&sink, 50);
        ASSERT_TRUE(qeltest::StartRunning(worker));
        ASSERT_EQ(WaitForSingleObject(sink.done, 60000), WAIT_OBJECT_0);
        // The event is set inside the callback, before the worker has finished its run, so the log
        // is polled for up to 100 * 50 ms = 5 seconds.
        for (int i = 0; i < 100 && !log.Contains("FT worker is ending"); ++i) Sleep(50);
    }
    EXPECT_EQ(sink.calls, 3);
    EXPECT_EQ(Count(log.Text(), "device data not stored; trying again in 50 ms"), 2u);

    Sink refusing;
    refusing.refusals = 1000;
    {
        // The pause of 600000 ms is ten minutes, so the test gets through quickly only if Stop
        // interrupts the wait.
        FTWorker worker(&refusing, 600000);
        ASSERT_TRUE(qeltest::StartRunning(worker));
        // Waits up to a minute for the first refusal, so that Stop comes after a try has been
        // made.
        for (int i = 0; i < 1200 && refusing.calls == 0; ++i) Sleep(50);
        worker.Stop();
    }
    EXPECT_EQ(refusing.calls, 1);
    CloseHandle(sink.done);
    CloseHandle(refusing.done);
}

TEST(FTWorker, WithoutASinkItOnlySaysSo) {
    qeltest::LogCapture log;
    {
        FTWorker worker(nullptr);
        ASSERT_TRUE(qeltest::StartRunning(worker));
        // There is no sink to signal the end, so the log is the only sign; the loop gives up after
        // 600 * 100 ms, one minute.
        for (int i = 0; i < 600 && !log.Contains("FT worker is ending"); ++i) Sleep(100);
    }
    EXPECT_TRUE(log.Contains("FTWorker::Run:Callback is empty"));
    EXPECT_TRUE(log.Contains("FTWorker::Run:FT worker is ending"));
}

}  // namespace
}  // namespace DAClient
