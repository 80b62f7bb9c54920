// The staging, upload, upload-time and token stores of report.db: what a row holds, which rows
// each read sees, status changes in batches, refusal of ids that are not row ids, writes that
// keep all or nothing (also when any of their steps fails), and the limits that evict the oldest
// events.
#include "analytics/AsyncUploadStore.h"
#include "analytics/EventRows.h"
#include "analytics/EventStoreLimits.h"
#include "analytics/StagingStore.h"
#include "analytics/UploadStore.h"
#include "analytics/UploadTimeStore.h"
#include "storage/DbFaults.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// Runs the stores against a real report.db in the environment's folder and checks them both
// through their own reads and through direct SQL. Events go into tb_staging, StoreDrained moves
// them to tb_events while deleting the staged rows, and status changes, drops or the limits remove
// them there. Failures are provoked in two ways: triggers that abort a chosen statement, and
// DbFaults, which counts the database steps of a good run and then fails them one at a time.
// Triggers and direct inserts need the tables, so those tests first call a store that creates the
// file.
class AnalyticsStoresTest : public ::testing::Test {
protected:
    AnalyticsEnv env;

    // Stores events numbered from 0 in their message and returns row ids. The ids come from
    // reading the table back, so they include earlier pending log events of the same application,
    // not just the new ones.
    std::vector<std::wstring> StoreUploadable(int count, const std::wstring& app = kAppA) {
        std::vector<EventRecord> events;
        for (int i = 0; i < count; ++i) events.push_back(JsonEvent(app, L"log", {{L"message", std::to_wstring(i)}}));
        EXPECT_TRUE(UploadStore::StoreEvents(events));
        std::vector<EventRecord> read;
        UploadStore::GetEvents(app, L"log", read);
        std::vector<std::wstring> ids;
        for (const auto& e : read) ids.push_back(e.m_rowId);
        return ids;
    }
};

TEST_F(AnalyticsStoresTest, RowsCarryTheEventColumnsAndNullSourceId) {
    EventRecord json = JsonEvent(kAppA, L"log");
    EventRecord raw = RawEventRecord(kAppA, L"log", L"x\x0001y\x0001");
    raw.SetValue(L"sourceid", L"src1");
    ASSERT_TRUE(StagingStore::StoreEvents({json, raw}));
    EXPECT_EQ(env.Query(L"SELECT sourceId FROM tb_staging WHERE eventformat='1'"), L"NULL");
    EXPECT_EQ(env.Query(L"SELECT sourceId FROM tb_staging WHERE eventformat='2'"), L"src1");
    EXPECT_EQ(env.Query(L"SELECT version FROM tb_staging LIMIT 1"), L"1");
    EXPECT_EQ(env.Query(L"SELECT rawdata FROM tb_staging WHERE eventformat='2'"), L"x\x0001y\x0001");

    std::vector<EventRecord> back;
    ASSERT_TRUE(StagingStore::GetEvents(kAppA, back));
    ASSERT_EQ(back.size(), 2u);
    for (const auto& e : back) EXPECT_FALSE(e.m_rowId.empty());
    // The indexes rely on rows coming back in the order they were stored, JSON first and raw
    // second.
    EXPECT_EQ(back[0].m_eventData.at(L"message"), L"hello");
    EXPECT_EQ(back[1].m_format, EventRecord::kFormatRaw);
    EXPECT_EQ(back[1].m_data, L"x\x0001y\x0001");
}

TEST_F(AnalyticsStoresTest, RefusedRecordsAndEmptyListsWriteNothing) {
    struct Case {
        const char* name;
        EventRecord event;
    } cases[] = {
        {"format 0", EventRecord()},
        {"no app id", JsonEvent(L"", L"log")},
        {"no event type", JsonEvent(kAppA, L"")},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(StagingStore::StoreEvent(c.event)) << c.name;
        EXPECT_FALSE(UploadStore::StoreEvents({c.event})) << c.name;
    }
    // An empty list is answered with false, the same as a refusal, so callers cannot take false to
    // mean a database error.
    EXPECT_FALSE(StagingStore::StoreEvents({}));
    EXPECT_FALSE(UploadStore::StoreEvents({}));
    // A refused record may be turned away before the database is opened, in which case there is no
    // file and no table to count.
    if (env.Folder().Exists(L"report.db")) {
        EXPECT_EQ(env.Count(L"tb_staging"), 0);
        EXPECT_EQ(env.Count(L"tb_events"), 0);
    }
}

TEST_F(AnalyticsStoresTest, OldFlatLayoutRowReadsAsJsonAndWritesNested) {
    ASSERT_TRUE(StagingStore::StoreEvent(JsonEvent(kAppA, L"log")));  // creates report.db
    CTvDatabase db;
    ASSERT_TRUE(db.Open(env.Folder().File(L"report.db"), false, false));
    // The old layout keeps the header fields at the top level beside event_data. The row is
    // inserted with eventformat 0, which is how the old-format calls find it; reading turns it
    // into a JSON record, and writing that record puts the fields under "event".
    const std::wstring flat = L"{\"applicationid\":\"" + kAppA +
                              L"\",\"eventtype\":\"log\",\"timestamp\":\"5\",\"event_data\":{\"message\":\"old\"}}";
    ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_events(appId,eventType,data,rawdata,eventformat,version,eventstatus) "
                                L"VALUES(?,?,?,'',?,'1','0')",
                                {kAppA, L"log", flat, L"0"}));
    // Closed before the store is used again, so this second connection cannot hold the file while
    // the store reads and deletes.
    db.Close();
    std::vector<EventRecord> old;
    ASSERT_TRUE(UploadStore::GetOldFormatEvents(old));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].m_format, EventRecord::kFormatJson);
    EXPECT_EQ(old[0].m_eventData.at(L"message"), L"old");
    std::wstring json;
    ASSERT_TRUE(old[0].ToJson(json));
    EXPECT_NE(json.find(L"\"event\""), std::wstring::npos);
    EXPECT_TRUE(UploadStore::DeleteOldFormatEvents());
    EXPECT_EQ(env.Count(L"tb_events"), 0);
}

TEST_F(AnalyticsStoresTest, StatusUpdatesRunInBatchesAndUploadedDeletes) {
    // The exact count is checked after each change, so a short last batch that was left out would
    // show up as missing rows.
    const auto ids = StoreUploadable(1001);
    ASSERT_EQ(ids.size(), 1001u);
    EXPECT_TRUE(UploadStore::UpdateStatus(ids, EventStatus::InProgress));
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_events WHERE eventstatus='1'"), L"1001");

    // In-progress rows are neither read nor listed for upload, but their application is known.
    std::vector<EventRecord> read;
    // False also means that nothing was found: the rows still exist, but in-progress ones are
    // hidden so that they are not picked up for a second upload.
    EXPECT_FALSE(UploadStore::GetEvents(kAppA, L"log", read));
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    EXPECT_FALSE(UploadStore::GetAppEventTypes(pairs));
    std::vector<std::wstring> apps;
    EXPECT_TRUE(UploadStore::GetApps(apps));
    EXPECT_EQ(apps, std::vector<std::wstring>{kAppA});

    EXPECT_TRUE(UploadStore::UpdateStatus(ids, EventStatus::Pending));
    // Uploaded is not kept as a status. The rows are deleted, which is why the table is empty
    // afterwards.
    EXPECT_TRUE(UploadStore::UpdateStatus(ids, EventStatus::Uploaded));
    EXPECT_EQ(env.Count(L"tb_events"), 0);
    EXPECT_FALSE(UploadStore::UpdateStatus({}, EventStatus::Pending));
    EXPECT_FALSE(UploadStore::Drop({}));
}

TEST_F(AnalyticsStoresTest, IdsThatAreNotRowIdsAreRefused) {
    const auto ids = StoreUploadable(3);
    // An id list read from a stored JSON column must never become SQL text.
    for (const wchar_t* bad : {L"1) OR (1=1", L"1,2", L"-1", L"", L"abc"})
        EXPECT_FALSE(UploadStore::Drop({bad})) << stringutils::ToUtf8(bad);
    EXPECT_EQ(env.Count(L"tb_events"), 3);
    // In a mixed list the bad entry is skipped and the good one still counts: one row goes, two
    // stay and the call succeeds. Only a list without any usable id is refused.
    EXPECT_TRUE(UploadStore::Drop({ids[0], L"1) OR (1=1"}));
    EXPECT_EQ(env.Count(L"tb_events"), 2);
}

TEST_F(AnalyticsStoresTest, StoringReleasesStagedRowsInTheSameTransaction) {
    ASSERT_TRUE(StagingStore::StoreEvents({JsonEvent(kAppA, L"log"), JsonEvent(kAppA, L"log")}));
    std::vector<EventRecord> staged;
    ASSERT_TRUE(StagingStore::GetEvents(kAppA, staged));
    // Each drained entry pairs an event with the id of its staged row. A null event means that the
    // row is only deleted, and an empty id, used further down, means that the event was never
    // staged.
    std::size_t stored = 0;
    // The first passed the filters, the second was blocked.
    ASSERT_TRUE(UploadStore::StoreDrained({{&staged[0], staged[0].m_rowId}, {nullptr, staged[1].m_rowId}}, stored));
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(env.Count(L"tb_staging"), 0);
    EXPECT_EQ(env.Count(L"tb_events"), 1);
    std::vector<std::wstring> stagingApps;
    EXPECT_FALSE(StagingStore::GetApps(stagingApps));
}

TEST_F(AnalyticsStoresTest, AStagedEventTakenTwiceIsStoredOnce) {
    // Two overlapping policy refreshes can both queue one staged row; only the drain whose
    // delete removed it may store its event.
    ASSERT_TRUE(StagingStore::StoreEvents({JsonEvent(kAppA, L"log")}));
    std::vector<EventRecord> staged;
    ASSERT_TRUE(StagingStore::GetEvents(kAppA, staged));
    std::size_t stored = 0;
    ASSERT_TRUE(UploadStore::StoreDrained({{&staged[0], staged[0].m_rowId}}, stored));
    EXPECT_EQ(stored, 1u);
    // Finding the staged row already gone is not an error: the call succeeds and stores nothing.
    // The counter is set anew by each call, so it drops from 1 to 0.
    ASSERT_TRUE(UploadStore::StoreDrained({{&staged[0], staged[0].m_rowId}}, stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(env.Count(L"tb_events"), 1);
}

TEST_F(AnalyticsStoresTest, AFailedStagingDeleteKeepsTheEventOutOfTbEvents) {
    ASSERT_TRUE(StagingStore::StoreEvents({JsonEvent(kAppA, L"log")}));
    std::vector<EventRecord> staged;
    ASSERT_TRUE(StagingStore::GetEvents(kAppA, staged));
    // Aborts every delete from tb_staging, so the drain fails at releasing the staged row and not
    // at writing to tb_events.
    env.Exec(L"CREATE TRIGGER refuse BEFORE DELETE ON tb_staging BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const EventRecord fresh = JsonEvent(kAppA, L"log");
    std::size_t stored = 0;
    // The fresh event has no staged row and stands first in the list, so that its insert would
    // have to be taken back when the later entry fails.
    EXPECT_FALSE(UploadStore::StoreDrained({{&fresh, {}}, {&staged[0], staged[0].m_rowId}}, stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(env.Count(L"tb_events"), 0) << "nothing of the transaction is kept";
    EXPECT_EQ(env.Count(L"tb_staging"), 1);
}

TEST_F(AnalyticsStoresTest, AFailedStagingWriteKeepsNothingOfTheList) {
    std::vector<std::wstring> none;
    StagingStore::GetApps(none);  // creates report.db
    // The condition lets the first event of the list in and stops only the second, so an empty
    // table proves that a successful insert was undone.
    env.Exec(L"CREATE TRIGGER refuse BEFORE INSERT ON tb_staging WHEN NEW.sourceId = 'bad' "
             L"BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EventRecord bad = JsonEvent(kAppA, L"log");
    bad.SetValue(L"sourceid", L"bad");
    EXPECT_FALSE(StagingStore::StoreEvents({JsonEvent(kAppA, L"log"), bad}));
    EXPECT_EQ(env.Count(L"tb_staging"), 0);
    EXPECT_FALSE(StagingStore::StoreEvent(bad));
}

TEST_F(AnalyticsStoresTest, OnlyOldFormatRowsThatWereRestagedAreDeleted) {
    // A row in the current format, which must survive the restaging. It is one of the two rows
    // counted below; the other is the text that is not JSON.
    StoreUploadable(1);
    // The data is pasted into the SQL text between single quotes, so it must not contain one
    // itself.
    auto insertOld = [&](const std::wstring& data) {
        return env.Exec(L"INSERT INTO tb_events(appId,eventType,data,rawdata,eventformat,version,eventstatus) "
                        L"VALUES('" + kAppA + L"','log','" + data + L"','','0','1','0')");
    };
    const std::wstring flat = L"{\"applicationid\":\"" + kAppA +
                              L"\",\"eventtype\":\"log\",\"timestamp\":\"5\",\"event_data\":{\"message\":\"old\"}}";
    ASSERT_TRUE(insertOld(flat));
    ASSERT_TRUE(insertOld(L"not json"));
    EXPECT_EQ(UploadStore::RestageOldFormatEvents(), 1);
    EXPECT_EQ(env.Count(L"tb_staging"), 1);
    EXPECT_EQ(env.Count(L"tb_events"), 2) << "the row that could not be moved stays";
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_events WHERE data='not json'"), L"1");

    ASSERT_TRUE(env.Exec(L"CREATE TRIGGER refuse BEFORE INSERT ON tb_staging BEGIN SELECT RAISE(ABORT, 'x'); END"));
    ASSERT_TRUE(insertOld(flat));
    // -1 tells a failed write apart from 0, nothing to move. The three rows are the current one,
    // the unreadable one and the old one just added, which stays because its copy could not be
    // staged.
    EXPECT_EQ(UploadStore::RestageOldFormatEvents(), -1);
    EXPECT_EQ(env.Count(L"tb_events"), 3) << "a failed write deletes nothing";
}

TEST_F(AnalyticsStoresTest, ATableFilledPastItsLimitsKeepsItsNewestEvents) {
    // A fixed time instead of the clock, so the ages worked out from it are the same on every run.
    const std::int64_t now = 2'000'000'000;
    // Ten events and 30 days in seconds. The ten are counted for each application and not across
    // the table: afterwards tb_events holds ten of the first application and five of the second.
    const EventStoreLimits limits{10, 30 * 86400};
    auto numbered = [](const std::wstring& app, int first, int count, std::int64_t created) {
        std::vector<EventRecord> events;
        for (int i = first; i < first + count; ++i) {
            EventRecord e = JsonEvent(app, L"log", {{L"message", std::to_wstring(i)}});
            // Passing 0 leaves the creation time out, which makes events whose age cannot be
            // judged. The age limit must not remove those.
            if (created) e.SetValue(L"qel_evtcr_time", std::to_wstring(created));
            events.push_back(e);
        }
        return events;
    };
    ASSERT_TRUE(UploadStore::StoreEvents(numbered(kAppA, 0, 3, now - 31 * 86400)));  // too old
    ASSERT_TRUE(UploadStore::StoreEvents(numbered(kAppA, 3, 27, now - 86400)));
    ASSERT_TRUE(UploadStore::StoreEvents(numbered(kAppB, 100, 5, now - 31 * 86400)));  // too old, under the cap
    ASSERT_TRUE(UploadStore::StoreEvents(numbered(kAppB, 200, 5, 0)));  // no creation time: kept
    ASSERT_TRUE(StagingStore::StoreEvents(numbered(kAppA, 300, 25, now)));

    EvictedEvents evicted;
    ASSERT_TRUE(EvictBeyondLimits(limits, now, true, evicted));
    // The first application loses 3 events for age, then 17 of the other 27 to get down to ten.
    // The second is under the count limit and loses only its 5 old ones.
    EXPECT_EQ(evicted.stored, 3 + 17 + 5);
    EXPECT_EQ(evicted.staged, 15);
    auto messages = [&](const wchar_t* table, const std::wstring& app) {
        std::vector<EventRecord> events;
        if (std::wstring(table) == L"tb_staging")
            StagingStore::GetEvents(app, events);
        else
            UploadStore::GetEvents(app, L"log", events);
        // The set sorts the numbers, so its first element is the oldest event left. Numbers 3 to
        // 29 outlast the age limit and the newest ten start at 20; in staging, 300 to 324 shrink
        // to 315 to 324.
        std::set<int> out;
        for (const auto& e : events) out.insert(std::stoi(e.m_eventData.at(L"message")));
        return out;
    };
    const auto a = messages(L"tb_events", kAppA);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(*a.begin(), 20) << "the newest ten stay";
    EXPECT_EQ(messages(L"tb_events", kAppB), (std::set<int>{200, 201, 202, 203, 204}));
    const auto staged = messages(L"tb_staging", kAppA);
    ASSERT_EQ(staged.size(), 10u);
    EXPECT_EQ(*staged.begin(), 315);

    // Within the limits nothing more goes; the count limit alone needs no age pass.
    ASSERT_TRUE(EvictBeyondLimits(limits, now, false, evicted));
    // The totals are set afresh by each call; had they been added up, the 25 and 15 from the first
    // pass would still be here.
    EXPECT_EQ(evicted.stored + evicted.staged, 0);
}

// The drain keeps the limits in its own transaction: a pass that fails at any of its steps takes
// back its own deletes and says so, and the drain's rows written before it are still committed.
TEST_F(AnalyticsStoresTest, APassInsideTheDrainsTransactionFailingAtAnyStepKeepsTheDrainsRows) {
    const EventStoreLimits limits{10, 30 * 86400};
    const EventRecord drainedEvent = JsonEvent(kAppA, L"log", {{L"message", L"drained"}});
    ASSERT_FALSE(StagingStore::HasEvents(kAppA));  // report.db made with its tables
    std::uint64_t firstOfPass = 0, lastOfPass = 0;  // the pass's steps, when counted
    // Rebuilds the same starting state on each call, because the fault numbers are counted from
    // the start of this lambda. A step added before the pass moves its range, and a setup that
    // differed between runs would make the numbers point elsewhere.
    auto drainWithPass = [&](bool& passed, EvictedEvents& evicted) {
        EXPECT_TRUE(env.Exec(L"DELETE FROM tb_events; DELETE FROM tb_staging"));
        StoreUploadable(15);
        // Over the limit too, and evicted first: a later step that fails must take these back.
        EXPECT_TRUE(StagingStore::StoreEvents(std::vector<EventRecord>(15, JsonEvent(kAppA, L"log"))));
        CTvQELDatabase db;
        EXPECT_TRUE(OpenReportDb(db, L"tb_events", false));
        // One transaction spans the drain and the pass. The pass has to undo only its own deletes
        // when it fails, as rolling back everything would lose the drained event too.
        CTvDbTransaction transaction(db);
        std::size_t stored = 0;
        EXPECT_TRUE(UploadStore::StoreDrained(db, {{&drainedEvent, {}}}, stored));
        // Steps() gives the number of steps done so far, so the next one is the first that belongs
        // to the pass.
        firstOfPass = DbFaults::Steps() + 1;
        passed = EvictBeyondLimits(db, limits, 2'000'000'000, true, evicted);
        lastOfPass = DbFaults::Steps();
        return transaction.Commit();
    };
    const std::wstring drainedRows = L"SELECT COUNT(*) FROM tb_events WHERE data LIKE '%drained%'";
    bool passed = false;
    EvictedEvents evicted;
    DbFaults::Count(L"report.db");
    ASSERT_TRUE(drainWithPass(passed, evicted));
    DbFaults::Disarm();
    ASSERT_TRUE(passed);
    // 15 stored events and the drained one make 16, six over the limit of ten. Staging has 15,
    // five over.
    EXPECT_EQ(evicted.stored, 6);
    EXPECT_EQ(evicted.staged, 5);
    EXPECT_EQ(env.Count(L"tb_events"), 10);
    EXPECT_EQ(env.Query(drainedRows), L"1") << "the newest row is the drain's";
    // Copied because each run of the lambda writes firstOfPass and lastOfPass again. A run that
    // fails early ends at a lower step, and the loop's upper bound would shrink with it.
    const std::uint64_t first = firstOfPass, last = lastOfPass;
    ASSERT_LT(first, last);
    for (std::uint64_t n = first; n <= last; ++n) {
        SCOPED_TRACE("failing at step " + std::to_string(n));
        DbFaults::Fail(L"report.db", n, SQLITE_IOERR);
        const bool committed = drainWithPass(passed, evicted);
        const bool failed = DbFaults::Failed() > 0;
        DbFaults::Disarm();
        // Proves that step n was really reached and failed. Without this, a run that had no fault
        // in it would be judged as one that did.
        ASSERT_TRUE(failed);
        EXPECT_TRUE(committed);
        EXPECT_FALSE(passed);
        EXPECT_EQ(evicted.stored + evicted.staged, 0);
        // The 15 stored events plus the drained one, so the outer commit went through with none of
        // the pass's deletes in it.
        EXPECT_EQ(env.Count(L"tb_events"), 16) << "nothing of the pass was kept";
        EXPECT_EQ(env.Count(L"tb_staging"), 15);
        EXPECT_EQ(env.Query(drainedRows), L"1");
    }
}

TEST_F(AnalyticsStoresTest, UploadTimesInsertThenUpdateInPlace) {
    EXPECT_TRUE(UploadTimeStore::Save(kAppA, L"log", 100));
    EXPECT_TRUE(UploadTimeStore::Save(kAppA, L"log", 200));
    EXPECT_TRUE(UploadTimeStore::Save(kAppB, L"log", 300));
    EXPECT_EQ(env.Count(L"tb_eventupload"), 2);
    std::map<AppEventPair, std::int64_t> times;
    ASSERT_TRUE(UploadTimeStore::LoadAll(times));
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces. Three saves give two rows, since the second save for the same pair replaces
    // 100 with 200.
    EXPECT_EQ((times[{kAppA, L"log"}]), 200);
    EXPECT_EQ((times[{kAppB, L"log"}]), 300);
}

TEST_F(AnalyticsStoresTest, TokenIdsComeOnlyFromAJsonArrayOfStrings) {
    ASSERT_TRUE(StagingStore::StoreEvent(JsonEvent(kAppA, L"log")));
    CTvDatabase db;
    ASSERT_TRUE(db.Open(env.Folder().File(L"report.db"), false, false));
    // The second row holds valid JSON of the wrong kind, an object. It must give an empty list,
    // just like an unknown or an empty token.
    ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_iosasync(token_id,eventids) VALUES(?,?),(?,?)",
                                {L"good", L"[\"1\",\"2\"]", L"bad", L"{\"1\":2}"}));
    db.Close();
    EXPECT_EQ(AsyncUploadStore::GetEventIds(L"good"), (std::vector<std::wstring>{L"1", L"2"}));
    EXPECT_TRUE(AsyncUploadStore::GetEventIds(L"bad").empty());
    EXPECT_TRUE(AsyncUploadStore::GetEventIds(L"missing").empty());
    EXPECT_TRUE(AsyncUploadStore::GetEventIds(L"").empty());
    EXPECT_FALSE(AsyncUploadStore::DeleteToken(L""));
    EXPECT_TRUE(AsyncUploadStore::DeleteToken(L"good"));
    EXPECT_TRUE(AsyncUploadStore::GetEventIds(L"good").empty());
}

}  // namespace

// Each step of the row-id writes failing in turn: the call says so, every row stays as it was and
// no line claims rows that were not changed.
TEST_F(AnalyticsStoresTest, RowIdWritesFailingAtAnyStepChangeNothingAndSayNothingDone) {
    struct Write {
        const char* name;
        std::function<bool(const std::vector<std::wstring>&)> run;
        const wchar_t* table;
        // Text of the log line that claims success, or null where no such line is checked.
        const char* doneLine;
    };
    const std::vector<Write> writes = {
        {"set in progress", [](const auto& ids) { return UploadStore::UpdateStatus(ids, EventStatus::InProgress); },
         L"tb_events", "updated "},
        {"drop", [](const auto& ids) { return UploadStore::Drop(ids); }, L"tb_events", "Deleted "},
        {"delete staged", [](const auto& ids) { return StagingStore::DeleteRows(ids); }, L"tb_staging", nullptr},
    };
    ASSERT_FALSE(StagingStore::HasEvents(kAppA));  // report.db made with its tables
    for (const Write& write : writes) {
        // Gives each run three fresh rows in the table under test and returns their ids, since a
        // successful run before it has changed or removed its rows.
        auto rows = [&] {
            EXPECT_TRUE(env.Exec(L"DELETE FROM tb_events; DELETE FROM tb_staging"));
            if (std::wstring(write.table) == L"tb_events") return StoreUploadable(3);
            EXPECT_TRUE(StagingStore::StoreEvents({JsonEvent(kAppA, L"log"), JsonEvent(kAppA, L"log"),
                                                    JsonEvent(kAppA, L"log")}));
            std::vector<EventRecord> staged;
            StagingStore::GetEvents(kAppA, staged);
            std::vector<std::wstring> ids;
            for (const auto& e : staged) ids.push_back(e.m_rowId);
            return ids;
        };
        // Counts the rows that a write has not touched. An update leaves the row in tb_events but
        // changes its status, so only status 0 counts there; in staging a row is untouched as long
        // as it exists.
        const std::wstring untouched = L"SELECT COUNT(*) FROM " + std::wstring(write.table) +
                                       (std::wstring(write.table) == L"tb_events" ? L" WHERE eventstatus='0'" : L"");
        std::vector<std::wstring> ids = rows();
        DbFaults::Count(L"report.db");
        ASSERT_TRUE(write.run(ids)) << write.name;
        const std::uint64_t steps = DbFaults::Steps();
        DbFaults::Disarm();
        for (std::uint64_t n = 1; n <= steps; ++n) {
            SCOPED_TRACE(std::string(write.name) + " failing at step " + std::to_string(n));
            // The rows are made before the fault is armed, so step 1 is the first step of the
            // write itself and the setup cannot use up the count.
            ids = rows();
            storagetest::LogCapture log(kLogInfo | kLogError);
            DbFaults::Fail(L"report.db", n, SQLITE_BUSY);
            const bool done = write.run(ids);
            const bool failed = DbFaults::Failed() > 0;
            DbFaults::Disarm();
            const bool changed = env.Query(untouched) != L"3";
            // A write may succeed in spite of the injected fault, but it may not fail without one.
            EXPECT_TRUE(done || failed);
            // Any count other than three is a change, so a half-finished write reported as failed
            // is caught here, as is a success that left the rows alone.
            EXPECT_EQ(done, changed) << "the answer is what the file holds";
            EXPECT_FALSE(!changed && write.doneLine && log.Contains(write.doneLine));
        }
    }
}
