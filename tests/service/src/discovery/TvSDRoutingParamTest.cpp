// Routing parameters: when a stored answer still fits a request, and how many parameters each
// client operation needs.
#include "discovery/TvSDRoutingParam.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {

// The parameters go on the first application entry, which is where the check expects the stored
// side of its comparison.
SDInfo StoredWith(const stringutils::PairList& params) {
    SDInfo info;
    info.FirstAppEntry().routingParams = params;
    return info;
}

}  // namespace

TEST(CTvSDRoutingParam, RoutingParamsCheckTable) {
    struct Case {
        const char* name;
        stringutils::PairList request, stored;
        bool compare, fresh;
        // use is the expected return value, same the expected out parameter, and etagKept what
        // request.sendEtag must read after the call.
        bool use, same, etagKept;
    };
    const stringutils::PairList eu{{L"Region", L"eu"}, {L"tier", L"1"}};
    // In these rows a stored answer is used when it is fresh and either no comparison is asked for
    // or the parameters are equal. The ETag is dropped when a comparison finds a difference: a 304
    // would otherwise confirm an answer that was given for other parameters.
    const std::vector<Case> cases = {
        {"no comparison, fresh", {{L"a", L"1"}}, {}, false, true, true, false, true},
        {"no comparison, stale", {}, {}, false, false, false, true, true},
        {"names without regard to case, order aside", {{L"tier", L"1"}, {L"REGION", L"eu"}}, eu, true, true, true, true, true},
        {"values exactly", {{L"region", L"EU"}, {L"tier", L"1"}}, eu, true, true, false, false, false},
        {"a later duplicate wins", {{L"region", L"us"}, {L"region", L"eu"}, {L"tier", L"1"}}, eu, true, true, true, true, true},
        {"one missing", {{L"region", L"eu"}}, eu, true, true, false, false, false},
        {"equal but stale", eu, eu, true, false, false, true, true},
        {"different and stale", {}, eu, true, false, false, false, false},
        {"nothing stored, nothing asked", {}, {}, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SDRequest request;
        request.application_id = L"app";
        request.routing_params = c.request;
        request.compareRoutingParams = c.compare;
        // Starts as the opposite of the expected value, so a check that forgets to write it fails,
        // also in the rows without a comparison.
        bool same = !c.same;
        EXPECT_EQ(CTvSDRoutingParam::RoutingParamsCheck(request, StoredWith(c.stored), same, c.fresh), c.use);
        EXPECT_EQ(same, c.same);
        EXPECT_EQ(request.sendEtag, c.etagKept);
    }
    // Nothing stored at all compares like an empty parameter list.
    SDRequest request;
    request.compareRoutingParams = true;
    bool same = false;
    EXPECT_TRUE(CTvSDRoutingParam::RoutingParamsCheck(request, SDInfo{}, same, true));
    EXPECT_TRUE(same);
}

TEST(CTvSDRoutingParam, ParametersEachOperationNeeds) {
    const stringutils::PairList none, one{{L"a", L"1"}}, two{{L"a", L"1"}, {L"b", L"2"}};
    // Add is refused with no parameter and accepted with one; update is refused with one and
    // accepted with two. Reset passes with none, while get and the unknown operation are refused
    // even with two.
    EXPECT_FALSE(CTvSDRoutingParam::IsValidForOperation(kSDOperationAdd, none));
    EXPECT_TRUE(CTvSDRoutingParam::IsValidForOperation(kSDOperationAdd, one));
    EXPECT_FALSE(CTvSDRoutingParam::IsValidForOperation(kSDOperationUpdate, one));
    EXPECT_TRUE(CTvSDRoutingParam::IsValidForOperation(kSDOperationUpdate, two));
    EXPECT_TRUE(CTvSDRoutingParam::IsValidForOperation(kSDOperationReset, none));
    EXPECT_FALSE(CTvSDRoutingParam::IsValidForOperation(kSDOperationGet, two));
    EXPECT_FALSE(CTvSDRoutingParam::IsValidForOperation(kSDOperationUnknown, two));
}
