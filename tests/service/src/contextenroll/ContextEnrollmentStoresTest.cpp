// The network store with its cache and the application-data store, against real database files.
#include "contextenroll/AppDataStore.h"
#include "contextenroll/NetworkInfoStore.h"

#include "service/src/storage/StorageTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::TempFolder;

namespace {

// The tests write networks and application data through the two stores and read them back from
// databases in a temporary folder. A network is identified by gateway, router and ssid, joined by
// commas as in "gw1,rt,s", so storing the same three again updates one row. Some tests change the
// tables directly through Execute, which the network store's cache does not notice, and then
// switch the cache off to see the real rows. This helper fixes the router to rt and the enrollment
// time to 1000, so a test varies only what it passes.
ActiveNetwork Network(const std::wstring& gateway, const std::wstring& ssid, int type, const std::wstring& seen) {
    ActiveNetwork network;
    network.m_gatewayMac = gateway;
    network.m_routerMac = L"rt";
    network.m_ssid = ssid;
    network.m_connectionType = type;
    network.m_lastEnrollmentTime = L"1000";
    network.m_lastSeenTime = seen;
    return network;
}

// Runs one statement on the database that holds the table, going around the stores and their
// cache. A failed ASSERT leaves only this helper: the failure is recorded, but the calling test
// runs on.
void Execute(const std::wstring& table, const std::wstring& sql, const std::vector<std::wstring>& parameters) {
    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true));
    ASSERT_TRUE(db.ExecuteBound(sql, parameters));
}

// The order of the members matters: the configuration takes the path of the folder, so the folder
// is built first and destroyed last.
class ContextStoresTest : public ::testing::Test {
protected:
    TempFolder m_folder{L"ctx"};
    ActiveConfig m_config{m_folder.Path()};
};

TEST_F(ContextStoresTest, ANetworkKeepsWhatItWasFirstStoredWith) {
    ASSERT_TRUE(NetworkInfoStore::Store(Network(L"gw", L"home", 1, L"2000")));
    ActiveNetwork again = Network(L"gw", L"home", 1, L"3000");
    // Both times follow the second call, while the connection type stays 1 as first stored.
    again.m_lastEnrollmentTime = L"2500";
    again.m_connectionType = 2;  // a different type never replaces the first one
    ASSERT_TRUE(NetworkInfoStore::Store(again));

    std::vector<ActiveNetwork> recent;
    ASSERT_TRUE(NetworkInfoStore::GetRecent(5, recent));
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].m_gatewayMac, L"gw");
    EXPECT_EQ(recent[0].m_ssid, L"home");
    EXPECT_EQ(recent[0].m_connectionType, 1);
    EXPECT_EQ(recent[0].m_lastEnrollmentTime, L"2500");
    EXPECT_EQ(recent[0].m_lastSeenTime, L"3000");

    // A network without a last-seen time is refused.
    EXPECT_FALSE(NetworkInfoStore::Store(Network(L"gw2", L"x", 1, L"")));
}

TEST_F(ContextStoresTest, RecentNetworksAndTypeTexts) {
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(NetworkInfoStore::Store(Network(L"gw" + std::to_wstring(i), L"s", 2, std::to_wstring(1000 + i))));
    // The time 0999 is older than 1001 to 1005, so this row stays out of the three most recent,
    // which are gw5, gw4 and gw3.
    Execute(L"tb_networkinfo",
            L"INSERT INTO tb_networkinfo(networkid,gatewaymac,routermac,ssid,type,lastEnrollmentTime,lastSeenTime)"
            L" VALUES('odd','g','r','s','LAN','1','0999')",
            {});
    // The list starts with one entry to show that a count of zero empties it even though the call
    // returns false.
    std::vector<ActiveNetwork> recent{ActiveNetwork{}};
    EXPECT_FALSE(NetworkInfoStore::GetRecent(0, recent));
    EXPECT_TRUE(recent.empty());
    EXPECT_FALSE(NetworkInfoStore::GetRecent(-1, recent));
    ASSERT_TRUE(NetworkInfoStore::GetRecent(3, recent));
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].m_gatewayMac, L"gw5");
    EXPECT_EQ(recent[2].m_gatewayMac, L"gw3");

    // The row written behind the store's back is read from the table, not from a cache.
    m_config.Config().m_databaseCacheDisabled = true;
    const auto all = NetworkInfoStore::GetAll();
    ASSERT_EQ(all.count(L"odd"), 1u);
    // The type text 'LAN' in the row comes back as 0, while the lower-case lan below gives 2. An
    // unknown word such as firewire gives 7 and an empty text 0.
    EXPECT_EQ(all.at(L"odd").m_connectionType, 0);
    EXPECT_EQ(all.at(L"gw1,rt,s").m_connectionType, 2);
    EXPECT_EQ(NetworkTypeFromString(L"lan"), 2);
    EXPECT_EQ(NetworkTypeFromString(L"firewire"), 7);
    EXPECT_EQ(NetworkTypeFromString(L""), 0);
}

TEST_F(ContextStoresTest, TheCacheAnswersOnceLoadedUnlessDisabled) {
    ASSERT_TRUE(NetworkInfoStore::Store(Network(L"cached", L"s", 1, L"5")));
    // This first read also makes sure the cache is loaded before the row is deleted behind it.
    ASSERT_EQ(NetworkInfoStore::GetAll().count(L"cached,rt,s"), 1u);
    // A row changed behind the store's back is seen only when the cache is bypassed.
    Execute(L"tb_networkinfo", L"DELETE FROM tb_networkinfo", {});
    EXPECT_EQ(NetworkInfoStore::GetAll().count(L"cached,rt,s"), 1u);
    m_config.Config().m_databaseCacheDisabled = true;
    EXPECT_EQ(NetworkInfoStore::GetAll().count(L"cached,rt,s"), 0u);
    m_config.Config().m_databaseCacheDisabled = false;
    // Switching the cache on again must not bring back the deleted row from what was loaded
    // earlier.
    EXPECT_EQ(NetworkInfoStore::GetAll().count(L"cached,rt,s"), 0u);
}

TEST_F(ContextStoresTest, ApplicationDataIsOneRowPerApplication) {
    std::wstring data = L"untouched";
    EXPECT_FALSE(AppDataStore::Get(L"app", data));
    EXPECT_EQ(data, L"untouched");
    ASSERT_TRUE(AppDataStore::Store(L"app", L"{\"a\":\"1\"}"));
    ASSERT_TRUE(AppDataStore::Store(L"app", L"{\"a\":\"2\"}"));
    ASSERT_TRUE(AppDataStore::Store(L"other", L"{}"));
    ASSERT_TRUE(AppDataStore::Get(L"app", data));
    EXPECT_EQ(data, L"{\"a\":\"2\"}");
    // GetAll adds to the list it is given and keeps the entry already there, unlike GetRecent,
    // which empties its list first.
    stringutils::PairList all{{L"kept", L"x"}};
    ASSERT_TRUE(AppDataStore::GetAll(all));
    EXPECT_EQ(all, (stringutils::PairList{{L"kept", L"x"}, {L"app", L"{\"a\":\"2\"}"}, {L"other", L"{}"}}));
}

TEST_F(ContextStoresTest, AFailedWriteKeepsTheStoredData) {
    // This row has to be stored before the trigger exists, since the trigger would refuse this
    // insert too.
    ASSERT_TRUE(AppDataStore::Store(L"app", L"first"));
    // A trigger that refuses every insert stands for a write that fails half way.
    Execute(L"tb_appData",
            L"CREATE TRIGGER refuse BEFORE INSERT ON tb_appData BEGIN SELECT RAISE(ABORT, 'refused'); END", {});
    // If the old row were removed for good before the new one went in, the refused insert would
    // leave the application with no data at all.
    EXPECT_FALSE(AppDataStore::Store(L"app", L"second"));
    std::wstring data;
    ASSERT_TRUE(AppDataStore::Get(L"app", data));
    EXPECT_EQ(data, L"first");
}

}  // namespace
