// The cloud-data tables (tb_cdcstore with its unambiguous keys, tb_cdcapps), the JSON text
// operations on cloud answers and the subscriber list.
#include "cdc/CdcAppsStore.h"
#include "cdc/CdcJson.h"
#include "cdc/CdcStore.h"
#include "cdc/CdcSubscriberList.h"

#include "CdcTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {

// Exercises the cloud-data tables, the JSON helpers and the subscriber list, each through its
// public calls. The table tests run on a temporary data folder and mostly write and read through
// the stores; where a row must look unlike what a store writes, Exec inserts it directly. The JSON
// and subscriber tests need no database. A theme shared by store and subscribers is that a pair of
// application and service is not identified by its two texts simply run together.
class CdcStoreTest : public ::testing::Test {
protected:
    static bool Exec(const std::wstring& sql, const std::vector<std::wstring>& parameters) {
        CTvQELDatabase db;
        return db.OpenV2(GetDatabaseForTable(L"tb_cdcstore"), false, true, L"", false, true) &&
               db.ExecuteBound(sql, parameters);
    }

    storagetest::TempFolder folder{L"cdcstore"};
    storagetest::ActiveConfig config{folder.Path()};
};

}  // namespace

// The entry's own appId and serviceName are left unset; the pair passed to Save and Load
// identifies the row and comes back in the loaded entry.
TEST_F(CdcStoreTest, SaveThenLoadGivesTheEntryBack) {
    CdcStoreEntry entry;
    entry.svcData = L"{\"a\":1}";
    entry.action = L"refresh";
    entry.initParams = L"{\"appid\":\"x\"}";
    entry.ttl = 86400;
    // A negative interval must survive the trip through the table unchanged.
    entry.refreshInterval = -1;
    entry.isProtected = true;
    ASSERT_TRUE(CdcStore::Save(entry, L"app", L"svc"));
    CdcStoreEntry loaded;
    ASSERT_TRUE(CdcStore::Load(loaded, L"app", L"svc"));
    EXPECT_EQ(loaded.appId, L"app");
    EXPECT_EQ(loaded.serviceName, L"svc");
    EXPECT_EQ(loaded.svcData, entry.svcData);
    EXPECT_EQ(loaded.action, L"refresh");
    EXPECT_EQ(loaded.initParams, entry.initParams);
    EXPECT_EQ(loaded.ttl, 86400);
    EXPECT_EQ(loaded.refreshInterval, -1);
    EXPECT_TRUE(loaded.isProtected);

    CdcStoreEntry missing;
    EXPECT_FALSE(CdcStore::Load(missing, L"app", L"other"));
    // Even when no row is found, the entry carries the service name that was asked for.
    EXPECT_EQ(missing.serviceName, L"other");
}

TEST_F(CdcStoreTest, OnlyTheExactTextTrueIsProtected) {
    // Inserted directly to get an upper-case "TRUE" into the row. The key is built with
    // CdcStore::Key so that Load finds it under the current form.
    ASSERT_TRUE(Exec(L"INSERT INTO tb_cdcstore(app_id_svc_name,svc_data,protected) VALUES(?,?,?)",
                     {CdcStore::Key(L"app", L"svc"), L"d", L"TRUE"}));
    CdcStoreEntry loaded;
    ASSERT_TRUE(CdcStore::Load(loaded, L"app", L"svc"));
    EXPECT_FALSE(loaded.isProtected);
    EXPECT_EQ(loaded.svcData, L"d");
}

// "ab" with "c" and "a" with "bc" both run together to "abc". With such a key the second save
// would overwrite the first, and the delete would remove both.
TEST_F(CdcStoreTest, PairsWhoseTextsRunTogetherKeepSeparateRows) {
    CdcStoreEntry first, second;
    first.svcData = L"first";
    second.svcData = L"second";
    ASSERT_TRUE(CdcStore::Save(first, L"ab", L"c"));
    ASSERT_TRUE(CdcStore::Save(second, L"a", L"bc"));
    CdcStoreEntry loaded;
    ASSERT_TRUE(CdcStore::Load(loaded, L"ab", L"c"));
    EXPECT_EQ(loaded.svcData, L"first");
    ASSERT_TRUE(CdcStore::Load(loaded, L"a", L"bc"));
    EXPECT_EQ(loaded.svcData, L"second");
    ASSERT_TRUE(CdcStore::Delete(L"ab", L"c"));
    EXPECT_FALSE(CdcStore::Load(loaded, L"ab", L"c"));
    EXPECT_TRUE(CdcStore::Load(loaded, L"a", L"bc"));
}

TEST_F(CdcStoreTest, RowsUnderTheOlderKeyStayReadableUntilThePairWritesItsOwn) {
    ASSERT_TRUE(Exec(L"INSERT INTO tb_cdcstore(app_id_svc_name,svc_data,ttl,refresh_interval,protected) "
                     L"VALUES(?,?,?,?,?)",
                     {L"appsvc", L"old", L"30", L"30", L"true"}));
    CdcStoreEntry loaded;
    ASSERT_TRUE(CdcStore::Load(loaded, L"app", L"svc"));
    EXPECT_EQ(loaded.svcData, L"old");
    EXPECT_TRUE(loaded.isProtected);

    loaded.svcData = L"new";
    // From here on Load must prefer the pair's own row to the older one, so it returns "new".
    ASSERT_TRUE(CdcStore::Save(loaded, L"app", L"svc"));
    ASSERT_TRUE(CdcStore::Load(loaded, L"app", L"svc"));
    EXPECT_EQ(loaded.svcData, L"new");

    // Deleting removes the older row too, so it cannot show through again.
    ASSERT_TRUE(CdcStore::Delete(L"app", L"svc"));
    EXPECT_FALSE(CdcStore::Load(loaded, L"app", L"svc"));
}

TEST_F(CdcStoreTest, AppsKeepOneRowPerApplicationAndType) {
    EXPECT_EQ(CdcAppsStore::CountApps(kCdcNetworkDiscoveryType), 0);
    ASSERT_TRUE(CdcAppsStore::AddApp(L"a1", kCdcNetworkDiscoveryType, L"first", 100));
    // Adding the same application and type again replaces the text and the time instead of adding
    // a row.
    ASSERT_TRUE(CdcAppsStore::AddApp(L"a1", kCdcNetworkDiscoveryType, L"second", 200));
    ASSERT_TRUE(CdcAppsStore::AddApp(L"a2", L"othertype", L"", 300));
    const auto apps = CdcAppsStore::GetApps(kCdcNetworkDiscoveryType);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps.at(L"a1"), L"first");
    EXPECT_EQ(CdcAppsStore::CountApps(kCdcNetworkDiscoveryType), 1);

    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_cdcapps"), false, true, L"", false, true));
    std::vector<std::wstring> row;
    // Read straight from the table, because GetApps returns a map by application and would hide a
    // duplicate row. One row with time 200 proves the update.
    ASSERT_TRUE(db.QueryRow(L"SELECT count(*), max(lastRegisteredTime) FROM tb_cdcapps WHERE appid='a1'", {}, row));
    EXPECT_EQ(row, (std::vector<std::wstring>{L"1", L"200"}));

    // Removing something that was never added reports false rather than success.
    EXPECT_FALSE(CdcAppsStore::RemoveApp(L"never", kCdcNetworkDiscoveryType));
    EXPECT_TRUE(CdcAppsStore::RemoveApp(L"a1", kCdcNetworkDiscoveryType));
    EXPECT_EQ(CdcAppsStore::CountApps(kCdcNetworkDiscoveryType), 0);
}

// An existing status is replaced where it stands, whatever its type, and a new one goes at the
// end. Objects are written out again, which drops the spaces; text that is not a JSON object comes
// back as it was.
TEST(CdcJsonTest, SetStatusMarksObjectsOnly) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"{ \"a\" : 1 }", L"{\"a\":1,\"status\":\"fresh\"}"},
        {L"{\"status\":5,\"b\":\"x\"}", L"{\"status\":\"fresh\",\"b\":\"x\"}"},
        {L"", L""},
        {L"[1,2]", L"[1,2]"},
        {L"not json", L"not json"},
    };
    for (const auto& c : cases) EXPECT_EQ(CdcJson::SetStatus(c.in, L"fresh"), c.out) << c.in;
}

// The result is -1 when there is no usable text: a missing member, a number, an empty string or a
// name in other case. Other text is read as a leading number, so " 7s" gives 7 and "x", which has
// no digits, gives 0.
TEST(CdcJsonTest, TtlIsReadFromATextMemberOnly) {
    const struct {
        const wchar_t* in;
        int ttl;
    } cases[] = {
        {L"{\"ttl\":\"120\"}", 120}, {L"{\"ttl\":120}", -1},  {L"", -1},          {L"{\"ttl\":\"x\"}", 0},
        {L"{\"ttl\":\" 7s\"}", 7},   {L"{\"ttl\":\"\"}", -1}, {L"[\"ttl\"]", -1}, {L"{\"TTL\":\"5\"}", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(CdcJson::GetTtl(c.in), c.ttl) << c.in;
}

TEST(CdcJsonTest, NonEmptyTextMembersStopAtTheFirstGap) {
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, L"{\"accountid\":\"a\",\"subrefid\":\"\",\"n\":1}"));
    // An empty list of names demands nothing and is therefore satisfied.
    EXPECT_TRUE(CdcJson::HasNonEmptyTextMembers(doc, {}));
    EXPECT_TRUE(CdcJson::HasNonEmptyTextMembers(doc, {L"accountid"}));
    EXPECT_FALSE(CdcJson::HasNonEmptyTextMembers(doc, {L"accountid", L"subrefid"}));
    // The member exists but is a number, so it does not count as text.
    EXPECT_FALSE(CdcJson::HasNonEmptyTextMembers(doc, {L"n"}));
    EXPECT_FALSE(CdcJson::HasNonEmptyTextMembers(doc, {L"missing"}));
}

TEST(CdcSubscriberListTest, AFailingCallbackIsCalledOnceThenRemoved) {
    CdcSubscriberList list;
    auto failing = std::make_shared<cdctest::RecordingCallback>(false);
    // Having no subscriber is not an error, so this call returns true, and so does the one after
    // the failing callback has been removed.
    EXPECT_TRUE(list.Notify(L"app", L"svc", L"nobody"));
    list.Add(L"app", L"svc", failing);
    EXPECT_TRUE(list.Notify(L"app", L"svc", L"one"));
    EXPECT_TRUE(list.Notify(L"app", L"svc", L"two"));
    EXPECT_EQ(failing->Received(), (std::vector<std::wstring>{L"one"}));
    EXPECT_FALSE(list.Has(L"app", L"svc"));
}

TEST(CdcSubscriberListTest, CallbacksRunOutsideTheLockAndMayResubscribe) {
    CdcSubscriberList list;
    auto replacement = std::make_shared<cdctest::RecordingCallback>();
    auto first = std::make_shared<cdctest::RecordingCallback>(false);
    // Subscribing from inside the callback would deadlock if the list's lock were held; the new
    // subscriber must also survive the old one's failure.
    first->during = [&] { list.Add(L"app", L"svc", replacement); };
    list.Add(L"app", L"svc", first);
    // During this call the failing callback adds its replacement. Removal must then take out only
    // the callback that failed, not whatever is now stored for the pair.
    list.Notify(L"app", L"svc", L"data");
    ASSERT_TRUE(list.Has(L"app", L"svc"));
    list.Notify(L"app", L"svc", L"later");
    // The replacement was added while "data" was being delivered and does not get that delivery,
    // only the next one.
    EXPECT_EQ(replacement->Received(), (std::vector<std::wstring>{L"later"}));

    // Pairs whose texts run together are different subscribers.
    auto other = std::make_shared<cdctest::RecordingCallback>();
    // "a" with "ppsvc" and "app" with "svc" both run together to "appsvc".
    list.Add(L"a", L"ppsvc", other);
    list.Notify(L"app", L"svc", L"x");
    EXPECT_TRUE(other->Received().empty());
    list.Remove(L"app", L"svc");
    EXPECT_FALSE(list.Has(L"app", L"svc"));
    EXPECT_TRUE(list.Has(L"a", L"ppsvc"));
}
