// Creation of the files from their scripts (schemas checked column by column), table copies
// through shared columns, client-id and property writes, atomic creation, backup and restore.
#include "storage/DBSetup.h"
#include "storage/DbModel.h"
#include "storage/DbSchema.h"
#include "storage/FileSystem.h"

#include "service/src/storage/StorageTestSupport.h"

#include <qel/BuildConfig.h>

#include <gtest/gtest.h>

#include <set>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::CountRows;
using storagetest::ReadOne;
using storagetest::TempFolder;

namespace {

// One table as one of the files should hold it. A table that exists in two files, such as
// tb_policy in core.db and pp.db, needs one entry per file, because ExpectSchema picks entries by
// their file name. The column texts are compared in order with what DescribeColumns produces, so
// both the order and the letter case of the names count.
struct ExpectedTable {
    const wchar_t* file;
    const wchar_t* table;
    // "name type" or "name type default" per column; "-" stands for no declared type.
    std::vector<std::wstring> columns;
    // Names of the columns covered by a unique index; an empty list means that the table must have
    // none. A TEXT primary key would also appear here, since SQLite backs it with a unique index.
    std::vector<std::wstring> unique;
};

// Appends the type to each name, so "ttl" becomes "ttl TEXT". It fits only columns without a
// default or NOT NULL; tables with other columns spell out their texts in the schema below.
std::vector<std::wstring> AllText(std::initializer_list<const wchar_t*> names) {
    std::vector<std::wstring> out;
    for (const wchar_t* n : names) out.push_back(std::wstring(n) + L" TEXT");
    return out;
}

// The list is built once by the lambda on first use and then handed out by reference. A change to
// a table in a creation script needs the same change here, otherwise ExpectSchema fails for that
// file.
const std::vector<ExpectedTable>& ExpectedSchema() {
    static const std::vector<ExpectedTable> schema = [] {
        // These three tables exist in both core.db and pp.db, and sharing the lists holds the two
        // files to the same layout. The letter case differs on purpose in the comparison: "appid"
        // here, but "appId" in the two policy tables.
        const auto sd = AllText({L"appid", L"routing_params", L"sdjson", L"ttl", L"etag"});
        const auto policy = AllText({L"appId", L"config", L"lastRetrievalTime", L"params", L"etag"});
        const auto custom = AllText({L"appId", L"category", L"config", L"ttl", L"params", L"etag", L"respAdditionalInfo"});
        std::vector<ExpectedTable> s = {
            {L"core.db", L"tb_servicediscovery", sd, {}},
            {L"core.db", L"tb_policy", policy, {}},
            {L"core.db", L"tb_custompolicy", custom, {}},
            {L"core.db", L"tb_deviceinfo", AllText({L"deviceid", L"tempid", L"ttl", L"lastEnrollmentTime", L"enrollstatus"}), {}},
            {L"core.db", L"tb_devicenonceinfo", AllText({L"tempid1", L"tempid2"}), {}},
            {L"core.db", L"tb_tasks", AllText({L"name", L"lastExecution"}), {}},
            {L"core.db", L"tb_messages", AllText({L"message"}), {}},
            {L"core.db", L"tb_retrymessages", AllText({L"messageId", L"senderType", L"messageState"}), {}},
            {L"core.db", L"tb_cdcproperties", AllText({L"name", L"value", L"lastupdated"}), {L"name"}},
            {L"core.db", L"tb_qeleventcache", AllText({L"appid", L"eventid", L"category", L"eventdata", L"version"}), {}},
            {L"core.db", L"tb_cdcdevices",
             AllText({L"mac_address", L"mac_type", L"bluetooth_name", L"category", L"device_type", L"host_name",
                      L"manufacturer", L"model", L"os", L"islocal", L"raw_bluetoothcod", L"raw_dhcpparameteroptions",
                      L"raw_dhcpvendorname", L"extendedjson"}),
             {L"mac_address"}},
            {L"core.db", L"tb_cdcdiscoverycache", AllText({L"nwid", L"deviceid", L"json", L"ttl", L"lastupdatedtime"}), {L"nwid"}},
            {L"core.db", L"tb_cdcnetworkmap",
             AllText({L"device_mac", L"gateway_mac", L"ipaddress", L"lastseentime", L"lastuploadedtime"}), {}},
            {L"core.db", L"tb_networkinfo",
             AllText({L"networkid", L"gatewaymac", L"routermac", L"ssid", L"type", L"lastEnrollmentTime", L"lastSeenTime"}),
             {L"networkid"}},
            {L"core.db", L"tb_partnervalues", AllText({L"app_id", L"name", L"value"}), {}},
            {L"core.db", L"tb_environment", {L"env -"}, {}},
            {L"core.db", L"tb_keystore",
             {L"app_id TEXT", L"app_key -", L"shared_key -", L"vendor_id -", L"hash_iterations -",
              L"secure_padding_length -", L"security_type -", L"security_version -"},
             {L"app_id"}},
            {L"pp.db", L"tb_servicediscovery", sd, {}},
            {L"pp.db", L"tb_policy", policy, {}},
            {L"pp.db", L"tb_custompolicy", custom, {}},
            {L"pp.db", L"tb_appid", AllText({L"app_id", L"state", L"ppMeteringData"}), {L"app_id"}},
            {L"pp.db", L"tb_appData", AllText({L"appid", L"data", L"lastUpdateTime"}), {L"appid"}},
            {L"pp.db", L"tb_appregistration",
             AllText({L"appid", L"eventid", L"libpath", L"methodname", L"timeout", L"registeredtime"}), {}},
            {L"pp.db", L"tb_cdcapps", AllText({L"appid", L"type", L"params", L"lastRegisteredTime"}), {}},
            {L"pp.db", L"tb_channelkeys", AllText({L"appid", L"channelsjson", L"ttl"}), {}},
            {L"pp.db", L"tb_qeleventcontext",
             AllText({L"appid", L"eventid", L"category", L"registrationdata", L"passthrudata", L"eventappid"}), {}},
            {L"pp.db", L"tb_devicecallback", AllText({L"appid", L"dllpath"}), {}},
            {L"pp.db", L"tb_cdcstore",
             AllText({L"app_id_svc_name", L"svc_data", L"action", L"init_params", L"ttl", L"refresh_interval", L"protected"}),
             {L"app_id_svc_name"}},
            {L"pp.db", L"tb_genericcachestore",
             AllText({L"app_id_svc_name", L"svc_type", L"init_params", L"svc_data", L"ttl", L"data_expiry_interval"}),
             {L"app_id_svc_name"}},
            {L"report.db", L"tb_events",
             {L"appId TEXT", L"eventType TEXT", L"sourceId TEXT 'NULL'", L"data TEXT", L"version TEXT", L"rawdata TEXT",
              L"eventformat TEXT", L"eventstatus TEXT ''"},
             {}},
            {L"report.db", L"tb_staging",
             {L"appId TEXT", L"eventType TEXT", L"sourceId TEXT 'NULL'", L"data TEXT", L"version TEXT", L"rawdata TEXT",
              L"eventformat TEXT"},
             {}},
            {L"report.db", L"tb_eventupload", AllText({L"appid", L"eventType", L"lastUploadTime"}), {}},
            {L"report.db", L"tb_telemetrystore", AllText({L"id", L"jsonvalue"}), {L"id"}},
            {L"report.db", L"tb_iosasync", AllText({L"token_id", L"eventids", L"lastupdated"}), {L"token_id"}},
        };
        return s;
    }();
    return schema;
}

// Turns the column information of a table into the text form used by ExpectedTable. A column
// without a declared type gives "env -", and one with a default gives "sourceId TEXT 'NULL'". An
// unknown table should be noticed by the caller through the mismatch, as the result of
// GetTableColumns is not checked here.
std::vector<std::wstring> DescribeColumns(CTvDatabase& db, const std::wstring& table) {
    std::vector<ColumnInfo> columns;
    db.GetTableColumns(table, columns);
    std::vector<std::wstring> out;
    for (const ColumnInfo& c : columns) {
        std::wstring text = c.name + L" " + (c.type.empty() ? L"-" : c.type);
        // The default is the literal as written in the script, quotes included. A default of an
        // empty text is therefore the two characters '' and still gets printed, which tells
        // "eventstatus TEXT ''" from a column without a default.
        if (!c.defaultValue.empty()) text += L" " + c.defaultValue;
        // No expected entry contains this suffix, so a column that gains NOT NULL makes the
        // comparison fail until the expectation is changed too.
        if (c.notNull) text += L" NOT NULL";
        out.push_back(text);
    }
    return out;
}

// The columns with a UNIQUE constraint, from SQLite's automatic indexes.
std::vector<std::wstring> UniqueColumns(CTvDatabase& db, const std::wstring& table) {
    // Works in two passes: first the names of the unique indexes, then the columns of each one.
    // The result is a flat list, so one index over two columns looks the same as two indexes over
    // one column each.
    std::vector<std::wstring> out;
    CTvDbStatement list(db);
    // The column called unique has to be quoted because UNIQUE is an SQL keyword.
    list.Prepare(L"SELECT name FROM pragma_index_list(" + QuoteIdentifier(table) + L") WHERE \"unique\"=1");
    std::vector<std::wstring> indexes;
    while (list.Step()) {
        std::wstring name;
        list.GetText(0, name);
        indexes.push_back(name);
    }
    for (const std::wstring& index : indexes) {
        CTvDbStatement info(db);
        info.PrepareBound(L"SELECT name FROM pragma_index_info(?)", {index});
        while (info.Step()) {
            std::wstring column;
            info.GetText(0, column);
            out.push_back(column);
        }
    }
    return out;
}

// Compares one finished file with its entries in ExpectedSchema. It returns void because the
// ASSERT macros require that, and a failed ASSERT leaves only this function: the calling test
// carries on.
void ExpectSchema(const TempFolder& folder, const std::wstring& file) {
    CTvDatabase db;
    ASSERT_TRUE(db.Open(folder.File(file), false, true)) << file.c_str();
    std::vector<std::wstring> tables;
    db.ListTables(tables);
    // Collects the names expected for this file so that the set comparison after the loop also
    // catches a table the schema doesn't list. The loop alone would notice only missing or
    // differing tables.
    std::set<std::wstring> expectedTables;
    for (const ExpectedTable& t : ExpectedSchema()) {
        if (t.file != file) continue;
        expectedTables.insert(t.table);
        EXPECT_EQ(DescribeColumns(db, t.table), t.columns) << file.c_str() << " " << t.table;
        EXPECT_EQ(UniqueColumns(db, t.table), t.unique) << file.c_str() << " " << t.table;
    }
    EXPECT_EQ(std::set<std::wstring>(tables.begin(), tables.end()), expectedTables) << file.c_str();
    EXPECT_EQ(ReadOne(db, L"PRAGMA user_version"), L"30") << file.c_str();
    EXPECT_FALSE(db.IsCorrupted());
}

// Fills a file directly, outside the model.
void Exec(const std::wstring& path, const std::wstring& sql) {
    // The connection is local to the helper, so tests can fill a file between two uses of a model.
    // A failed ASSERT returns from here only, and the test then continues with a file that lacks
    // the rows.
    CTvDatabase db;
    ASSERT_TRUE(db.Open(path, false, false));
    ASSERT_TRUE(db.Execute(sql)) << db.GetLastErrorText().c_str();
}

// Builds the three files through the full sequence of Init, Copy and Close. Close can't be left
// out: the files get their real names only there, as the test of an interrupted creation shows.
void CreateAll(const TempFolder& folder) {
    DbModel model;
    ASSERT_TRUE(model.Init(folder.Path(), {L"core.db", L"pp.db", L"report.db"}));
    ASSERT_TRUE(model.Copy({}, true));
    ASSERT_TRUE(model.Close());
}

// Has the form RestoreClientId accepts: 32 hexadecimal digits, a dash and 12 more digits, 45
// characters in total.
const std::wstring kClientId = L"0123456789abcdef0123456789abcdef-0123456789ab";

}  // namespace

TEST(DbModel, CreatesEveryFileExactlyAsItsScriptSays) {
    TempFolder folder;
    CreateAll(folder);
    for (const wchar_t* file : {L"core.db", L"pp.db", L"report.db"}) ExpectSchema(folder, file);

    CTvDatabase core;
    ASSERT_TRUE(core.Open(folder.File(L"core.db"), false, true));
    // The creation script itself inserts these rows, one for each id in the loop below. Other
    // tests rely on the same count to recognise a keystore that came from the script.
    EXPECT_EQ(CountRows(core, L"tb_keystore"), 3);
    for (const wchar_t* id : {L"e4924ad0-c513-11e3-be43-ef8523d0c858", L"d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43",
                              L"19d9d9d8-49be-4624-9925-78b60551327c"}) {
        std::vector<std::wstring> row;
        ASSERT_TRUE(core.QueryRow(L"SELECT app_key,shared_key,vendor_id,hash_iterations,secure_padding_length,"
                                  L"security_type,security_version FROM tb_keystore WHERE app_id=?",
                                  {id}, row));
        // QueryRow delivers every selected value as text, so the iteration count and the padding
        // length are compared as strings too.
        EXPECT_EQ(row, (std::vector<std::wstring>{BuildConfig::kDefaultAppKey, BuildConfig::kDefaultSharedKey,
                                                  L"8943a890-c513-11e3-be43-ef8523d0c858", L"1000", L"6", L"1", L"V1"}));
    }
    // A new file leaves nothing of its building behind.
    for (const wchar_t* leftover : {L"core.db.new", L"core.db.new-journal", L"pp.db.new", L"report.db.new"})
        EXPECT_FALSE(folder.Exists(leftover)) << leftover;
}

TEST(DbModel, CreateRefusesEmptyArgumentsAndCreatesOnlyOnce) {
    TempFolder folder;
    DbModel model;
    EXPECT_FALSE(model.Init(L"", {L"core.db"}));
    EXPECT_FALSE(model.Init(folder.Path(), {}));
    EXPECT_FALSE(model.Create(L"", {L"core.db"}, false));
    EXPECT_FALSE(model.Create(folder.Path(), {}, false));
    // From here on the model holds pp.db. The next call names core.db and still reports success,
    // but adds nothing, which the checks after it confirm both in the model and on disk.
    ASSERT_TRUE(model.Create(folder.Path(), {L"pp.db"}, false));
    EXPECT_TRUE(model.Create(folder.Path(), {L"core.db"}, false)) << "a model that holds files returns at once";
    // File names are matched without regard to letter case: the file was created as "pp.db".
    EXPECT_TRUE(model.IsOpen(L"PP.DB"));
    EXPECT_FALSE(model.IsOpen(L"core.db"));
    EXPECT_TRUE(model.Close());
    EXPECT_TRUE(folder.Exists(L"pp.db"));
    EXPECT_FALSE(folder.Exists(L"core.db"));
}

TEST(DbModel, UnknownFileNameIsSkipped) {
    TempFolder folder;
    storagetest::LogCapture log;
    Telemetry::SessionWrap session;
    DbModel model(&session);
    // A name without a script doesn't make the call fail. The model reports it through an event in
    // the session and goes on with pp.db.
    EXPECT_TRUE(model.Create(folder.Path(), {L"other.db", L"pp.db"}, false));
    EXPECT_TRUE(storagetest::AnyStartsWith(storagetest::EventNames(session),
                                           L"DbModel:Create:Schema retrieval Failed:other.db"));
    model.Close();
    EXPECT_FALSE(folder.Exists(L"other.db"));
}

// A run that never reaches Close leaves the real file untouched (or absent), never half-made.
TEST(DbModel, InterruptedCreationLeavesNoHalfMadeFile) {
    // Three situations are tried in turn: no earlier file, a complete earlier file, and remains of
    // an earlier build. In the first two the model goes out of scope after Copy without Close,
    // which stands for a run that was cut off.
    TempFolder folder;
    {
        DbModel model;
        model.Init(folder.Path(), {L"core.db"});
        ASSERT_TRUE(model.Copy({}, true));
    }
    // Neither the real name nor the working name with the ".new" ending may remain once the model
    // is destroyed.
    EXPECT_FALSE(folder.Exists(L"core.db"));
    EXPECT_FALSE(folder.Exists(L"core.db.new"));

    CreateAll(folder);
    // Marks the present file. A newly built one would have no row in tb_tasks, so the count below
    // tells which of the two is on disk.
    Exec(folder.File(L"core.db"), L"INSERT INTO tb_tasks VALUES('kept','1')");
    {
        DbModel model;
        model.Init(folder.Path(), {L"core.db"});
        ASSERT_TRUE(model.Copy({}, true));
    }
    CTvDatabase core;
    ASSERT_TRUE(core.Open(folder.File(L"core.db"), false, true));
    EXPECT_EQ(CountRows(core, L"tb_tasks"), 1) << "the old file stays until a new one is complete";
    core.Close();

    // Leftovers of a process killed while building (a file and its hot journal) are not reused.
    storagetest::WriteBytes(folder.File(L"pp.db.new"), std::string(8192, 'q'));
    // SQLite looks for a journal beside a file when it opens it, so a stale journal has to go
    // together with the stale file rather than be paired with the new one.
    storagetest::WriteBytes(folder.File(L"pp.db.new-journal"), std::string(1024, 'j'));
    DbModel model;
    model.Init(folder.Path(), {L"pp.db"});
    ASSERT_TRUE(model.Copy({}, true));
    ASSERT_TRUE(model.Close());
    // The garbage written above is no database, so a matching schema proves that pp.db was built
    // from nothing and not on top of the leftover.
    ExpectSchema(folder, L"pp.db");
    EXPECT_FALSE(folder.Exists(L"pp.db.new-journal"));
}

TEST(DbModel, ExistingFileKeptWithoutDropAndReplacedWithDrop) {
    TempFolder folder;
    CreateAll(folder);
    // The row serves as a marker in both halves of the test: it must survive a Create with false
    // as its last argument and be gone after one with true.
    Exec(folder.File(L"core.db"), L"INSERT INTO tb_tasks VALUES('a','1')");
    {
        storagetest::LogCapture log;
        DbModel model;
        model.Init(folder.Path(), {L"core.db"});
        ASSERT_TRUE(model.Create(folder.Path(), {L"core.db"}, false));
        ASSERT_TRUE(model.Close());
        EXPECT_TRUE(log.Contains("should not create schema  on "));
    }
    {
        // The reading connection has its own block so that it is gone before the second model
        // replaces the file; on Windows an open handle can block that.
        CTvDatabase core;
        core.Open(folder.File(L"core.db"), false, true);
        EXPECT_EQ(CountRows(core, L"tb_tasks"), 1);
    }
    Telemetry::SessionWrap session;
    DbModel model(&session);
    model.Init(folder.Path(), {L"core.db"});
    ASSERT_TRUE(model.Create(folder.Path(), {L"core.db"}, true));
    ASSERT_TRUE(model.Close());
    EXPECT_TRUE(storagetest::AnyStartsWith(storagetest::EventNames(session),
                                           L"DbModel:Create:Dropping all tables For recreation:"));
    CTvDatabase core;
    core.Open(folder.File(L"core.db"), false, true);
    // The marker row is gone, while the keystore is back at the three rows of the script. The file
    // was therefore rebuilt and filled again, not merely emptied.
    EXPECT_EQ(CountRows(core, L"tb_tasks"), 0);
    EXPECT_EQ(CountRows(core, L"tb_keystore"), 3);
}

TEST(DbModel, InvalidExistingFileIsDeletedAndCreated) {
    TempFolder folder;
    // 3000 letters lack the header that every SQLite file starts with. The file exists but can't
    // be used, so it has to be replaced even though Create is called without the drop flag.
    storagetest::WriteBytes(folder.File(L"report.db"), std::string(3000, 'x'));
    storagetest::LogCapture log;
    DbModel model;
    model.Init(folder.Path(), {L"report.db"});
    ASSERT_TRUE(model.Create(folder.Path(), {L"report.db"}, false));
    ASSERT_TRUE(model.Close());
    EXPECT_TRUE(log.Contains("may be invalid"));
    ExpectSchema(folder, L"report.db");
}

TEST(DbModel, CopyTableUsesSharedColumnsAndQuotesNames) {
    TempFolder folder;
    // Holds a double quote and a complete DROP statement. If CopyTable put the name into its SQL
    // without quoting, the statement could break apart at the semicolon; the table keep in the
    // target shows whether that happened.
    const std::wstring hostile = L"we\"ird; DROP TABLE keep; --";
    // The source has the columns a, b"q and gone. The target below has b"q first, then a, and adds
    // fresh. Only the two shared ones may be copied, and they must be paired by name, since
    // pairing by position would swap their values.
    Exec(folder.File(L"src.db"), L"CREATE TABLE " + QuoteIdentifier(hostile) +
                                     L"(a, \"b\"\"q\", gone);INSERT INTO " + QuoteIdentifier(hostile) +
                                     L" VALUES('1','2','3'),('4',NULL,'6')");
    Exec(folder.File(L"dst.db"), L"CREATE TABLE keep(x);CREATE TABLE " + QuoteIdentifier(hostile) +
                                     L"(\"b\"\"q\", a, fresh DEFAULT 'dflt')");
    CTvDatabase src, dst;
    ASSERT_TRUE(src.Open(folder.File(L"src.db"), false, true));
    ASSERT_TRUE(dst.Open(folder.File(L"dst.db"), false, false));
    DbModel model;
    // Starts at a value that no copy can produce, so the 2 checked below must have been written by
    // CopyTable.
    int rows = -1;
    ASSERT_TRUE(model.CopyTable(hostile, src, dst, rows));
    EXPECT_EQ(rows, 2);
    // In SQL, joining a NULL with || gives NULL, and group_concat leaves such rows out. Had the
    // NULL of the second source row been kept, only "1:2:dflt" would come back; "4::dflt" shows
    // the empty text in its place.
    EXPECT_EQ(ReadOne(dst, L"SELECT group_concat(a || ':' || \"b\"\"q\" || ':' || fresh, ',') FROM " +
                               QuoteIdentifier(hostile)),
              L"1:2:dflt,4::dflt") << "a NULL is copied as an empty text";
    std::vector<std::wstring> tables;
    dst.ListTables(tables);
    EXPECT_NE(std::find(tables.begin(), tables.end(), L"keep"), tables.end());

    // The tables are added through separate connections while src and dst stay open. SQLite
    // notices the changed schema at the next statement, so both open connections see them. The
    // tables share a name but no column, which leaves nothing to copy.
    Exec(folder.File(L"dst.db"), L"CREATE TABLE other(z)");
    Exec(folder.File(L"src.db"), L"CREATE TABLE other(y)");
    Telemetry::SessionWrap session;
    DbModel withEvents(&session);
    EXPECT_FALSE(withEvents.CopyTable(L"other", src, dst, rows));
    EXPECT_EQ(storagetest::EventNames(session),
              (std::vector<std::wstring>{L"DbModel:Merge:No field to merge for table:other"}));
    // The table exists on neither side, which is reported as a failure rather than as a copy of
    // zero rows.
    EXPECT_FALSE(withEvents.CopyTable(L"absent", src, dst, rows));
}

TEST(DbModel, CopyTablesOnlyIntoEmptyTables) {
    TempFolder folder;
    CreateAll(folder);
    Exec(folder.File(L"pp.db"), L"INSERT INTO tb_policy(appId,config) VALUES('p1','c1'),('p2','c2');"
                                L"INSERT INTO tb_servicediscovery(appid) VALUES('s1')");
    // Gives the target table a row of its own. CopyTables must then leave tb_policy alone, and p1
    // and p2 may not appear beside "mine".
    Exec(folder.File(L"core.db"), L"INSERT INTO tb_policy(appId,config) VALUES('mine','x')");
    DbModel model;
    // Neither Create nor Copy follows: Init is enough for CopyTables to write into a core.db that
    // already exists. ExecuteQuery differs here, as its own test shows.
    model.Init(folder.Path(), {L"core.db"});
    EXPECT_FALSE(model.CopyTables({L"tb_policy"}, L"", L"core.db", true));
    // Source and target are the same file in different letter case, and that is refused just like
    // the empty source name above.
    EXPECT_FALSE(model.CopyTables({L"tb_policy"}, L"core.db", L"CORE.DB", true));
    // The four names cover a filled target, an empty target, an empty source and a table that
    // doesn't exist. None of them turns the result into a failure, so true doesn't mean that rows
    // were copied for every name.
    EXPECT_TRUE(model.CopyTables({L"tb_policy", L"tb_servicediscovery", L"tb_custompolicy", L"tb_nosuch"}, L"pp.db",
                                 L"core.db", true));
    EXPECT_FALSE(model.CopyTables({L"tb_policy"}, L"pp.db", L"report.db", true)) << "not one of the model's files";
    ASSERT_TRUE(model.Close());
    CTvDatabase core;
    core.Open(folder.File(L"core.db"), false, true);
    EXPECT_EQ(ReadOne(core, L"SELECT group_concat(appId) FROM tb_policy"), L"mine");
    // tb_servicediscovery was empty in core.db, so its row from pp.db arrived in the same call
    // that skipped tb_policy.
    EXPECT_EQ(ReadOne(core, L"SELECT group_concat(appid) FROM tb_servicediscovery"), L"s1");
}

TEST(DbModel, RestoreClientIdAndProperties) {
    TempFolder folder;
    storagetest::LogCapture log;
    DbModel model;
    model.Init(folder.Path(), {L"core.db", L"pp.db"});
    EXPECT_FALSE(model.RestoreClientId(kClientId)) << "nothing open yet";
    EXPECT_FALSE(model.SetProperty(L"qel_version", L"1"));
    // Opens the files named in Init. The same calls that failed just above are accepted from here
    // on.
    ASSERT_TRUE(model.Copy({}, true));

    EXPECT_FALSE(model.RestoreClientId(L""));
    // A plain GUID has 36 characters with dashes in other places, so it doesn't match the expected
    // form of 32 digits, dash, 12 digits.
    EXPECT_FALSE(model.RestoreClientId(L"01234567-89ab-cdef-0123-456789abcdef"));
    // The refused text is named by its prefix and length only.
    EXPECT_TRUE(log.Contains("Invalid clientid passed for restore 0123...(36)")) << log.Text();
    // The complete id may not reach the log, not even when it is refused.
    EXPECT_FALSE(log.Contains("01234567-89ab-cdef-0123-456789abcdef"));
    // Has the right length of 45, but an underscore where the dash belongs.
    EXPECT_FALSE(model.RestoreClientId(L"0123456789abcdef0123456789abcdef_0123456789ab"));
    // The right length and dash, but a line break inside: it would end a request header.
    EXPECT_FALSE(model.RestoreClientId(L"0123456789abcdef0123456789abcd\r\n-0123456789ab"));
    EXPECT_TRUE(model.RestoreClientId(kClientId));
    // The id is well formed but differs from the stored one. The call reports success without
    // writing; the row read at the end still has kClientId, and the table has just one row.
    EXPECT_TRUE(model.RestoreClientId(L"ffffffffffffffffffffffffffffffff-ffffffffffff")) << "present: kept";
    EXPECT_FALSE(model.SetProperty(L"", L"x"));
    EXPECT_TRUE(model.SetProperty(L"qel_version", L"1"));
    // The second write replaces the first value instead of adding a row. The name column is
    // unique, so the table ends with one row holding "2".
    EXPECT_TRUE(model.SetProperty(L"qel_version", L"2"));
    ASSERT_TRUE(model.Close());

    CTvDatabase core;
    core.Open(folder.File(L"core.db"), false, true);
    std::vector<std::wstring> row;
    ASSERT_TRUE(core.QueryRow(L"SELECT * FROM tb_deviceinfo", {}, row));
    // Besides the id, RestoreClientId fills the remaining columns with these starting values.
    // SELECT * returns them in script order: deviceid, tempid, ttl, lastEnrollmentTime,
    // enrollstatus.
    EXPECT_EQ(row, (std::vector<std::wstring>{kClientId, L"00000000-0000-0000-0000-000000000000", L"0", L"0",
                                              L"enrolled"}));
    EXPECT_EQ(CountRows(core, L"tb_deviceinfo"), 1);
    EXPECT_EQ(ReadOne(core, L"SELECT value FROM tb_cdcproperties WHERE name='qel_version'"), L"2");
    EXPECT_EQ(CountRows(core, L"tb_cdcproperties"), 1);
}

TEST(DbModel, ExecuteQueryRunsOnEveryFileOfTheTable) {
    TempFolder folder;
    CreateAll(folder);
    // Each file gets its own row with ttl 9, so the zeros read at the end prove that the update
    // reached both files and not just the first one containing the table.
    Exec(folder.File(L"core.db"), L"INSERT INTO tb_servicediscovery(appid,ttl) VALUES('a','9')");
    Exec(folder.File(L"pp.db"), L"INSERT INTO tb_servicediscovery(appid,ttl) VALUES('b','9')");
    DbModel model;
    // Init only names the files. Although both exist on disk, ExecuteQuery refuses to work until
    // Create has opened them.
    model.Init(folder.Path(), {L"core.db", L"pp.db"});
    EXPECT_FALSE(model.ExecuteQuery(L"tb_servicediscovery", L"UPDATE tb_servicediscovery SET ttl=0"))
        << "nothing open";
    // With false as the last argument the existing files are opened as they are, and the rows
    // inserted above stay in place.
    ASSERT_TRUE(model.Create(folder.Path(), {L"core.db", L"pp.db"}, false));
    EXPECT_FALSE(model.ExecuteQuery(L"", L"UPDATE tb_servicediscovery SET ttl=0"));
    EXPECT_TRUE(model.ExecuteQuery(L"tb_servicediscovery", L"UPDATE tb_servicediscovery SET ttl=0"));
    EXPECT_TRUE(model.ExecuteQuery(L"tb_servicediscovery", L"UPDATE nosuch SET x=1")) << "statement results ignored";
    ASSERT_TRUE(model.Close());
    for (const wchar_t* file : {L"core.db", L"pp.db"}) {
        CTvDatabase db;
        db.Open(folder.File(file), false, true);
        EXPECT_EQ(ReadOne(db, L"SELECT ttl FROM tb_servicediscovery"), L"0") << file;
    }
}

TEST(FileSystem, Operations) {
    TempFolder folder;
    storagetest::LogCapture log;
    const std::wstring a = folder.File(L"a.bin"), b = folder.File(L"b.bin");
    // The content is larger than a small buffer would hold and repeats every 256 bytes. As 31 is
    // odd, each byte value occurs, including zero and line breaks, so a copy that treated the data
    // as text would show.
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    storagetest::WriteBytes(a, bytes);
    // The target already exists with other content, and Copy must replace it completely rather
    // than refuse or append.
    storagetest::WriteBytes(b, "old content that is longer than nothing");

    EXPECT_TRUE(FileSystem::FileExists(a));
    EXPECT_FALSE(FileSystem::FileExists(folder.Path()));
    EXPECT_FALSE(FileSystem::FileExists(folder.File(L"none")));

    EXPECT_TRUE(FileSystem::Copy(a, b));
    EXPECT_EQ(storagetest::ReadBytes(b), bytes);
    EXPECT_FALSE(FileSystem::Copy(L"", b));
    EXPECT_FALSE(FileSystem::Copy(folder.File(L"none"), b));
    EXPECT_TRUE(log.Contains("does not exist"));
    // The same file under a different spelling. Copy must recognise this before it opens the
    // target for writing, since truncating the target would destroy the source; the bytes of a are
    // therefore read again afterwards.
    std::wstring upper = a;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    EXPECT_TRUE(FileSystem::Copy(a, upper));
    EXPECT_TRUE(log.Contains("srcfile destFile same"));
    EXPECT_EQ(storagetest::ReadBytes(a), bytes);
    EXPECT_FALSE(FileSystem::Copy(a, folder.Path())) << "a folder cannot be the destination";

    SetFileAttributesW(b.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(FileSystem::MakeFileWritable(b));
    EXPECT_TRUE(log.Contains("is marked readonly.So reverting it."));
    EXPECT_FALSE(GetFileAttributesW(b.c_str()) & FILE_ATTRIBUTE_READONLY);
    // The file is writable by now, and having nothing to change counts as success. A folder and a
    // missing file are failures.
    EXPECT_TRUE(FileSystem::MakeFileWritable(b));
    EXPECT_FALSE(FileSystem::MakeFileWritable(folder.Path()));
    EXPECT_FALSE(FileSystem::MakeFileWritable(folder.File(L"none")));

    EXPECT_TRUE(FileSystem::Remove(b));
    // Removing a file that is already gone is reported as a failure and logged, so callers can't
    // use the result as "the file is absent".
    EXPECT_FALSE(FileSystem::Remove(b));
    EXPECT_TRUE(log.Contains("Failed  to Delete file"));
}

namespace {

// Files of the version before, filled with rows of every kind the restore treats specially.
void PopulateForUpgrade(const TempFolder& folder) {
    // Starts from files with the current schema and only adds rows. Most inserts name no columns,
    // so a column added to one of those tables in the script also requires a change here.
    CreateAll(folder);
    Exec(folder.File(L"core.db"),
         L"INSERT INTO tb_keystore(app_id,app_key) VALUES('extra-app','k');"
         L"INSERT INTO tb_messages VALUES('m1');"
         L"INSERT INTO tb_cdcdevices(mac_address) VALUES('00:11');"
         L"INSERT INTO tb_cdcnetworkmap(device_mac) VALUES('00:11');"
         L"INSERT INTO tb_cdcdiscoverycache(nwid) VALUES('n1');"
         L"INSERT INTO tb_servicediscovery(appid,ttl) VALUES('sd-core','3600');"
         L"INSERT INTO tb_policy(appId,lastRetrievalTime) VALUES('pol-core','12345');"
         L"INSERT INTO tb_tasks VALUES('task','99');"
         L"INSERT INTO tb_deviceinfo VALUES('" + kClientId + L"','t','1','2','enrolled');"
         L"INSERT INTO tb_cdcproperties VALUES('custom','v','1')");
    // The discovery row differs from the one in core.db, so that a test can tell which of the two
    // backups a restored row came from.
    Exec(folder.File(L"pp.db"),
         L"INSERT INTO tb_servicediscovery(appid,ttl) VALUES('sd-pp','3600');"
         L"INSERT INTO tb_appData VALUES('app','data','1');"
         L"INSERT INTO tb_devicecallback VALUES('app','c:\\x.dll')");
    // Format 1 and status 2 are chosen to differ from the values a restore sets itself, and the
    // upload row has mixed case, so each adjustment is visible afterwards.
    Exec(folder.File(L"report.db"),
         L"INSERT INTO tb_events(appId,eventType,data,eventformat,eventstatus) VALUES('a','t','d','1','2');"
         L"INSERT INTO tb_iosasync VALUES('tok','1,2','3');"
         L"INSERT INTO tb_eventupload VALUES('AppX','TypeY','5')");
}

}  // namespace

TEST(DBSetup, BackupThenRestoreAroundAnUpgrade) {
    TempFolder folder;
    PopulateForUpgrade(folder);
    // The backup name is already taken by a file that isn't a database. Backup has to overwrite
    // it, or the later restore would read this text instead of the rows of core.db.
    storagetest::WriteBytes(folder.File(L"coreprev.db"), "stale backup of an earlier run");
    ASSERT_TRUE(DBSetup::Backup(folder.Path()));
    for (const wchar_t* name : {L"core.db", L"pp.db", L"report.db"}) EXPECT_FALSE(folder.Exists(name)) << name;
    for (const wchar_t* name : {L"coreprev.db", L"ppprev.db", L"reportprev.db"}) EXPECT_TRUE(folder.Exists(name)) << name;
    // Backup must not produce this name, because Restore treats such a file as the source of a
    // major upgrade and then ignores coreprev.db.
    EXPECT_FALSE(folder.Exists(L"qelprev.db"));

    ActiveConfig config(folder.Path());
    storagetest::FakeStore store;
    config.UseStore(&store);
    Telemetry::SessionWrap session;
    // Taken before the restore starts, so it is a lower bound for the time stored in
    // dbupgrade_time.
    const long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(DBSetup::Restore(&session, folder.Path()));
    // A successful restore removes the backups it used; the failure test below shows that they
    // stay otherwise.
    for (const wchar_t* name : {L"coreprev.db", L"ppprev.db", L"reportprev.db"}) EXPECT_FALSE(folder.Exists(name)) << name;
    EXPECT_TRUE(storagetest::AnyStartsWith(storagetest::EventNames(session), L"DBSetup:Restore:minor upgrade from  coreprev.db"));

    CTvDatabase core, pp, report;
    ASSERT_TRUE(core.Open(folder.File(L"core.db"), false, true));
    ASSERT_TRUE(pp.Open(folder.File(L"pp.db"), false, true));
    ASSERT_TRUE(report.Open(folder.File(L"report.db"), false, true));
    // The exception tables come back as the script makes them.
    EXPECT_EQ(CountRows(core, L"tb_keystore"), 3);
    // PopulateForUpgrade put one row into each of these tables, so a count of zero means that the
    // rows were left behind deliberately and not that there were none.
    for (const wchar_t* table : {L"tb_messages", L"tb_cdcdevices", L"tb_cdcnetworkmap", L"tb_cdcdiscoverycache"})
        EXPECT_EQ(CountRows(core, table), 0) << table;
    EXPECT_EQ(ReadOne(core, L"SELECT lastExecution FROM tb_tasks WHERE name='task'"), L"99");
    EXPECT_EQ(ReadOne(core, L"SELECT deviceid FROM tb_deviceinfo"), kClientId);
    EXPECT_EQ(ReadOne(core, L"SELECT value FROM tb_cdcproperties WHERE name='custom'"), L"v");
    // Discovery rows of core.db's backup land in both files; pp.db's own copy is then skipped.
    EXPECT_EQ(ReadOne(core, L"SELECT group_concat(appid) FROM tb_servicediscovery"), L"sd-core");
    EXPECT_EQ(ReadOne(pp, L"SELECT group_concat(appid) FROM tb_servicediscovery"), L"sd-core");
    EXPECT_EQ(ReadOne(pp, L"SELECT data FROM tb_appData WHERE appid='app'"), L"data");
    EXPECT_EQ(CountRows(pp, L"tb_devicecallback"), 1);
    // The fix-ups.
    EXPECT_EQ(ReadOne(core, L"SELECT ttl FROM tb_servicediscovery"), L"0");
    EXPECT_EQ(ReadOne(core, L"SELECT lastRetrievalTime FROM tb_policy"), L"0");
    // Reads status first, then format: the status went from 2 to 0, while the format kept its 1.
    // Events without a format column are covered by the test of a changed table.
    EXPECT_EQ(ReadOne(report, L"SELECT eventstatus || '/' || eventformat FROM tb_events"), L"0/1");
    EXPECT_EQ(CountRows(report, L"tb_iosasync"), 0);
    EXPECT_EQ(ReadOne(report, L"SELECT appid || '/' || eventType FROM tb_eventupload"), L"appx/typey");
    // The properties.
    EXPECT_EQ(ReadOne(core, L"SELECT value FROM tb_cdcproperties WHERE name='qel_version'"), L"3.3.122.0");
    const std::wstring upgrade = ReadOne(core, L"SELECT value FROM tb_cdcproperties WHERE name='dbupgrade_time'");
    // rfind with position 0 is a test for a prefix. It is an ASSERT because the next line cuts off
    // those 10 characters and converts the rest, and both steps throw on a text of another shape.
    ASSERT_EQ(upgrade.rfind(L"3.3.122.0|", 0), 0u) << upgrade.c_str();
    EXPECT_GE(std::stoll(upgrade.substr(10)), before);
    // A restore from backups records only dbupgrade_time. The next test checks the opposite case,
    // where new files get dbsetup_time alone.
    EXPECT_EQ(ReadOne(core, L"SELECT COUNT(*) FROM tb_cdcproperties WHERE name='dbsetup_time'"), L"0");
    for (CTvDatabase* db : {&core, &pp, &report}) {
        EXPECT_FALSE(db->IsCorrupted());
        EXPECT_EQ(ReadOne(*db, L"PRAGMA user_version"), L"30");
    }
}

TEST(DBSetup, RestoreWithoutBackupsCreatesFreshFiles) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    storagetest::FakeStore store;
    // With no backup to read an id from, the one in the store has to end up in tb_deviceinfo.
    store.m_values[L"clid"] = kClientId;
    config.UseStore(&store);
    // A null session is accepted; the restore then runs without a place for its events.
    ASSERT_TRUE(DBSetup::Restore(nullptr, folder.Path()));
    for (const wchar_t* file : {L"core.db", L"pp.db", L"report.db"}) ExpectSchema(folder, file);
    CTvDatabase core;
    core.Open(folder.File(L"core.db"), false, true);
    EXPECT_EQ(ReadOne(core, L"SELECT deviceid FROM tb_deviceinfo"), kClientId);
    EXPECT_EQ(ReadOne(core, L"SELECT value FROM tb_cdcproperties WHERE name='qel_version'"), L"3.3.122.0");
    // Only the first 10 characters, the version and the bar, are compared, because a varying part
    // follows them.
    EXPECT_EQ(ReadOne(core, L"SELECT substr(value,1,10) FROM tb_cdcproperties WHERE name='dbsetup_time'"),
              L"3.3.122.0|");
    EXPECT_EQ(ReadOne(core, L"SELECT COUNT(*) FROM tb_cdcproperties WHERE name='dbupgrade_time'"), L"0");
}

// A table that changed between versions comes back through the columns both versions share.
TEST(DBSetup, RestoreCopiesSharedColumnsOfAChangedTable) {
    TempFolder folder;
    Exec(folder.File(L"coreprev.db"),
         L"CREATE TABLE tb_policy(appId TEXT,config TEXT,lastRetrievalTime TEXT,obsolete TEXT);"
         L"INSERT INTO tb_policy VALUES('app1','{}','77','old');"
         L"CREATE TABLE tb_retired(a);INSERT INTO tb_retired VALUES(1)");
    // There is no ppprev.db in this test, so the restore also has to cope with an incomplete set
    // of backups.
    Exec(folder.File(L"reportprev.db"),
         L"CREATE TABLE tb_events(appId TEXT,eventType TEXT,data TEXT);INSERT INTO tb_events VALUES('a','t','d')");
    ActiveConfig config(folder.Path());
    ASSERT_TRUE(DBSetup::Restore(nullptr, folder.Path()));
    CTvDatabase core, report;
    core.Open(folder.File(L"core.db"), false, true);
    report.Open(folder.File(L"report.db"), false, true);
    std::vector<std::wstring> row;
    ASSERT_TRUE(core.QueryRow(L"SELECT appId,config,lastRetrievalTime,params IS NULL,etag IS NULL FROM tb_policy", {}, row));
    // "app1" and "{}" are copied. The time 77 becomes 0 through the adjustment made after an
    // upgrade, and the last two values are the results of IS NULL: params and etag are missing in
    // the old table and have no default.
    EXPECT_EQ(row, (std::vector<std::wstring>{L"app1", L"{}", L"0", L"1", L"1"}));
    std::vector<std::wstring> tables;
    core.ListTables(tables);
    // Restored tables come from the new script, so one that exists only in the backup is dropped
    // with its rows.
    EXPECT_EQ(std::find(tables.begin(), tables.end(), L"tb_retired"), tables.end());
    // New columns take their defaults; events of the old version get format 0 and status 0.
    row.clear();
    ASSERT_TRUE(report.QueryRow(L"SELECT sourceId,eventformat,eventstatus FROM tb_events", {}, row));
    // The first value is the four-letter text NULL, which is the declared default of sourceId, and
    // not an SQL null.
    EXPECT_EQ(row, (std::vector<std::wstring>{L"NULL", L"0", L"0"}));
}

TEST(DBSetup, MajorUpgradeFromTheSingleFile) {
    TempFolder folder;
    // One file holds tables that now belong to three. The checks below follow each to its place:
    // discovery rows to core.db and pp.db, tb_appid to pp.db, tb_telemetrystore to report.db.
    // Messages are discarded as in a minor upgrade.
    Exec(folder.File(L"qelprev.db"),
         L"CREATE TABLE tb_servicediscovery(appid TEXT,sdjson TEXT,ttl TEXT);"
         L"INSERT INTO tb_servicediscovery VALUES('sd','{}','100');"
         L"CREATE TABLE tb_appid(app_id TEXT,state TEXT);INSERT INTO tb_appid VALUES('app','on');"
         L"CREATE TABLE tb_telemetrystore(id TEXT,jsonvalue TEXT);INSERT INTO tb_telemetrystore VALUES('t','{}');"
         L"CREATE TABLE tb_messages(message TEXT);INSERT INTO tb_messages VALUES('dropped')");
    // A decoy: with both kinds of backup present the single file wins. The task row must not be
    // restored, and this file must remain on disk because it wasn't used.
    Exec(folder.File(L"coreprev.db"), L"CREATE TABLE tb_tasks(name,lastExecution);INSERT INTO tb_tasks VALUES('x','1')");
    ActiveConfig config(folder.Path());
    Telemetry::SessionWrap session;
    ASSERT_TRUE(DBSetup::Restore(&session, folder.Path()));
    EXPECT_TRUE(storagetest::AnyStartsWith(storagetest::EventNames(session), L"DBSetup:Restore:major upgrade from  qelprev.db"));
    EXPECT_FALSE(folder.Exists(L"qelprev.db"));
    EXPECT_TRUE(folder.Exists(L"coreprev.db")) << "only the single file was a source";
    CTvDatabase core, pp, report;
    core.Open(folder.File(L"core.db"), false, true);
    pp.Open(folder.File(L"pp.db"), false, true);
    report.Open(folder.File(L"report.db"), false, true);
    EXPECT_EQ(CountRows(core, L"tb_tasks"), 0);
    EXPECT_EQ(ReadOne(core, L"SELECT appid FROM tb_servicediscovery"), L"sd");
    EXPECT_EQ(ReadOne(pp, L"SELECT appid FROM tb_servicediscovery"), L"sd");
    EXPECT_EQ(ReadOne(pp, L"SELECT state FROM tb_appid"), L"on");
    EXPECT_EQ(ReadOne(report, L"SELECT id FROM tb_telemetrystore"), L"t");
    EXPECT_EQ(CountRows(core, L"tb_messages"), 0);
}

TEST(DBSetup, FailuresKeepTheCopies) {
    TempFolder folder;
    PopulateForUpgrade(folder);
    // A backup name taken by a folder: that file cannot be copied and so is not removed.
    CreateDirectoryW(folder.File(L"reportprev.db").c_str(), nullptr);
    // Backup reports success although report.db couldn't be copied. What protects the data is that
    // an original is removed only after its copy exists, so callers can't take true to mean that
    // each file was backed up.
    ASSERT_TRUE(DBSetup::Backup(folder.Path()));
    EXPECT_TRUE(folder.Exists(L"report.db"));
    EXPECT_FALSE(folder.Exists(L"core.db"));
    // Clears the folder and the original report.db, so the second half runs with backups of
    // core.db and pp.db only.
    RemoveDirectoryW(folder.File(L"reportprev.db").c_str());
    DeleteFileW(folder.File(L"report.db").c_str());

    // core.db cannot be put in place (a folder holds its name): the restore fails and keeps its sources.
    CreateDirectoryW(folder.File(L"core.db").c_str(), nullptr);
    ActiveConfig config(folder.Path());
    EXPECT_FALSE(DBSetup::Restore(nullptr, folder.Path()));
    // Both sources must survive the failed attempt, including that of pp.db, whose own target
    // wasn't blocked. Otherwise a repeated restore would find nothing to read.
    EXPECT_TRUE(folder.Exists(L"coreprev.db"));
    EXPECT_TRUE(folder.Exists(L"ppprev.db"));
    // With the obstacle gone, the same call succeeds on what the first attempt left in the folder.
    RemoveDirectoryW(folder.File(L"core.db").c_str());
    ASSERT_TRUE(DBSetup::Restore(nullptr, folder.Path()));
    EXPECT_FALSE(folder.Exists(L"coreprev.db"));
    CTvDatabase core;
    core.Open(folder.File(L"core.db"), false, true);
    // The task row from the original core.db has passed through the backup, a failed restore and a
    // repeated one.
    EXPECT_EQ(ReadOne(core, L"SELECT lastExecution FROM tb_tasks"), L"99");
}
