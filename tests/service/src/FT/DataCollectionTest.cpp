// The collection framework's own rules: what a policy wants, how an item keeps its pairs, and how
// a provider's collection functions add up to its result.
#include "FT/BasicPolicy.h"
#include "FT/DataItem.h"
#include "FT/DataProvider.h"
#include "FT/ObjectFactory.h"

#include <gtest/gtest.h>

namespace DAClient {
namespace {

// For an empty request "all" holds and "any" does not, the usual reading of an empty set. Callers
// that may pass an empty list get opposite answers from the two methods.
TEST(BasicPolicy, AllAndAnyOfEmptyAndPartialLists) {
    TSafePtr<IPolicy> policy(new CBasicPolicy({L"oem_model", L"hw_id"}));
    EXPECT_TRUE(policy->ShouldCollect(L"hw_id"));
    EXPECT_FALSE(policy->ShouldCollect(L"HW_ID"));  // ordinal comparison
    EXPECT_TRUE(policy->ShouldCollectAll({}));
    EXPECT_FALSE(policy->ShouldCollectAny({}));
    EXPECT_FALSE(policy->ShouldCollectAll({L"hw_id", L"sw_id"}));
    EXPECT_TRUE(policy->ShouldCollectAny({L"sw_id", L"oem_model"}));
}

TEST(DataItem, NullValueIsRefusedAndNamesMayRepeat) {
    CDataItem item;
    EXPECT_FALSE(item.Set(L"a", nullptr));
    EXPECT_TRUE(item.Set(L"a", L"1"));
    EXPECT_TRUE(item.Set(L"a", L"2"));
    // Three calls leave two pairs: the refused null adds nothing, and the repeated name does not
    // replace the first value.
    ASSERT_EQ(item.Items().size(), 2u);
    EXPECT_EQ(item.Items()[1].second, L"2");
}

// A provider whose collection functions are scripted by the test.
class ScriptedProvider final : public CDataProvider {
public:
    explicit ScriptedProvider(std::vector<CollectFunction> functions)
        : CDataProvider(L"_scripted"), m_scripted(std::move(functions)) {}
    std::uint32_t GetSerializedData(ItemList& out) override {
        std::uint32_t status = 1;
        // The base run takes an initializer list; the scripted functions run through one wrapper each.
        auto at = [this](std::size_t i) {
            // The index is captured by value because the wrapper outlives this call of at. A slot
            // beyond the script returns 1, so a script with a single function still fills both
            // places, the second as a failure.
            return [this, i](TSafePtr<IDataItem>& item) { return i < m_scripted.size() ? m_scripted[i](item) : 1u; };
        };
        status = RunCollection(L"Started collecting scripted data", {at(0), at(1)}, out);
        return status;
    }

private:
    std::vector<CollectFunction> m_scripted;
};

// The item is filled before the result is returned, so a non-zero result arrives together with a
// complete item. The case of the dropped item depends on that.
CollectFunction Delivering(std::vector<std::pair<const wchar_t*, const wchar_t*>> pairs, std::uint32_t result = 0) {
    return [pairs, result](TSafePtr<IDataItem>& item) {
        if (CObjectFactory::Instance().CreateDataItem(item) != 0) return 1u;
        for (const auto& [name, value] : pairs) item->Set(name, value);
        return result;
    };
}

// Reports success but leaves the item empty, which is different from a failing function.
CollectFunction NothingWanted() {
    return [](TSafePtr<IDataItem>&) { return 0u; };
}

TEST(DataProvider, ResultFollowsDeliveredItems) {
    struct Case {
        const char* name;
        std::vector<CollectFunction> functions;
        std::uint32_t status;
        std::size_t pairs;
    };
    // One delivered item is enough for status 0, even if it has no pairs or the other function
    // failed. Without any item the status is 1, although both functions returned 0.
    const Case cases[] = {
        {"an item without pairs counts", {Delivering({}), NothingWanted()}, 0, 0},
        {"nothing wanted anywhere fails", {NothingWanted(), NothingWanted()}, 1, 0},
        {"a failing function's item is dropped", {Delivering({{L"a", L"1"}}, 1), Delivering({{L"b", L"2"}})}, 0, 1},
        {"pairs of both functions in order", {Delivering({{L"a", L"1"}}), Delivering({{L"a", L"2"}})}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSafePtr<IDataProvider> provider(new ScriptedProvider(c.functions));
        EXPECT_FALSE(provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy({L"a"}))));
        // The entry already there must survive in front, hence the size of pairs + 1: two
        // delivered pairs make three entries.
        ItemList out{{L"before", L"x"}};
        EXPECT_EQ(provider->GetSerializedData(out), c.status);
        EXPECT_EQ(out.size(), c.pairs + 1);
        EXPECT_EQ(out.front().first, L"before");
    }
}

TEST(DataProvider, WithoutPolicyNothingRuns) {
    bool ran = false;
    TSafePtr<IDataProvider> provider(new ScriptedProvider({[&ran](TSafePtr<IDataItem>&) {
        ran = true;
        return 0u;
    }}));
    // SetPolicy returns true for null and false for a real policy, as the table test above shows.
    EXPECT_TRUE(provider->SetPolicy(nullptr));
    ItemList out;
    EXPECT_EQ(provider->GetSerializedData(out), 1u);
    EXPECT_FALSE(ran);
    EXPECT_STREQ(provider->GetName(), L"_scripted");
}

}  // namespace
}  // namespace DAClient
