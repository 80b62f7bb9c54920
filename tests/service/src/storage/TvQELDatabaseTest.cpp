// The store's database handle: creation of a missing file, repair of a damaged one, the per-file
// lock across threads, open failures; and DbRepair's checks and verdicts.
#include "storage/TvQELDatabase.h"

#include "storage/DbModel.h"
#include "storage/DbRepair.h"
#include "storage/DbSchema.h"
#include "storage/FileSystem.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::AnyStartsWith;
using storagetest::CountRows;
using storagetest::EventNames;
using storagetest::ReadOne;
using storagetest::TempFolder;

namespace {

// The accepted form of a client id: 32 hex digits, a hyphen, then 12 hex digits.
// ClientIdOfTheWrongFormIsNotRestored uses an ordinary 8-4-4-4-12 GUID as the counterexample.
const std::wstring kClientId = L"0123456789abcdef0123456789abcdef-0123456789ab";

// Runs SQL over a connection of its own, which is gone again when the function returns, so it
// leaves no handle open on the file for the test that follows. Callers pass several statements
// joined by semicolons and rely on all of them being run. A failing ASSERT here leaves only this
// helper; the calling test is marked failed but carries on.
void Exec(const std::wstring& path, const std::wstring& sql) {
    CTvDatabase db;
    ASSERT_TRUE(db.Open(path, false, false));
    ASSERT_TRUE(db.Execute(sql)) << db.GetLastErrorText().c_str();
}

// Builds the named store files through DbModel. Copy gets an empty list of sources, so no rows
// come from another file. Callers insert into the tables straight afterwards, so the schema has to
// be in place once Close has returned.
void CreateFiles(const TempFolder& folder, std::vector<std::wstring> names) {
    DbModel model;
    ASSERT_TRUE(model.Init(folder.Path(), names));
    ASSERT_TRUE(model.Copy({}, true));
    ASSERT_TRUE(model.Close());
}

// A store-like write through the handle, as every store does it.
bool StoreWrite(const std::wstring& table, const std::wstring& sql, const std::vector<std::wstring>& values) {
    // The handle lives for this one statement. Its destruction on return gives up the per-file
    // lock, so a caller can open the same file from another thread afterwards. The && keeps
    // ExecuteBound from running on a handle that failed to open.
    CTvQELDatabase db;
    return db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true) && db.ExecuteBound(sql, values);
}

}  // namespace

// Two refusals with different causes. The empty name is turned down even though a folder is given,
// and a proper name is turned down when neither the argument nor the configuration supplies a
// folder.
TEST(QELDatabase, RefusesAnEmptyNameOrAMissingDataFolder) {
    storagetest::LogCapture log;
    CTvQELDatabase db;
    EXPECT_FALSE(db.OpenV2(L"", false, true, L"C:\\x", false, true));
    EXPECT_TRUE(log.Contains("dbname cannot be empty"));
    // The next call passes an empty folder, which means "use the configured one". Clearing the
    // shared configuration first leaves nothing to resolve core.db against.
    ModuleConfigHolder::Instance().Clear();
    CTvQELDatabase unconfigured;
    EXPECT_FALSE(unconfigured.OpenV2(L"core.db", false, true, L"", false, true));
    EXPECT_TRUE(log.Contains("no data folder configured for core.db"));
}

// Only pp.db exists at the start. A write to tb_tasks makes OpenV2 create core.db, and the new
// file has to be filled from several places: its own default rows, the three policy-type tables
// found in pp.db, and the client id held under "clid" in the store.
TEST(QELDatabase, MissingCoreDbIsCreatedAndToppedUp) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    storagetest::FakeStore store;
    // Has to be set before the first open, because the id is restored while core.db is being
    // created.
    store.m_values[L"clid"] = kClientId;
    config.UseStore(&store);
    CreateFiles(folder, {L"pp.db"});
    Exec(folder.File(L"pp.db"), L"INSERT INTO tb_policy(appId,config) VALUES('app1','{\"p\":1}');"
                                L"INSERT INTO tb_servicediscovery(appid,sdjson) VALUES('app1','{}');"
                                L"INSERT INTO tb_custompolicy(appId,category) VALUES('app1','cat')");
    storagetest::LogCapture log;

    // StoreWrite looks up the file from the table name, so this call opens core.db without naming
    // it. The row it inserts is counted at the end, which shows that creation and the write
    // succeed in one call.
    ASSERT_TRUE(StoreWrite(L"tb_tasks", L"INSERT INTO tb_tasks VALUES(?,?)", {L"t", L"1"}));
    EXPECT_TRUE(log.Contains("Creating the file as it does not exist"));
    CTvDatabase core;
    ASSERT_TRUE(core.Open(folder.File(L"core.db"), false, true));
    std::vector<std::wstring> tables, expected;
    core.ListTables(tables);
    // The expected list is taken from the schema itself, so a table added there needs no change
    // here. Only the number of tables is compared, not their names.
    GetTablesForDatabase(L"core.db", expected);
    EXPECT_EQ(tables.size(), expected.size());
    // The test puts nothing into tb_keystore, so these three rows are the defaults that creation
    // writes.
    EXPECT_EQ(CountRows(core, L"tb_keystore"), 3);
    EXPECT_EQ(ReadOne(core, L"SELECT config FROM tb_policy WHERE appId='app1'"), L"{\"p\":1}");
    EXPECT_EQ(ReadOne(core, L"SELECT sdjson FROM tb_servicediscovery"), L"{}");
    EXPECT_EQ(ReadOne(core, L"SELECT category FROM tb_custompolicy"), L"cat");
    EXPECT_EQ(ReadOne(core, L"SELECT value FROM tb_cdcproperties WHERE name='qel_version'"), L"3.3.122.0");
    // SQL joins both columns with a bar so that one read checks the pair: the id from the store,
    // then "|enrolled".
    EXPECT_EQ(ReadOne(core, L"SELECT deviceid || '|' || enrollstatus FROM tb_deviceinfo"), kClientId + L"|enrolled");
    EXPECT_EQ(CountRows(core, L"tb_tasks"), 1);
    EXPECT_FALSE(folder.Exists(L"corecorrupt.db")) << "nothing to keep of a file that was not there";
}

// The stored id is 8-4-4-4-12, not the 32-12 form of kClientId. It must be passed over without
// failing the open: core.db is still created, and tb_deviceinfo stays empty.
TEST(QELDatabase, ClientIdOfTheWrongFormIsNotRestored) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    storagetest::FakeStore store;
    store.m_values[L"clid"] = L"01234567-89ab-cdef-0123-456789abcdef";
    config.UseStore(&store);
    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
    EXPECT_EQ(CountRows(db, L"tb_deviceinfo"), 0);
    // A read-only open of a missing file creates it as well.
    CTvQELDatabase reader;
    EXPECT_TRUE(reader.OpenV2(L"report.db", true, true, L"", false, true));
    EXPECT_EQ(CountRows(reader, L"tb_events"), 0);
}

// Two folders are in play: the configured one, which is empty, and the one passed to OpenV2, which
// holds pp.db. Had the configured folder been used, a new pp.db would have been created there,
// which the last check rules out.
TEST(QELDatabase, ExplicitFolderWinsAndReadOnlyAttributeIsCleared) {
    TempFolder data, other;
    ActiveConfig config(data.Path());
    CreateFiles(other, {L"pp.db"});
    // SQLite falls back to a read-only connection on a write-protected file, and the insert below
    // would then fail. It succeeds only because the attribute is taken off before the open.
    SetFileAttributesW(other.File(L"pp.db").c_str(), FILE_ATTRIBUTE_READONLY);
    CTvQELDatabase db;
    // The folder is passed with a trailing backslash, while other tests pass it without one, so
    // both spellings have to lead to the file.
    ASSERT_TRUE(db.OpenV2(L"pp.db", false, true, other.Path() + L"\\", false, true));
    EXPECT_TRUE(db.ExecuteBound(L"INSERT INTO tb_appid VALUES(?,?,?)", {L"a", L"b", L"c"}));
    EXPECT_FALSE(data.Exists(L"pp.db"));
}

// Fills pp.db with enough rows that damage in the middle of the file hits tb_appData's pages
// while the small tables written afterwards sit in their own pages.
TEST(QELDatabase, DamagedPpDbIsKeptAsCopyRecreatedAndRefilled) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    CreateFiles(folder, {L"pp.db"});
    {
        CTvDatabase pp;
        ASSERT_TRUE(pp.Open(folder.File(L"pp.db"), false, false));
        // One transaction around all the inserts. Without it each row would be committed to disk
        // on its own, making 3000 commits.
        pp.Execute(L"BEGIN");
        // 3000 rows of 300 characters come to at least 900,000 bytes, so this one table makes up
        // nearly the whole file and its middle is sure to belong to it.
        for (int i = 0; i < 3000; ++i)
            pp.ExecuteBound(L"INSERT INTO tb_appData VALUES(?,?,?)",
                            {L"app" + std::to_wstring(i), std::wstring(300, L'd'), std::to_wstring(i)});
        for (int i = 0; i < 5; ++i)
            pp.ExecuteBound(L"INSERT INTO tb_devicecallback VALUES(?,?)",
                            {L"cb" + std::to_wstring(i), L"c:\\lib.dll"});
        pp.Execute(L"INSERT INTO tb_appid VALUES('x','on','m')");
        pp.Execute(L"COMMIT");
    }
    const std::string original = storagetest::ReadBytes(folder.File(L"pp.db"));
    // Guards the layout the test depends on. If the rows had not been written, the damage below
    // could hit the header or the small tables and the later counts would mean nothing.
    ASSERT_GT(original.size(), 1000000u);
    // For a file of 1,200,000 bytes the damage starts at offset 600,000 and covers 20,000 bytes,
    // far from the header and schema at the front and from the small tables at the end.
    storagetest::Damage(folder.File(L"pp.db"), original.size() / 2, 20000);
    // Read after the damage and before the open, because the open replaces pp.db. This is what
    // ppcorrupt.db must match byte for byte.
    const std::string damaged = storagetest::ReadBytes(folder.File(L"pp.db"));

    CTvQELDatabase db;
    // This single call runs the whole chain: the check finds the damage, the file is copied to
    // ppcorrupt.db, pp.db is created anew, and the rows that can still be read are copied in. The
    // handle ends up on the new file, which is why IsCorrupted is false below.
    ASSERT_TRUE(db.OpenV2(L"pp.db", false, true, L"", false, true));
    EXPECT_FALSE(db.IsCorrupted());
    EXPECT_EQ(storagetest::ReadBytes(folder.File(L"ppcorrupt.db")), damaged) << "the damaged file is kept as it was";
    const long long survivors = CountRows(db, L"tb_appData");
    // Bounds rather than an exact count, because the number of lost rows depends on how SQLite
    // laid them out over the pages.
    EXPECT_GT(survivors, 0);
    EXPECT_LT(survivors, 3000) << "rows on the damaged pages are lost";
    EXPECT_EQ(CountRows(db, L"tb_devicecallback"), 5);
    EXPECT_EQ(ReadOne(db, L"SELECT state FROM tb_appid"), L"on");
    // user_version sits in the database header and does not travel with copied rows, so the
    // re-creation has to set it itself.
    EXPECT_EQ(ReadOne(db, L"PRAGMA user_version"), L"30");
    // The same handle must be writable after the repair, without a second open.
    EXPECT_TRUE(db.ExecuteBound(L"INSERT INTO tb_appid VALUES(?,?,?)", {L"y", L"on", L""}));
    db.Close();

    const auto names = EventNames(config.Telemetry().Packets());
    ASSERT_FALSE(names.empty());
    // rfind with position 0 can match only at the start, so this is a "starts with" test. The
    // error text after the prefix is left open.
    EXPECT_EQ(names.front().rfind(L"CTvQELDatabase:Corruption Detected for pp.db Error:", 0), 0u) << names.front().c_str();
    EXPECT_TRUE(AnyStartsWith(names, L"DbRepair:FixDB:Corruption file creation successfull for ppcorrupt.db"));
    EXPECT_TRUE(AnyStartsWith(names, L"DbModel:Copy:Tables copied-count:"));
    const auto packets = config.Telemetry().Packets();
    // The repair raised several events, yet they travel in one packet. Its origin names OpenV2,
    // the call that started the repair, and not the repair code.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].origin.component, L"qeldb");
    EXPECT_EQ(packets[0].origin.location, L"Torvan::TVQEL::CTvQELDatabase::OpenV2");
    EXPECT_EQ(packets[0].origin.appId, L"e4924ad0-c513-11e3-be43-ef8523d0c858");
}

// A repair of core.db leaves a fixed set of tables out of the copy: tb_keystore, tb_messages and
// the three tb_cdc tables filled below. Each gets a row so that its loss can be seen, while
// tb_tasks and tb_environment get rows that must survive.
TEST(QELDatabase, DamagedCoreDbLosesOnlyTheExceptionTables) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    CreateFiles(folder, {L"core.db"});
    {
        CTvDatabase core;
        ASSERT_TRUE(core.Open(folder.File(L"core.db"), false, false));
        core.Execute(L"INSERT INTO tb_keystore(app_id,app_key) VALUES('extra','k');"
                     L"INSERT INTO tb_messages VALUES('m');INSERT INTO tb_cdcdevices(mac_address) VALUES('a');"
                     L"INSERT INTO tb_cdcnetworkmap(device_mac) VALUES('a');"
                     L"INSERT INTO tb_cdcdiscoverycache(nwid) VALUES('n');"
                     L"INSERT INTO tb_tasks VALUES('task','5');INSERT INTO tb_environment VALUES('prod')");
        // A table outside the schema, written last to take up the bulk of the file: 2000 rows of
        // 400 characters are at least 800,000 bytes. The damage in the middle then lands on its
        // pages and not on the tables whose rows are checked.
        core.Execute(L"CREATE TABLE tb_filler(x)");
        core.Execute(L"BEGIN");
        for (int i = 0; i < 2000; ++i) core.ExecuteBound(L"INSERT INTO tb_filler VALUES(?)", {std::wstring(400, L'f')});
        core.Execute(L"COMMIT");
    }
    const std::size_t size = storagetest::ReadBytes(folder.File(L"core.db")).size();
    storagetest::Damage(folder.File(L"core.db"), size / 2, 8192);

    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
    // Three again, as in a newly created file: the defaults are written afresh and the "extra" row
    // is not carried over, which the next line confirms.
    EXPECT_EQ(CountRows(db, L"tb_keystore"), 3);
    EXPECT_EQ(ReadOne(db, L"SELECT COUNT(*) FROM tb_keystore WHERE app_id='extra'"), L"0");
    for (const wchar_t* table : {L"tb_messages", L"tb_cdcdevices", L"tb_cdcnetworkmap", L"tb_cdcdiscoverycache"})
        EXPECT_EQ(CountRows(db, table), 0) << table;
    EXPECT_EQ(ReadOne(db, L"SELECT lastExecution FROM tb_tasks"), L"5");
    EXPECT_EQ(ReadOne(db, L"SELECT env FROM tb_environment"), L"prod");
    std::vector<std::wstring> tables;
    db.ListTables(tables);
    EXPECT_EQ(std::find(tables.begin(), tables.end(), L"tb_filler"), tables.end()) << "no file holds it";
    EXPECT_EQ(ReadOne(db, L"SELECT value FROM tb_cdcproperties WHERE name='qel_version'"), L"3.3.122.0");
}

// With no valid SQLite header there is nothing to salvage. The junk is still kept byte for byte as
// reportcorrupt.db, an empty report.db takes its place, and the "Empty srcdb" event records that
// the source gave no tables.
TEST(QELDatabase, FileThatIsNoDatabaseIsReplaced) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    const std::string junk(10000, 'J');
    storagetest::WriteBytes(folder.File(L"report.db"), junk);
    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(L"report.db", false, true, L"", false, true));
    EXPECT_EQ(storagetest::ReadBytes(folder.File(L"reportcorrupt.db")), junk);
    EXPECT_EQ(CountRows(db, L"tb_events"), 0);
    EXPECT_FALSE(db.IsCorrupted());
    const auto names = EventNames(config.Telemetry().Packets());
    EXPECT_TRUE(AnyStartsWith(names, L"DbModel:Copy:Empty srcdb:"));
}

// The third argument of OpenV2 allows repair and the last one asks for the check. With the check
// alone, the damage is noticed and shown by IsCorrupted but the file stays. With repair alone,
// nothing looks for damage, so no repair starts. Neither way may leave a copy or send telemetry.
TEST(QELDatabase, DamageIsLeftAloneWithoutRepairOrCheck) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    storagetest::WriteBytes(folder.File(L"pp.db"), std::string(10000, 'J'));
    {
        CTvQELDatabase db;
        EXPECT_TRUE(db.OpenV2(L"pp.db", false, false, L"", false, true)) << "returned open, unrepaired";
        EXPECT_TRUE(db.IsCorrupted());
    }
    {
        CTvQELDatabase db;
        EXPECT_TRUE(db.OpenV2(L"pp.db", false, true, L"", false, false));
    }
    EXPECT_FALSE(folder.Exists(L"ppcorrupt.db"));
    EXPECT_TRUE(config.Telemetry().Packets().empty());
}

// The Error line of a failed open is forwarded (so written whatever the level mask says) except
// for report.db.
TEST(QELDatabase, OpenFailureIsLoggedAndForwardedExceptForReportDb) {
    struct Case { const wchar_t* name; bool forwarded; };
    for (const Case& c : {Case{L"pp.db", true}, Case{L"report.db", false}}) {
        TempFolder folder;
        ActiveConfig config(folder.Path());
        // A folder under the file's name: it can be neither created nor opened.
        ASSERT_TRUE(CreateDirectoryW(folder.File(c.name).c_str(), nullptr));
        // A level mask of 0 drops ordinary lines, so a line shows up in the capture only if it was
        // forwarded.
        storagetest::LogCapture log(0);
        CTvQELDatabase db;
        EXPECT_FALSE(db.OpenV2(c.name, false, true, L"", false, true));
        // 14 is SQLite's SQLITE_CANTOPEN. Comparing with c.forwarded checks both directions: the
        // line must be there for pp.db and must be absent for report.db.
        EXPECT_EQ(log.Contains("Error opening database : " + stringutils::ToUtf8(c.name) + ", Error: 14"), c.forwarded)
            << log.Text();
    }
}

// The order of events proves the lock. The first handle's thread records 1 while it still holds
// core.db, and the second thread can record 2 only after its own open has succeeded, so the result
// has to be {1, 2}.
TEST(QELDatabase, SecondThreadWaitsForTheFirstHandle) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    std::vector<int> order;
    std::mutex orderMutex;
    auto record = [&](int step) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(step);
    };
    // Says only that the second thread is running, not that it has reached the lock; the
    // Sleep(200) further down gives it time for that.
    std::atomic<bool> otherStarted{false};
    // Declared outside the block because it must be joined after "first" is destroyed. A join
    // inside the block would wait for a thread that is itself waiting for this handle's lock.
    std::thread other;
    {
        CTvQELDatabase first;
        ASSERT_TRUE(first.OpenV2(L"core.db", false, true, L"", false, true));
        // Re-entering on the same thread does not block, and neither does another file.
        {
            CTvQELDatabase again;
            // The lock has to be recursive for this to return. When both inner handles go at the
            // end of the block, the outer hold must remain, which the probe below checks.
            ASSERT_TRUE(again.OpenV2(L"core.db", false, true, L"", false, true));
            CTvQELDatabase pp;
            ASSERT_TRUE(pp.OpenV2(L"pp.db", false, true, L"", false, true));
        }
        other = std::thread([&] {
            otherStarted = true;
            CTvQELDatabase second;
            EXPECT_TRUE(second.OpenV2(L"core.db", false, true, L"", false, true));
            record(2);
        });
        while (!otherStarted) Sleep(1);
        // While this handle lives, nobody else can hold core.db's lock.
        std::thread probe([] {
            // Tried from a separate thread on purpose: the owning thread could take a recursive
            // lock again, so try_lock there would prove nothing.
            auto mutex = GetDbFileMutex(L"core.db");
            EXPECT_FALSE(mutex->try_lock());
        });
        probe.join();
        Sleep(200);
        // Recorded before the closing brace destroys "first". If the lock did not hold, the second
        // thread would have had 200 ms to record 2 ahead of this.
        record(1);
    }
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    std::thread probe([] {
        // Both handles are gone by now, so an uninvolved thread must get the lock. It also has to
        // give it back, since a mutex may be unlocked only by the thread that locked it.
        auto mutex = GetDbFileMutex(L"core.db");
        EXPECT_TRUE(mutex->try_lock());
        mutex->unlock();
    });
    probe.join();
    EXPECT_EQ(GetDbFileMutex(L"core.db"), GetDbFileMutex(L"core.db"));
    // The lookup goes by exact spelling. Two callers share a lock only if they write the file name
    // the same way, including its case.
    EXPECT_NE(GetDbFileMutex(L"core.db"), GetDbFileMutex(L"CORE.DB"));
}

TEST(DbRepair, IsDBOkVerdicts) {
    TempFolder folder;
    CreateFiles(folder, {L"core.db", L"pp.db", L"report.db"});
    // A table too many is tolerated, so pp.db stays sound. A table too few, as in report.db on the
    // next line, is a failure.
    Exec(folder.File(L"pp.db"), L"CREATE TABLE tb_extra(a)");
    Exec(folder.File(L"report.db"), L"DROP TABLE tb_iosasync");
    storagetest::WriteBytes(folder.File(L"bad.db"), std::string(5000, 'b'));
    storagetest::LogCapture log;

    // A null event means that the session must stay empty; otherwise exactly one event is
    // expected, beginning with the given text. The 26 in the last case is SQLite's SQLITE_NOTADB.
    struct Case { const wchar_t* name; bool ok; const wchar_t* event; };
    const Case cases[] = {
        {L"core.db", true, nullptr},
        {L"pp.db", true, nullptr},
        {L"report.db", false, L"DbRepair:IsDBOk:config table list vs actual table list are different for report.db"},
        {L"none.db", false, L"DbRepair:IsDBOk:File does not exist :none.db"},
        {L"bad.db", false, L"DbRepair:IsDBOk:Corruption Detected for bad.db Error:26"},
    };
    for (const Case& c : cases) {
        // A new session for each case, so that the count of one event below covers this case
        // alone.
        Telemetry::SessionWrap session;
        EXPECT_EQ(DbRepair::IsDBOk(&session, folder.Path(), c.name), c.ok) << c.name;
        const auto names = EventNames(session);
        if (c.event) {
            ASSERT_EQ(names.size(), 1u) << c.name;
            EXPECT_EQ(names[0].rfind(c.event, 0), 0u) << names[0].c_str();
        } else {
            EXPECT_TRUE(names.empty()) << c.name;
        }
    }
    EXPECT_TRUE(log.Contains("comparison of config tables vs actual tables is 0 for report.db"));
    std::string compact = log.Text();
    // Strips blanks and line breaks so that the comparison does not depend on how the JSON in the
    // log is laid out.
    compact.erase(std::remove_if(compact.begin(), compact.end(), [](char c) { return c == ' ' || c == '\n' || c == '\r'; }),
                  compact.end());
    EXPECT_NE(compact.find("expectedTables:[\"tb_events\",\"tb_eventupload\",\"tb_iosasync\",\"tb_staging\","
                           "\"tb_telemetrystore\"]"),
              std::string::npos)
        << log.Text();
    // The session may be null. An empty folder or an empty name makes the check answer false.
    EXPECT_FALSE(DbRepair::IsDBOk(nullptr, L"", L"core.db"));
    EXPECT_FALSE(DbRepair::IsDBOk(nullptr, folder.Path(), L""));
}

// A writer killed in the middle of a transaction leaves a hot journal beside a file whose pages
// are already half overwritten. The start-up check must let SQLite roll that back, not take the
// file for damaged and rebuild it from its torn pages (which would also drop the repair's
// exception tables).
TEST(DbRepair, InterruptedWriteIsRolledBackNotRepaired) {
    TempFolder live, crashed;
    CreateFiles(live, {L"core.db", L"pp.db", L"report.db"});
    // Both rows go into tables that a repair does not carry over, so if the file were rebuilt by
    // mistake they would be missing at the end.
    Exec(live.File(L"core.db"), L"INSERT INTO tb_keystore(app_id,app_key) VALUES('extra','k');"
                                L"INSERT INTO tb_messages VALUES('committed')");
    {
        CTvDatabase writer;
        ASSERT_TRUE(writer.Open(live.File(L"core.db"), false, false));
        // A tiny page cache makes SQLite write uncommitted pages into the file itself.
        ASSERT_TRUE(writer.Execute(L"PRAGMA cache_size=4"));
        ASSERT_TRUE(writer.Execute(L"BEGIN"));
        // 400 rows of 400 characters are 160,000 bytes, while four pages of 4096 bytes hold
        // 16,384. The cache overflows many times and SQLite has to write pages of the open
        // transaction to the file.
        for (int i = 0; i < 400; ++i)
            ASSERT_TRUE(writer.ExecuteBound(L"INSERT INTO tb_messages VALUES(?)", {std::wstring(400, L'u')}));
        // Part of the same unfinished transaction. The rollback therefore has to undo inserts and
        // also bring back a deleted row.
        ASSERT_TRUE(writer.Execute(L"DELETE FROM tb_keystore WHERE app_id='extra'"));
        // What a crash at this moment leaves on disk.
        for (const wchar_t* name : {L"core.db", L"core.db-journal", L"pp.db", L"report.db"})
            ASSERT_TRUE(FileSystem::Copy(live.File(name), crashed.File(name))) << name;
    }
    ActiveConfig config(crashed.Path());
    Telemetry::SessionWrap session;
    // The first read of the copied file finds the journal beside it and makes SQLite roll back
    // before the check looks at any page. This is why the answer is true with no event raised.
    EXPECT_TRUE(DbRepair::IsDBOk(&session, crashed.Path(), L"core.db"));
    EXPECT_TRUE(DbRepair::Validate(&session, crashed.Path()));
    EXPECT_TRUE(EventNames(session).empty());
    EXPECT_FALSE(crashed.Exists(L"corecorrupt.db"));
    // SQLite deletes the journal once the rollback is complete, so its absence shows that the
    // recovery ran to the end.
    EXPECT_FALSE(crashed.Exists(L"core.db-journal"));

    CTvDatabase core;
    ASSERT_TRUE(core.Open(crashed.File(L"core.db"), false, true));
    EXPECT_FALSE(core.IsCorrupted());
    EXPECT_EQ(CountRows(core, L"tb_messages"), 1) << "the unfinished transaction is rolled back";
    EXPECT_EQ(ReadOne(core, L"SELECT app_key FROM tb_keystore WHERE app_id='extra'"), L"k");
}

// The copy's name is made by putting "corrupt" before the extension, as pp.db becomes
// ppcorrupt.db. "nodot" has no extension to put it before and is refused like the empty arguments.
TEST(DbRepair, FixDBRefusesWhatItCannotName) {
    TempFolder folder;
    EXPECT_FALSE(DbRepair::FixDB(nullptr, L"", L"core.db"));
    EXPECT_FALSE(DbRepair::FixDB(nullptr, folder.Path(), L""));
    EXPECT_FALSE(DbRepair::FixDB(nullptr, folder.Path(), L"nodot"));
    EXPECT_FALSE(DbRepair::FixDB(nullptr, folder.Path() + L"\\missing-folder", L"pp.db"))
        << "nothing could be created there";
}

// What Validate answers for each state of the three files. "gone" is a folder under the file's
// name: it can neither be checked nor re-created.
TEST(DbRepair, ValidateVerdicts) {
    // The table shows that core.db and pp.db decide the result: if either can't be healed, the
    // answer is false. A report.db that can't be healed leaves it true.
    struct Case { const wchar_t* core; const wchar_t* pp; const wchar_t* report; bool result; };
    const Case cases[] = {
        {L"sound", L"sound", L"sound", true},
        {L"missing", L"missing", L"missing", true},
        {L"junk", L"sound", L"junk", true},
        {L"sound", L"sound", L"gone", true},
        {L"sound", L"gone", L"sound", false},
        {L"gone", L"sound", L"sound", false},
        {L"gone", L"gone", L"gone", false},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        ActiveConfig config(folder.Path());
        CreateFiles(folder, {L"core.db", L"pp.db", L"report.db"});
        const std::pair<const wchar_t*, const wchar_t*> files[] = {
            {L"core.db", c.core}, {L"pp.db", c.pp}, {L"report.db", c.report}};
        // All three files start out sound. Each one in another state is first deleted, which is
        // already all that "missing" needs; "junk" and "gone" then put something else under the
        // name.
        for (const auto& [name, state] : files) {
            const std::wstring path = folder.File(name);
            const std::wstring s = state;
            if (s == L"sound") continue;
            DeleteFileW(path.c_str());
            if (s == L"junk") storagetest::WriteBytes(path, std::string(6000, 'j'));
            if (s == L"gone") CreateDirectoryW(path.c_str(), nullptr);
        }
        Telemetry::SessionWrap session;
        EXPECT_EQ(DbRepair::Validate(&session, folder.Path()), c.result)
            << c.core << " " << c.pp << " " << c.report;
        // Files that were missing or junk must have been healed in place: a new check accepts them
        // and the session carries the success event for that name.
        for (const auto& [name, state] : files) {
            const std::wstring s = state;
            if (s == L"gone" || s == L"sound") continue;
            EXPECT_TRUE(DbRepair::IsDBOk(nullptr, folder.Path(), name)) << name << " healed";
            EXPECT_TRUE(AnyStartsWith(EventNames(session), std::wstring(L"DbRepair:Validate:DB Heal Success for ") + name));
        }
        for (const auto& [name, state] : files) {
            // The failure event is expected for report.db too, even in the case where Validate as
            // a whole answers true.
            if (std::wstring(state) == L"gone") {
                EXPECT_TRUE(AnyStartsWith(EventNames(session), std::wstring(L"DbRepair:Validate:DB Heal Failure for ") + name));
            }
        }
    }
}

// Another connection holds core.db under an exclusive lock through the whole start: the start-up
// check waits out its busy limit and leaves the file alone (nothing is rebuilt, no row is lost), a
// store open meanwhile fails with a clear error, and once the lock is gone the file is checked and
// used as it stands.
TEST(DbRepair, FileLockedThroughTheStartIsLeftAloneNotRepaired) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    CreateFiles(folder, {L"core.db", L"pp.db", L"report.db"});
    // Both tables are among those a repair leaves out, so the two counts at the end would drop to
    // 0 if the file had been rebuilt at any point.
    Exec(folder.File(L"core.db"), L"INSERT INTO tb_messages VALUES('stored command');"
                                  L"INSERT INTO tb_cdcdiscoverycache(nwid,json) VALUES('net','{}')");
    CTvDatabase holder;
    ASSERT_TRUE(holder.Open(folder.File(L"core.db"), false, false));
    // With a rollback journal, an exclusive transaction keeps other connections from reading as
    // well as writing, so the check cannot even start.
    ASSERT_TRUE(holder.Execute(L"BEGIN EXCLUSIVE"));

    storagetest::LogCapture log;
    Telemetry::SessionWrap session;
    // True although core.db could not be checked: a locked file is not counted as a damaged one,
    // and no heal is tried.
    EXPECT_TRUE(DbRepair::Validate(&session, folder.Path()));
    // 5 is SQLite's SQLITE_BUSY.
    EXPECT_TRUE(log.Contains("DbRepair:IsDBOk:core.db is locked by another connection, left as it is: 5,5,"))
        << log.Text();
    EXPECT_FALSE(log.Contains("DB Not Ok for core.db"));
    EXPECT_TRUE(AnyStartsWith(EventNames(session), L"DbRepair:IsDBOk:Locked file left as it is for core.db Error:5"));
    EXPECT_FALSE(folder.Exists(L"corecorrupt.db"));
    {
        CTvQELDatabase db;
        // Check and repair are both asked for here, yet the open has to fail without starting a
        // repair. The log must name the lock as the cause and not mention corruption.
        EXPECT_FALSE(db.OpenV2(L"core.db", false, true, L"", false, true));
        EXPECT_TRUE(log.Contains("Integrity check of core.db could not run, the file is locked by another connection"));
        EXPECT_FALSE(log.Contains("DB Corruption"));
        EXPECT_FALSE(folder.Exists(L"corecorrupt.db"));
    }
    // Ends the exclusive lock. From here on the same open that failed above has to succeed on the
    // untouched file.
    ASSERT_TRUE(holder.Execute(L"COMMIT"));
    holder.Close();

    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
    EXPECT_EQ(CountRows(db, L"tb_messages"), 1);
    EXPECT_EQ(CountRows(db, L"tb_cdcdiscoverycache"), 1);
    EXPECT_FALSE(folder.Exists(L"corecorrupt.db"));
}
