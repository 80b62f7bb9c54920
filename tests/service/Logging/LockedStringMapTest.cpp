// The mutex-guarded string map: insert-or-overwrite, exact keys, lookups that leave the output
// alone, and writers on several threads.
#include "Logging/LockedStringMap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// The tests check LockedStringMap first on one thread, for its rules on keys and outputs, and then
// with eight writers at once. Get reports through its result whether the key exists and changes
// the output only when it does.
TEST(LockedStringMap, SetInsertsOrOverwritesExactKeys) {
    LockedStringMap map;
    map.Set(L"AppId", L"one");
    map.Set(L"appid", L"two");  // keys are case-sensitive
    map.Set(L"AppId", L"three");
    map.Set(L"", L"empty key");
    std::wstring value = L"untouched";
    EXPECT_TRUE(map.Get(L"AppId", value));
    EXPECT_EQ(value, L"three");
    EXPECT_TRUE(map.Get(L"appid", value));
    EXPECT_EQ(value, L"two");
    EXPECT_TRUE(map.Get(L"", value));
    EXPECT_EQ(value, L"empty key");
    value = L"untouched";
    EXPECT_FALSE(map.Get(L"APPID", value));
    EXPECT_EQ(value, L"untouched");
}

TEST(LockedStringMap, MembershipAndRemoval) {
    LockedStringMap map;
    // An empty value still counts as present.
    map.Set(L"k", L"");
    EXPECT_TRUE(map.Contains(L"k"));
    EXPECT_FALSE(map.Contains(L"K"));
    EXPECT_TRUE(map.Erase(L"k"));
    // The result tells whether something was removed, so the second call reports false.
    EXPECT_FALSE(map.Erase(L"k"));
    EXPECT_FALSE(map.Contains(L"k"));
}

TEST(LockedStringMap, WritersOnSeveralThreads) {
    LockedStringMap map;
    constexpr int kThreads = 8;
    constexpr int kKeys = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, t] {
            for (int k = 0; k < kKeys; ++k) {
                // Eight threads race for the same 500 keys, and which one writes last is open.
                map.Set(L"shared" + std::to_wstring(k), std::to_wstring(t));
                // These keys belong to one thread each, so all 4000 must survive the race.
                map.Set(L"own" + std::to_wstring(t) + L"-" + std::to_wstring(k), L"v");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int k = 0; k < kKeys; ++k) {
        std::wstring value;
        ASSERT_TRUE(map.Get(L"shared" + std::to_wstring(k), value));
        // Any thread number from 0 to 7 is right; a missing or mixed value is not.
        const int writer = std::stoi(value);
        EXPECT_TRUE(writer >= 0 && writer < kThreads);
        for (int t = 0; t < kThreads; ++t)
            EXPECT_TRUE(map.Contains(L"own" + std::to_wstring(t) + L"-" + std::to_wstring(k)));
    }
}
