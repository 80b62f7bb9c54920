// The row cache: its look-ups, replacement and removal, and the cached read with cache reads off.
#include "storage/TvDbRowCache.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Torvan::TVQEL;

TEST(RowCache, GetSetRemove) {
    CTvDbRowCache cache;
    // The planted value shows that a refused or missed look-up leaves the caller's row alone.
    CTvDbRowCache::Row row{L"untouched"};
    EXPECT_FALSE(cache.Get(L"tb_deviceinfo", L"", row));
    EXPECT_FALSE(cache.Get(L"", L"deviceid", row));
    EXPECT_FALSE(cache.Get(L"tb_deviceinfo", L"deviceid", row));
    EXPECT_EQ(row, CTvDbRowCache::Row{L"untouched"});
    EXPECT_FALSE(cache.Set(L"", L"k", {L"a"}));
    EXPECT_FALSE(cache.Set(L"t", L"", {L"a"}));

    EXPECT_TRUE(cache.Set(L"tb_policy", L"app", {L"a", L"b"}));
    // The second Set replaces the whole row: the result is c alone, not a, b and c.
    EXPECT_TRUE(cache.Set(L"tb_policy", L"app", {L"c"}));
    ASSERT_TRUE(cache.Get(L"tb_policy", L"app", row));
    EXPECT_EQ(row, CTvDbRowCache::Row{L"c"});
    EXPECT_FALSE(cache.Get(L"tb_policy", L"APP", row)) << "keys compare with case";
    EXPECT_FALSE(cache.Get(L"tb_servicediscovery", L"app", row));
    // Table and key are joined with a bar, so the same key under another table is a separate
    // entry.
    EXPECT_EQ(CTvDbRowCache::MakeKey(L"tb_policy", L"app"), L"tb_policy|app");

    EXPECT_FALSE(cache.Remove(L"tb_policy", L"other"));
    EXPECT_FALSE(cache.Remove(L"", L"app"));
    EXPECT_TRUE(cache.Remove(L"tb_policy", L"app"));
    // Remove reports whether an entry was there, so repeating it returns false.
    EXPECT_FALSE(cache.Remove(L"tb_policy", L"app"));
    EXPECT_FALSE(cache.Get(L"tb_policy", L"app", row));
    EXPECT_NE(&CTvDbRowCache::PolicyCache(), &CTvDbRowCache::ServiceDiscoveryCache());
    // Each call returns the same object, so callers share one cache, while policy and service
    // discovery rows are kept apart.
    EXPECT_EQ(&CTvDbRowCache::DeviceInfoCache(), &CTvDbRowCache::DeviceInfoCache());
}

TEST(RowCache, ReadThroughHonoursTheDisabledFlag) {
    for (bool disabled : {false, true}) {
        storagetest::ActiveConfig config(L"C:\\unused");
        config.Config().m_databaseCacheDisabled = disabled;
        CTvDbRowCache cache;
        int reads = 0;
        std::wstring stored = L"v1";
        // Stands in for the database: it counts its calls and returns whatever stored holds at
        // that moment.
        auto fromDb = [&](CTvDbRowCache::Row& row) {
            ++reads;
            row = {stored};
            return true;
        };
        CTvDbRowCache::Row row;
        ASSERT_TRUE(cache.ReadThrough(L"tb_deviceinfo", L"deviceid", row, fromDb));
        // Changing the source between the two reads shows where the second row came from: v1 is
        // the cached row after 1 read, v2 a fresh one after 2.
        stored = L"v2";
        ASSERT_TRUE(cache.ReadThrough(L"tb_deviceinfo", L"deviceid", row, fromDb));
        EXPECT_EQ(reads, disabled ? 2 : 1);
        EXPECT_EQ(row, CTvDbRowCache::Row{disabled ? L"v2" : L"v1"});
        CTvDbRowCache::Row cached;
        ASSERT_TRUE(cache.Get(L"tb_deviceinfo", L"deviceid", cached)) << "filled either way";
        EXPECT_EQ(cached, row);
        CTvDbRowCache::Row none{L"kept"};
        // When the reader fails, the call fails too and the caller's row keeps its content.
        EXPECT_FALSE(cache.ReadThrough(L"tb_deviceinfo", L"other", none, [](CTvDbRowCache::Row&) { return false; }));
        EXPECT_EQ(none, CTvDbRowCache::Row{L"kept"});
    }
}

TEST(RowCache, ConcurrentWritersAndReaders) {
    CTvDbRowCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::wstring key = std::to_wstring(i % 50);
                // Eight threads share 50 keys. The second column repeats the key, so a row mixed
                // from two writes of different keys would show; the first depends on who wrote
                // last and is not checked.
                cache.Set(L"tb", key, {std::to_wstring(t), key});
                CTvDbRowCache::Row row;
                // A miss is allowed, since another thread may have removed the key since the Set.
                if (cache.Get(L"tb", key, row)) {
                    ASSERT_EQ(row.size(), 2u);
                    ASSERT_EQ(row[1], key);
                }
                // 7 and 50 share no factor, so over 2000 rounds the removals reach all 50 keys.
                if (i % 7 == 0) cache.Remove(L"tb", key);
            }
        });
    for (auto& t : threads) t.join();
}
