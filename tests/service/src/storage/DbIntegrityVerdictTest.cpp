// The remembered integrity verdict: an open skips the full check only while the file is as this
// process last checked or wrote it (through any store handle, checked or not); damage found by a statement, and any change made by someone
// else, bring the check (and the repair) back at the next open.
#include "storage/DbIntegrityVerdict.h"

#include "storage/DbModel.h"
#include "storage/DbRepair.h"
#include "storage/TvQELDatabase.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::CountRows;
using storagetest::DamageBehindTheStamp;
using storagetest::TempFolder;

namespace {

// Builds a populated pp.db, lets the process form a verdict on it, then damages or replaces the
// file and watches what the next opens do. The presence of ppcorrupt.db and the "DB Corruption"
// log line show that a full check ran and led to a repair; their absence shows that the verdict
// was trusted. Order matters throughout: the handles that earn the verdict are closed before the
// damage, and the log capture starts after it. A new folder and active configuration for each case
// keep one file's history away from the next.
void CreatePpDb(const TempFolder& folder) {
    DbModel model;
    ASSERT_TRUE(model.Init(folder.Path(), {L"pp.db"}));
    ASSERT_TRUE(model.Copy({}, true));
    ASSERT_TRUE(model.Close());
    CTvDatabase pp;
    ASSERT_TRUE(pp.Open(folder.File(L"pp.db"), false, false));
    // One transaction around the 200 inserts saves a commit for each row. The rows carry about
    // 40,000 characters, so a full read of the table has to go through many pages.
    ASSERT_TRUE(pp.Execute(L"BEGIN"));
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(pp.ExecuteBound(L"INSERT INTO tb_devicecallback VALUES(?,?)",
                                    {L"app" + std::to_wstring(i), std::wstring(200, L'p')}));
    ASSERT_TRUE(pp.Execute(L"COMMIT"));
}

// The last argument asks for the integrity check; it is the only difference between this open and
// the one below.
bool OpenChecked(CTvQELDatabase& db) { return db.OpenV2(L"pp.db", false, true, L"", false, true); }
bool OpenUnchecked(CTvQELDatabase& db) { return db.OpenV2(L"pp.db", false, true, L"", false, false); }

// Closes its handle on return, so what remains is the process's knowledge of the file and not an
// open connection.
void CheckedOpen() {
    CTvQELDatabase db;
    ASSERT_TRUE(OpenChecked(db));
}

// Whether the table can be read in full through the handle.
bool ReadsAll(CTvQELDatabase& db) {
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"SELECT appid, dllpath FROM tb_devicecallback")) return false;
    while (statement.Step()) {
    }
    // The loop also stops on a read error, so only ReachedEnd proves that the whole table was
    // readable.
    return statement.ReachedEnd();
}

}  // namespace

// Each way of obtaining the verdict, followed by damage the stamp cannot see: the open trusts the
// verdict, the first statement that meets the damage fails and withdraws it, and the next open
// checks and repairs.
TEST(DbIntegrityVerdict, DamageUnderAVerdictIsFoundByTheNextStatementAndHealedAtTheNextOpen) {
    struct Case {
        const char* name;
        // An ASSERT inside one of these functions leaves that function only; the loop below still
        // goes on with the case.
        std::function<void(const TempFolder&)> obtainVerdict;
    };
    const Case cases[] = {
        {"first checked open",
         [](const TempFolder&) {
             CTvQELDatabase db;
             ASSERT_TRUE(OpenChecked(db));
         }},
        {"service-start validation",
         [](const TempFolder& folder) { ASSERT_TRUE(DbRepair::IsDBOk(nullptr, folder.Path(), L"pp.db")); }},
        {"own commit after the check",
         [](const TempFolder&) {
             CTvQELDatabase db;
             ASSERT_TRUE(OpenChecked(db));
             // This commit changes the file after it was checked. The verdict has to move along
             // with the process's own write, or the next open would pay for a full check again.
             ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_devicecallback VALUES(?,?)", {L"own", L"c:\\own.dll"}));
         }},
        {"own transaction after the check",
         [](const TempFolder&) {
             CTvQELDatabase db;
             ASSERT_TRUE(OpenChecked(db));
             // The same rule for an explicit transaction, where the file changes at Commit and not
             // at the DELETE.
             CTvDbTransaction transaction(db);
             ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {L"app1"}));
             ASSERT_TRUE(transaction.Commit());
         }},
        {"own commits through an open without the check",
         [](const TempFolder&) {
             // The verdict must be earned here first, because the unchecked open that follows does
             // not produce one. What is tested is that its two commits carry the existing verdict
             // forward.
             CheckedOpen();
             CTvQELDatabase db;
             ASSERT_TRUE(OpenUnchecked(db));
             ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_devicecallback VALUES(?,?)", {L"own", L"c:\\own.dll"}));
             ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {L"app2"}));
         }},
        {"own prepared writes in a transaction of an open without the check",
         [](const TempFolder&) {
             CheckedOpen();
             CTvQELDatabase db;
             ASSERT_TRUE(OpenUnchecked(db));
             CTvDbTransaction transaction(db);
             // Declared after the transaction, so the statement is destroyed before it.
             CTvDbStatement insert(db);
             ASSERT_TRUE(insert.PrepareBound(L"INSERT INTO tb_devicecallback VALUES(?,?)", {L"own", L"c:\\own.dll"}));
             insert.Step();
             // Step returns no row for an INSERT, so its result says nothing about success;
             // ReachedEnd does.
             ASSERT_TRUE(insert.ReachedEnd());
             ASSERT_TRUE(transaction.Commit());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ActiveConfig config(folder.Path());
        CreatePpDb(folder);
        c.obtainVerdict(folder);
        // The function above has closed its handles by now, so the damage hits a file that none of
        // them holds open.
        ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"pp.db")));

        storagetest::LogCapture log;
        {
            CTvQELDatabase db;
            ASSERT_TRUE(OpenChecked(db));
            // A full check at this open would have found the damage and left this copy behind.
            EXPECT_FALSE(folder.Exists(L"ppcorrupt.db")) << "the verdict spared the full check";
            EXPECT_FALSE(ReadsAll(db)) << "the damage is met by the first statement that reads it";
        }
        // Meeting the damage only withdraws the verdict. The repair waits for the next open and
        // does not run under the handle in use.
        EXPECT_FALSE(log.Contains("DB Corruption"));
        {
            CTvQELDatabase db;
            ASSERT_TRUE(OpenChecked(db));
            EXPECT_TRUE(log.Contains("DB Corruption...attempting to re-create."));
            EXPECT_TRUE(folder.Exists(L"ppcorrupt.db"));
            // Reading to the end shows a sound table, not that the 200 rows came back; the file
            // was built anew.
            EXPECT_TRUE(ReadsAll(db)) << "re-created from its script";
        }
        // The repaired file is checked in full once more, then trusted.
        CTvQELDatabase again;
        ASSERT_TRUE(OpenChecked(again));
        EXPECT_TRUE(ReadsAll(again));
    }
}

// Each change made by someone else moves the stamp, so the damage that comes with it is found by the
// next open's full check and repaired before any store sees it.
TEST(DbIntegrityVerdict, FileChangedBehindTheProcessIsCheckedAtTheNextOpen) {
    struct Case {
        const char* name;
        // Does both parts, the foreign change and the damage, because damage alone would stay
        // hidden behind the verdict, as the test above shows.
        std::function<void(const TempFolder&)> changeAndDamage;
    };
    const Case cases[] = {
        {"another connection commits, then the pages go bad",
         [](const TempFolder& folder) {
             {
                 // A plain CTvDatabase plays the outsider: although it lives in this process, its
                 // commit must not renew the verdict the way a CTvQELDatabase commit does.
                 CTvDatabase other;
                 ASSERT_TRUE(other.Open(folder.File(L"pp.db"), false, false));
                 ASSERT_TRUE(other.ExecuteBound(L"UPDATE tb_devicecallback SET dllpath=? WHERE appid=?",
                                                {L"c:\\other.dll", L"app3"}));
             }
             ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"pp.db")));
         }},
        {"another connection commits between two commits of a handle without the check",
         [](const TempFolder& folder) {
             // The order is own commit (app4), foreign commit (app5), own commit (app6). The last
             // one must not take the file as known again, since that would cover the foreign
             // change in between.
             CTvQELDatabase db;
             ASSERT_TRUE(OpenUnchecked(db));
             ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {L"app4"}));
             {
                 CTvDatabase other;
                 ASSERT_TRUE(other.Open(folder.File(L"pp.db"), false, false));
                 ASSERT_TRUE(other.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {L"app5"}));
             }
             ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {L"app6"}));
             db.Close();
             ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"pp.db")));
         }},
        {"an older copy, damaged, is copied back over the file",
         [](const TempFolder& folder) {
             // The twin is taken before the commit below, so it holds the state from before app7
             // was deleted. Copying it back returns the file to an older state than the one last
             // known.
             ASSERT_TRUE(CopyFileW(folder.File(L"pp.db").c_str(), folder.File(L"twin.db").c_str(), FALSE));
             {
                 CTvQELDatabase db;
                 ASSERT_TRUE(OpenChecked(db));
                 ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {L"app7"}));
             }
             ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"twin.db")));
             ASSERT_TRUE(CopyFileW(folder.File(L"twin.db").c_str(), folder.File(L"pp.db").c_str(), FALSE));
         }},
        {"a damaged file is moved into its place",
         [](const TempFolder& folder) {
             ASSERT_TRUE(CopyFileW(folder.File(L"pp.db").c_str(), folder.File(L"twin.db").c_str(), FALSE));
             // No commit separates the twin from the file that was checked, so the replacement
             // itself has to be noticed.
             ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"twin.db")));
             ASSERT_TRUE(MoveFileExW(folder.File(L"twin.db").c_str(), folder.File(L"pp.db").c_str(),
                                     MOVEFILE_REPLACE_EXISTING));
         }},
        {"the file is no database any more",
         [](const TempFolder& folder) { storagetest::WriteBytes(folder.File(L"pp.db"), std::string(9000, 'J')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ActiveConfig config(folder.Path());
        CreatePpDb(folder);
        {
            // Earns the verdict and closes the handle, so that the change below meets a file the
            // process believes to be good.
            CTvQELDatabase db;
            ASSERT_TRUE(OpenChecked(db));
        }
        c.changeAndDamage(folder);

        storagetest::LogCapture log;
        CTvQELDatabase db;
        // Check, repair and reopening all happen inside this one call: it succeeds although the
        // file was bad, and the handle reads the rebuilt file.
        ASSERT_TRUE(OpenChecked(db));
        EXPECT_TRUE(log.Contains("DB Corruption...attempting to re-create."));
        EXPECT_TRUE(folder.Exists(L"ppcorrupt.db"));
        EXPECT_TRUE(ReadsAll(db));
    }
}

// Opens without the check neither use nor disturb what is known, and a read-only handle trusts the
// verdict like any other.
TEST(DbIntegrityVerdict, UncheckedAndReadOnlyOpens) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    CreatePpDb(folder);
    {
        CTvQELDatabase db;
        ASSERT_TRUE(OpenChecked(db));
    }
    {
        CTvQELDatabase unchecked;
        // Must read the 200 rows and leave the verdict in place; the last open of this test
        // depends on it.
        ASSERT_TRUE(unchecked.OpenV2(L"pp.db", false, true, L"", false, false));
        EXPECT_EQ(CountRows(unchecked, L"tb_devicecallback"), 200);
    }
    {
        CTvQELDatabase readOnly;
        // The second argument makes the handle read-only; the check is still requested by the last
        // one.
        ASSERT_TRUE(readOnly.OpenV2(L"pp.db", true, true, L"", false, true));
        EXPECT_TRUE(ReadsAll(readOnly));
    }
    ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"pp.db")));
    CTvQELDatabase trusted;
    ASSERT_TRUE(trusted.OpenV2(L"pp.db", true, true, L"", false, true));
    // No copy means no repair: the read-only open relied on the verdict, which also survived the
    // unchecked open before it. The damage stays unnoticed because nothing is read through this
    // handle.
    EXPECT_FALSE(folder.Exists(L"ppcorrupt.db"));
}
