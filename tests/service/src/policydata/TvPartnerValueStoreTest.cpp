// Partner values: per-application pairs read alone or for every application, and a store that
// makes the table hold exactly the passed pairs (inserts, updates, deletes) in one transaction.
#include "policydata/TvPartnerValueStore.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Torvan::TVQEL;
using Pairs = CTvPartnerValueStore::Pairs;

namespace {

class PartnerValueStoreTest : public ::testing::Test {
protected:
    // The folder comes first because the config takes its path.
    storagetest::TempFolder folder{L"partner"};
    storagetest::ActiveConfig config{folder.Path()};

    // No order of rows is promised, so both sides of a comparison are sorted.
    static Pairs Sorted(Pairs pairs) {
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }
    // The result of Get is ignored because it is false for an application without pairs, which is
    // a valid outcome here; tests that care about it call Get themselves.
    static Pairs Read(const std::wstring& appId) {
        Pairs pairs;
        CTvPartnerValueStore::Get(appId, pairs);
        return Sorted(pairs);
    }
};

}  // namespace

TEST_F(PartnerValueStoreTest, StoreMakesTheTableHoldThePassedPairs) {
    // The steps build on each other: each store starts from the rows that the one before left, so
    // their order matters.
    const struct {
        const char* name;
        Pairs passed;
    } steps[] = {
        {"first values", {{L"sku", L"gold"}, {L"aff", L"1"}}},
        {"a value that differs only in case is updated", {{L"sku", L"GOLD"}, {L"aff", L"1"}}},
        {"a new name is added", {{L"sku", L"GOLD"}, {L"aff", L"1"}, {L"Region", L"eu"}}},
        {"names that left are deleted", {{L"Region", L"eu"}}},
        {"an empty list empties the application", {}},
    };
    // The other application uses the same name "sku", so an update or delete that ignored the
    // application id would show at the end.
    ASSERT_TRUE(CTvPartnerValueStore::Store(L"other", {{L"sku", L"silver"}}));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(CTvPartnerValueStore::Store(L"app", step.passed));
        EXPECT_EQ(Read(L"app"), Sorted(step.passed));
    }
    Pairs none{{L"stale", L"x"}};
    EXPECT_FALSE(CTvPartnerValueStore::Get(L"app", none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(Read(L"other"), (Pairs{{L"sku", L"silver"}}));  // another application is left alone
}

TEST_F(PartnerValueStoreTest, StarReadsEveryApplication) {
    ASSERT_TRUE(CTvPartnerValueStore::Store(L"a", {{L"n1", L"v1"}}));
    ASSERT_TRUE(CTvPartnerValueStore::Store(L"b", {{L"n2", L"v2"}}));
    // The pairs of all applications come back in one list that does not tell whose they are.
    EXPECT_EQ(Read(L"*"), (Pairs{{L"n1", L"v1"}, {L"n2", L"v2"}}));
    Pairs pairs;
    EXPECT_FALSE(CTvPartnerValueStore::Get(L"", pairs));
    EXPECT_FALSE(CTvPartnerValueStore::Store(L"", {{L"n", L"v"}}));
    // "*" is for reading only; storing under it is refused just like storing under an empty id.
    EXPECT_FALSE(CTvPartnerValueStore::Store(L"*", {{L"n", L"v"}}));
}

TEST_F(PartnerValueStoreTest, AFailedWriteChangesNothingAndSaysSo) {
    ASSERT_TRUE(CTvPartnerValueStore::Store(L"app", {{L"keep", L"1"}, {L"gone", L"2"}}));
    {
        // Any write into the table now fails, after the store has begun its transaction.
        CTvDatabase db;
        // The trigger is created through a connection of its own, which is closed at the end of
        // the block, before the store opens the database.
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"core.db")));
        ASSERT_TRUE(db.Execute(L"CREATE TRIGGER no_insert BEFORE INSERT ON tb_partnervalues "
                               L"BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    // The passed list asks for all three kinds of change: "keep" is updated, "new" inserted and
    // "gone" deleted. The trigger stops the insert, and the other two must be undone with it.
    EXPECT_FALSE(CTvPartnerValueStore::Store(L"app", {{L"keep", L"changed"}, {L"new", L"3"}}));
    EXPECT_EQ(Read(L"app"), (Pairs{{L"gone", L"2"}, {L"keep", L"1"}}));  // rolled back
}
