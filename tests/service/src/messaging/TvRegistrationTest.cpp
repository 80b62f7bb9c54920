// Application registrations: what a registration text must hold, the stored rows, and the time-out
// task's due time and results against a real pp.db, also when it refuses the delete.
#include "messaging/TvQELRegistrationRequest.h"
#include "messaging/TvQELRegistrationStore.h"
#include "messaging/TvRegistrationTimeOutTask.h"

#include "base/ITvMsgService.h"
#include "scheduler/TvTaskScheduler.h"
#include "service/src/scheduler/SchedulerTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::TempFolder;

namespace {

// Every text is loaded into a fresh request, so a field left over from one case cannot help the
// next one pass. The tables below separate two outcomes for a bad time-out: a negative one refuses
// the whole text, while one that is no 32-bit integer lets the text load without a time-out.
TEST(RegistrationRequest, WhatALoadAccepts) {
    // The lengths sit on both sides of the limits: 64 characters pass for appid and 65 do not, 50
    // pass for eventid and 51 do not. Each overlong value is paired with short ones, so nothing
    // else can explain the refusal.
    const std::wstring a64(64, L'a'), a65(65, L'a'), e50(50, L'e'), e51(51, L'e');
    struct Case {
        std::wstring json;
        bool ok;
    };
    // appid, eventid and libpath must all be there. An appid given as a number is refused, and so
    // is one that is blank once trimmed. The time-out may be a number or text, and a negative one
    // is refused in both forms.
    const Case cases[] = {
        {LR"({"appid": " app ", "eventid": "scan", "libpath": "C:\\x.dll"})", true},
        {L"{\"appid\": \"" + a64 + L"\", \"eventid\": \"" + e50 + L"\", \"libpath\": \"p\"}", true},
        {L"{\"appid\": \"" + a65 + L"\", \"eventid\": \"e\", \"libpath\": \"p\"}", false},
        {L"{\"appid\": \"a\", \"eventid\": \"" + e51 + L"\", \"libpath\": \"p\"}", false},
        {LR"({"appid": "a", "eventid": "e"})", false},
        {LR"({"appid": 5, "eventid": "e", "libpath": "p"})", false},
        {LR"({"appid": "  ", "eventid": "e", "libpath": "p"})", false},
        {LR"({"appid": "a", "eventid": "e", "libpath": "p", "timeout": "30"})", true},
        {LR"({"appid": "a", "eventid": "e", "libpath": "p", "timeout": -1})", false},
        {LR"({"appid": "a", "eventid": "e", "libpath": "p", "timeout": "-5"})", false},
        {LR"({"appid": "a", "eventid": "e", "libpath": "p", "timeout": 1e12})", true},  // no time-out
        {L"not json", false},
        {L"[]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CTvQELRegistrationRequest().Load(c.json), c.ok) << c.json;

    // A number is the integer it writes, or no time-out when it writes none in range.
    const std::pair<const wchar_t*, std::int32_t> timeouts[] = {
        {L"30", 30}, {L"30.0", 30}, {L"1e3", 1000}, {L"2147483647", INT32_MAX}, {L"4000000000", 0},
        {L"30.5", 0}, {L"1e12", 0},  {L"-2147483649", 0},
    };
    // The number goes into the JSON unquoted, so its spelling is what gets parsed: 1e3 gives 1000,
    // while 30.5 is no integer and gives 0. -2147483649 is one below the 32-bit range and
    // therefore also ends as 0, although -1, which is in range, makes the load fail.
    for (const auto& [number, expected] : timeouts) {
        CTvQELRegistrationRequest request;
        EXPECT_TRUE(request.Load(std::wstring(LR"({"appid": "a", "eventid": "e", "libpath": "p", "timeout": )") +
                                 number + L"}"))
            << number;
        EXPECT_EQ(request.timeout, expected) << number;
    }

    CTvQELRegistrationRequest request;
    ASSERT_TRUE(request.Load(LR"({"appid": " app ", "eventid": "scan", "libpath": "p", "timeout": 30,)"
                             LR"( "channels": "APN", "channeldata": "d", "methodname": " Go "})"));
    EXPECT_EQ(request.appid, L"app");
    EXPECT_EQ(request.methodname, L"Go");
    EXPECT_EQ(request.channels, L"APN");
    EXPECT_EQ(request.timeout, 30);
}

// The folder must be declared before the configuration, because members are initialised in that
// order and the configuration is built from the folder's path. Destruction runs the other way, so
// the configuration goes before the folder.
class RegistrationStoreTest : public ::testing::Test {
protected:
    TempFolder m_folder{L"reg"};
    ActiveConfig m_config{m_folder.Path()};

    // The library path is derived from the application, so "a" gives C:\lib\a.dll and a callback
    // can be traced to its registration. The method name is left unset to let the store fill in
    // its default.
    static CTvQELRegistrationRequest Request(const std::wstring& app, const std::wstring& event, int timeout = 0) {
        CTvQELRegistrationRequest request;
        request.appid = app;
        request.eventid = event;
        request.libpath = L"C:\\lib\\" + app + L".dll";
        request.timeout = timeout;
        return request;
    }
    // A row as an earlier process would have stored it.
    static void Insert(const std::wstring& app, const std::wstring& timeout, std::int64_t registered) {
        // Writing the row directly allows a registration time in the past, which Store offers no
        // argument for. The INSERT names no columns, so the values must follow the table's column
        // order. A failed ASSERT leaves only this helper, and the calling test runs on.
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_appregistration"), false, true, L"", false, true));
        ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_appregistration VALUES(?,?,?,?,?,?)",
                                    {app, L"scan", L"p", L"QELEventCallback", timeout, std::to_wstring(registered)}));
    }
    static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
};

TEST_F(RegistrationStoreTest, RowsAreStoredOnceWithTheDefaultMethod) {
    ASSERT_TRUE(CTvQELRegistrationStore::Store(Request(L"a", L"scan")));
    ASSERT_TRUE(CTvQELRegistrationStore::Store(Request(L"a", L"scan")));
    ASSERT_TRUE(CTvQELRegistrationStore::Store(Request(L"a", L"update", 30)));
    CTvQELRegistrationRequest named = Request(L"b", L"scan");
    named.methodname = L"OnScan";
    ASSERT_TRUE(CTvQELRegistrationStore::Store(named));

    using Callbacks = std::vector<std::pair<std::wstring, std::wstring>>;
    // Application "a" appears once although it was stored twice for this event: the repeat reports
    // success but adds no row. Its registration for "update" is a separate row and does not show
    // here.
    EXPECT_EQ(CTvQELRegistrationStore::GetCallbacksForEvent(L"scan"),
              (Callbacks{{L"C:\\lib\\a.dll", L"QELEventCallback"}, {L"C:\\lib\\b.dll", L"OnScan"}}));
    EXPECT_TRUE(CTvQELRegistrationStore::GetCallbacksForEvent(L"SCAN").empty());
    EXPECT_EQ(CTvQELRegistrationStore::GetAppIds(), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(CTvQELRegistrationStore::GetTimedRegistrationCount(), 1);

    // Deleting goes by application and takes both rows of "a", the one for "scan" and the one for
    // "update". The second call finds nothing to delete and returns false.
    EXPECT_TRUE(CTvQELRegistrationStore::DeleteApp(L"a"));
    EXPECT_FALSE(CTvQELRegistrationStore::DeleteApp(L"a"));
    EXPECT_EQ(CTvQELRegistrationStore::GetAppIds(), (std::vector<std::wstring>{L"b"}));
}

// Lives on the test's stack, so AddRef and Release keep no count and never delete it. Refresh is
// the one call that leaves a trace.
class CountingMsgService : public ITvMsgService {
public:
    std::int32_t AddRef() override { return 1; }
    std::int32_t Release() override { return 1; }
    bool Start() override { return true; }
    void Stop() override {}
    void SetEnabled(int) override {}
    void Restart() override {}
    void Refresh() override { ++refreshes; }
    int refreshes = 0;
};

TEST_F(RegistrationStoreTest, TimeOutTaskDueTimeAndResults) {
    CTvRegistrationTimeOutTask task;
    EXPECT_EQ(task.GetFrequency(), -1);

    Insert(L"later", L"100", Now());
    Insert(L"sooner", L"40", Now());
    Insert(L"untimed", L"0", Now() - 100000);
    // The shortest remaining time wins: 40 s for "sooner" against 100 s for "later". The range
    // down to 38 allows for seconds passing between the insert and this call. "untimed" is by far
    // the oldest row and would be due first if a time-out of 0 counted.
    const std::int64_t due = task.GetFrequency();
    EXPECT_GE(due, 38);
    EXPECT_LE(due, 40);
    EXPECT_EQ(task.AppId(), L"sooner");

    // Not yet run out: nothing is removed, and the scheduler only records the run.
    EXPECT_EQ(task.Execute(), 2);
}

TEST_F(RegistrationStoreTest, TimeOutTaskRemovesOnlyWhatRanOut) {
    CountingMsgService service;
    m_config.Config().m_pMessageService = &service;
    std::int64_t now = Now();
    // The task reads the time through a reference to the local variable, so changing it moves the
    // task's clock without any waiting.
    CTvRegistrationTimeOutTask task([&now] { return now; });

    Insert(L"app", L"30", now - 40);  // ran out 10 s ago
    Insert(L"app", L"0", now - 40);   // never runs out
    Insert(L"other", L"500", now);
    // The row is 10 s overdue (30 - 40), yet the result is 0 and not -10, since -1 is what a task
    // without timed registrations reports.
    EXPECT_EQ(task.GetFrequency(), 0);
    EXPECT_EQ(task.AppId(), L"app");
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    EXPECT_EQ(service.refreshes, 1);
    // Only the timed row of "app" was removed; its row without a time-out keeps the application
    // listed.
    EXPECT_EQ(CTvQELRegistrationStore::GetAppIds(), (std::vector<std::wstring>{L"app", L"other"}));

    // "other" has now reached its 500 s exactly, and that already counts as run out. With it goes
    // the last timed registration, so the task asks to be removed, even though the untimed row of
    // "app" remains.
    now += 500;
    EXPECT_EQ(task.GetFrequency(), 0);
    EXPECT_EQ(task.AppId(), L"other");
    EXPECT_EQ(task.Execute(), kTaskRemove);
    EXPECT_EQ(CTvQELRegistrationStore::GetTimedRegistrationCount(), 0);
    // The service is destroyed at the end of this test, before the fixture's configuration, which
    // must not keep pointing at it.
    m_config.Config().m_pMessageService = nullptr;
}

// A store that keeps refusing to delete what ran out must not make the scheduler run the task on
// every pass: the run counts as failed and waits the failure delay.
TEST_F(RegistrationStoreTest, TimeOutTaskWhoseDeleteIsRefusedIsDelayed) {
    // The scheduler and the task share this clock, so both judge the same moment and the delay can
    // be compared exactly.
    schedtest::ManualClock clock(Now());
    m_config.Config().m_taskRetryDelay = 300;
    CTvTaskScheduler scheduler(TvSchedulerServices{nullptr, nullptr, &clock, nullptr});
    auto* task = new CTvRegistrationTimeOutTask([&clock] { return clock.Now(); });
    scheduler.AddTask(kTaskTypeRegistrationTimeout, task);
    Insert(L"app", L"30", Now() - 40);
    {
        // The trigger is part of the database itself and outlives this connection, which the block
        // closes before the scheduler runs the task.
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_appregistration"), false, true, L"", false, true));
        ASSERT_TRUE(db.Execute(L"CREATE TRIGGER refuse BEFORE DELETE ON tb_appregistration "
                               L"BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // Asks the scheduler for its next task and the delay until then, without running it. Each task
    // handed out is given back with ReleaseTask.
    const auto pass = [&] {
        CTvScheduledTask* next = nullptr;
        const std::int64_t delay = scheduler.GetNextTaskToExecute(next);
        EXPECT_EQ(next, task);
        scheduler.ReleaseTask(next);
        return delay;
    };
    EXPECT_EQ(pass(), 0);
    scheduler.ExecuteTask(task);
    // The registration is still overdue, so its own due time would give 0 again; the 300 is the
    // configured retry delay set above.
    EXPECT_EQ(pass(), 300);
    EXPECT_EQ(CTvQELRegistrationStore::GetTimedRegistrationCount(), 1);

    // Once the store takes the delete again, the next run removes the registration and the task.
    {
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_appregistration"), false, true, L"", false, true));
        ASSERT_TRUE(db.Execute(L"DROP TRIGGER refuse"));
    }
    // Called directly, so the 300 s need not pass first. The only timed registration goes, the
    // task reports that it can be removed, and the scheduler drops it.
    scheduler.ExecuteTask(task);
    EXPECT_FALSE(scheduler.HasTask(kTaskTypeRegistrationTimeout));
}

}  // namespace
