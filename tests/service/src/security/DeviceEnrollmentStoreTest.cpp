// The device enrollment store: the identity row and its cache, the status and time readings, the
// nonce list and the callback registrations.
#include "security/DeviceEnrollmentStore.h"

#include "service/src/storage/StorageTestSupport.h"
#include "storage/DBSetup.h"
#include "storage/DbModel.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

using namespace Torvan::TVQEL;
using namespace storagetest;

namespace {

// Gives each test its own folder with a fresh database set, and clears the one piece of state the
// tests share: the process-wide cache entry for the device identity. Tests write through the
// stores under test, then look at the tables directly or change them with plain SQL that the cache
// does not hear about. A difference between what Load returns and what the table holds therefore
// shows which of the two answered. The folder member must stay ahead of the config member, which
// is built from its path.
class DeviceStoreTest : public ::testing::Test {
protected:
    // The cache outlives a test's folder, so an identity or a remembered absence left by another
    // test would otherwise answer the first Load here.
    void SetUp() override { CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid"); }
    void TearDown() override { CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid"); }

    // Executes SQL on its own connection, bypassing DeviceInfo, so the cached identity stays as it
    // was. A failed ASSERT leaves only this helper; the calling test goes on.
    void Run(const std::wstring& file, const std::wstring& sql) {
        CTvQELDatabase database;
        ASSERT_TRUE(database.OpenV2(file, false, true, L"", false, true));
        ASSERT_TRUE(database.Execute(sql)) << stringutils::ToUtf8(database.GetLastErrorText());
    }
    // Reads the table without the cache and joins the five columns, each followed by a bar. The
    // bracketed texts keep a missing file and a missing row apart in a failure message.
    std::wstring Stored() {
        CTvDatabase database;
        if (!OpenPlain(database, m_folder.File(L"core.db"))) return L"<no file>";
        std::vector<std::wstring> row;
        if (!database.QueryRow(L"SELECT deviceid,tempid,ttl,lastEnrollmentTime,enrollstatus FROM tb_deviceinfo", {},
                               row))
            return L"<no row>";
        std::wstring joined;
        for (const auto& t : row) joined += t + L"|";
        return joined;
    }
    // Derives the nonce from the id, so a mix of two identities would show up in a comparison:
    // dev-1 always comes with nonce-dev-1.
    static DeviceInfo Identity(const std::wstring& id) {
        return DeviceInfo{id, L"nonce-" + id, L"4102444800", L"1700000000", L"enrolled"};
    }

    TempFolder m_folder;
    ActiveConfig m_config{m_folder.Path()};
};

}  // namespace

TEST_F(DeviceStoreTest, EmptyTableLoadsNothingAndCachesNothing) {
    // Starts with every field filled, so the empty fields below prove that a failed Load clears
    // the object instead of leaving old values in it.
    DeviceInfo info = Identity(L"stale");
    EXPECT_FALSE(info.Load());
    EXPECT_TRUE(info.deviceid.empty() && info.tempid.empty() && info.ttl.empty() && info.lastEnrollmentTime.empty() &&
                info.enrollstatus.empty());
    CTvDbRowCache::Row row;
    EXPECT_FALSE(CTvDbRowCache::DeviceInfoCache().Get(L"tb_deviceinfo", L"deviceid", row));
}

TEST_F(DeviceStoreTest, SavedIdentityIsServedFromTheCacheUnlessCacheReadsAreOff) {
    ASSERT_TRUE(Identity(L"dev-1").Save());
    EXPECT_EQ(Stored(), L"dev-1|nonce-dev-1|4102444800|1700000000|enrolled|");
    // From here the table and the cache disagree: the table says changed-behind, the cache still
    // says dev-1.
    Run(L"core.db", L"UPDATE tb_deviceinfo SET deviceid='changed-behind'");

    DeviceInfo cached;
    ASSERT_TRUE(cached.Load());
    EXPECT_EQ(cached.deviceid, L"dev-1");
    EXPECT_EQ(cached.tempid, L"nonce-dev-1");

    m_config.Config().m_databaseCacheDisabled = true;
    DeviceInfo fresh;
    ASSERT_TRUE(fresh.Load());
    EXPECT_EQ(fresh.deviceid, L"changed-behind");
    // The read still refreshed the cache.
    m_config.Config().m_databaseCacheDisabled = false;
    DeviceInfo again;
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.deviceid, L"changed-behind");

    // A second save leaves one row.
    ASSERT_TRUE(Identity(L"dev-2").Save());
    CTvDatabase database;
    ASSERT_TRUE(OpenPlain(database, m_folder.File(L"core.db")));
    EXPECT_EQ(CountRows(database, L"tb_deviceinfo"), 1);
}

// A missing identity is remembered like a cached one, so an unenrolled device does not open core.db
// for every request; every writer of the table ends it, and "disabledbcache" reads past it.
TEST_F(DeviceStoreTest, AMissingIdentityIsRememberedUntilAWriterStoresOne) {
    struct Case {
        const char* writer;
        std::function<void()> write;
    };
    // Each writer reaches the table by a different route, and each must end the remembered absence
    // itself. A new writer of tb_deviceinfo belongs in this list.
    const Case cases[] = {
        {"DeviceInfo::Save", [] { ASSERT_TRUE(Identity(L"saved").Save()); }},
        {"DbModel::RestoreClientId",
         [this] {
             DbModel model;
             ASSERT_TRUE(model.Init(m_folder.Path(), {L"core.db"}));
             ASSERT_TRUE(model.Create(m_folder.Path(), {L"core.db"}, false));
             ASSERT_TRUE(model.RestoreClientId(L"0123456789abcdef0123456789abcdef-0123456789ab"));
             ASSERT_TRUE(model.Close());
         }},
        {"DBSetup::Restore",
         [this] {
             FakeStore store;
             store.m_values[L"clid"] = L"0123456789abcdef0123456789abcdef-0123456789ab";
             m_config.UseStore(&store);
             ASSERT_TRUE(DBSetup::Restore(nullptr, m_folder.Path()));
             // The config was given the address of a local store, so it has to let go of it before
             // the store is destroyed.
             m_config.UseStore(nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        // The writer of the previous case left an identity behind. Both the cache entry and the
        // row have to go, or the Load below would find one and no absence would be remembered.
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        Run(L"core.db", L"DELETE FROM tb_deviceinfo");
        DeviceInfo none;
        EXPECT_FALSE(none.Load());

        // Written behind the process's back: the remembered absence still answers.
        Run(L"core.db", L"INSERT INTO tb_deviceinfo VALUES('behind','n','0','0','enrolled')");
        EXPECT_FALSE(none.Load());
        m_config.Config().m_databaseCacheDisabled = true;
        EXPECT_TRUE(none.Load()) << "cache reads turned off read the table";
        EXPECT_EQ(none.deviceid, L"behind");
        m_config.Config().m_databaseCacheDisabled = false;

        // The read past the cache may have stored the row named behind, so the entry is dropped
        // again. The failing Load that follows plants a new absence for the writer to end.
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        Run(L"core.db", L"DELETE FROM tb_deviceinfo");
        EXPECT_FALSE(none.Load());
        c.write();
        DeviceInfo found;
        // If the writer changed only the table, the absence remembered just before would still
        // answer and this Load would fail.
        EXPECT_TRUE(found.Load());
        EXPECT_FALSE(found.deviceid.empty());
    }
}

// A read that fails says nothing about the row, so nothing is remembered from it.
TEST_F(DeviceStoreTest, AFailedReadIsNotTakenForAMissingRow) {
    // Without the table the query itself fails, which is different from a query that finds no row.
    Run(L"core.db", L"DROP TABLE tb_deviceinfo");
    DeviceInfo info;
    EXPECT_FALSE(info.Load());
    Run(L"core.db", L"CREATE TABLE tb_deviceinfo(deviceid TEXT, tempid TEXT, ttl TEXT, lastEnrollmentTime TEXT ,"
                    L" enrollstatus TEXT);INSERT INTO tb_deviceinfo VALUES('later','n','0','0','enrolled')");
    // The cache is not cleared between the two loads. Had the failure been remembered as an
    // absence, this one would return false although the row exists.
    EXPECT_TRUE(info.Load());
    EXPECT_EQ(info.deviceid, L"later");
}

TEST_F(DeviceStoreTest, EmptyDeviceIdWritesNothing) {
    ASSERT_TRUE(Identity(L"dev-1").Save());
    // Only the id is empty; the other fields are filled, so the id alone causes the refusal. The
    // row of dev-1 must survive it.
    DeviceInfo empty = Identity(L"");
    EXPECT_FALSE(empty.Save());
    EXPECT_EQ(Stored(), L"dev-1|nonce-dev-1|4102444800|1700000000|enrolled|");
}

TEST_F(DeviceStoreTest, AFailedInsertKeepsTheOldIdentity) {
    ASSERT_TRUE(Identity(L"dev-1").Save());
    // The trigger aborts every insert while deletes still work. A Save that removed the old row
    // and then failed to insert would leave the table empty unless the removal is undone too.
    Run(L"core.db",
        L"CREATE TRIGGER no_insert BEFORE INSERT ON tb_deviceinfo BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
    EXPECT_FALSE(Identity(L"dev-2").Save());
    EXPECT_EQ(Stored(), L"dev-1|nonce-dev-1|4102444800|1700000000|enrolled|");
    // With cache reads off, the answer has to come from the table, which is where the old identity
    // must have survived.
    m_config.Config().m_databaseCacheDisabled = true;
    DeviceInfo info;
    ASSERT_TRUE(info.Load());
    EXPECT_EQ(info.deviceid, L"dev-1");
}

TEST(DeviceInfoFields, StatusInAnyLetterCase) {
    // Text that matches neither offline nor registered reads as enrolled, including the empty
    // string. Nothing is trimmed: offline with a trailing space is enrolled as well.
    const std::pair<const wchar_t*, EnrollStatus> reads[] = {
        {L"offline", kEnrollOffline},       {L"OFFLINE", kEnrollOffline}, {L"OffLine", kEnrollOffline},
        {L"registered", kEnrollRegistered}, {L"REGISTERED", kEnrollRegistered},
        {L"", kEnrollEnrolled},             {L"enrolled", kEnrollEnrolled}, {L"offline ", kEnrollEnrolled},
        {L"other", kEnrollEnrolled}};
    for (auto [text, status] : reads) {
        DeviceInfo info;
        info.enrollstatus = text;
        EXPECT_EQ(info.GetEnrollStatus(), status) << stringutils::ToUtf8(text);
    }
    // Numbers outside 0 to 2 leave the stored text alone, which the marker KEPT makes visible.
    const std::pair<int, const wchar_t*> writes[] = {
        {0, L"offline"}, {1, L"registered"}, {2, L"enrolled"}, {3, L"KEPT"}, {-1, L"KEPT"}};
    for (auto [status, text] : writes) {
        DeviceInfo info;
        info.enrollstatus = L"KEPT";
        info.SetEnrollStatus(status);
        EXPECT_EQ(info.enrollstatus, text) << status;
    }
}

TEST(DeviceInfoFields, TimesAndExpiry) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The future value lies an hour ahead, so a slow run cannot expire it. An empty time and zero
    // both count as expired.
    const std::pair<std::wstring, bool> cases[] = {{L"", true},
                                                   {L"0", true},
                                                   {std::to_wstring(now - 1), true},
                                                   {std::to_wstring(now + 3600), false}};
    for (const auto& [ttl, expired] : cases) {
        DeviceInfo info;
        info.ttl = ttl;
        EXPECT_EQ(info.IsExpired(), expired) << stringutils::ToUtf8(ttl);
    }
    DeviceInfo info;
    // An empty field reads as -1, which keeps "never set" apart from a stored zero.
    EXPECT_EQ(info.GetTtl(), -1);
    EXPECT_EQ(info.GetLastEnrollmentTime(), -1);
    info.lastEnrollmentTime = L"1700000000";
    EXPECT_EQ(info.GetLastEnrollmentTime(), 1700000000);
}

TEST_F(DeviceStoreTest, NonceListPerTempId) {
    ASSERT_TRUE(DeviceNonceStore::Add(L"t1", L"a"));
    ASSERT_TRUE(DeviceNonceStore::Add(L"t1", L"b"));
    ASSERT_TRUE(DeviceNonceStore::Add(L"t2", L"x"));
    ASSERT_TRUE(DeviceNonceStore::Add(L"t1", L"c"));
    // The list starts with an entry of its own to show that results are appended, in the order
    // they were added, and that a lookup without a match leaves the list untouched.
    std::vector<std::wstring> list = {L"kept"};
    ASSERT_TRUE(DeviceNonceStore::GetByTempId(L"t1", list));
    EXPECT_EQ(list, (std::vector<std::wstring>{L"kept", L"a", L"b", L"c"}));
    std::vector<std::wstring> none = {L"kept"};
    // The temp id is compared exactly, so T1 does not find the nonces of t1.
    EXPECT_FALSE(DeviceNonceStore::GetByTempId(L"T1", none));
    EXPECT_EQ(none, std::vector<std::wstring>{L"kept"});
    ASSERT_TRUE(DeviceNonceStore::DeleteAll());
    EXPECT_FALSE(DeviceNonceStore::GetByTempId(L"t2", none));
}

TEST_F(DeviceStoreTest, OneCallbackRegistrationPerApplication) {
    std::vector<DeviceCallbackStore::Registration> all;
    EXPECT_FALSE(DeviceCallbackStore::GetAll(all));
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-1", L"C:\\one\\a.dll"));
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-2", L"C:\\two\\b.dll"));
    // A second Store for app-1 replaces its path: three calls leave two registrations.
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-1", L"C:\\one\\new.dll"));
    ASSERT_TRUE(DeviceCallbackStore::GetAll(all));
    EXPECT_EQ(all, (std::vector<DeviceCallbackStore::Registration>{{L"app-1", L"C:\\one\\new.dll"},
                                                                    {L"app-2", L"C:\\two\\b.dll"}}));
    // Delete reports whether a registration was there to remove, so an unknown application and a
    // repeated delete both give false.
    EXPECT_FALSE(DeviceCallbackStore::Delete(L"app-3"));
    EXPECT_TRUE(DeviceCallbackStore::Delete(L"app-1"));
    EXPECT_FALSE(DeviceCallbackStore::Delete(L"app-1"));
    std::vector<DeviceCallbackStore::Registration> left;
    ASSERT_TRUE(DeviceCallbackStore::GetAll(left));
    EXPECT_EQ(left, (std::vector<DeviceCallbackStore::Registration>{{L"app-2", L"C:\\two\\b.dll"}}));
    // The registrations live in pp.db.
    EXPECT_TRUE(m_folder.Exists(L"pp.db"));
}
