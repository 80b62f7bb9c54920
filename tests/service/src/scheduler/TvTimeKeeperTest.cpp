// The execution pacing: a repeat of the recorded request is refused for the minimum interval,
// letter case aside; anything different is allowed at once.
#include "scheduler/TvTimeKeeper.h"

#include "service/src/scheduler/SchedulerTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace schedtest;

namespace {
// Checks the pacing rule with a clock moved by hand, so elapsed time is exact and the test never
// waits. One recorded request is the baseline for the checks after it, which vary the value, the
// parameters, the application and finally the time. Because a mere check records nothing here, the
// order of those checks does not matter until the clock moves.
constexpr const wchar_t* kOperation = L"Torvan::TVQEL::coreSdk::ConfigureEndpoint";
}

TEST(TvTimeKeeper, RefusesTheSameRequestForTheMinimumInterval) {
    ManualClock clock;
    CTvTimeKeeper keeper(&clock);
    EXPECT_TRUE(keeper.ShouldAllowExecution(L"app", kOperation, L"refresh", {{L"Svc", L"a"}}, 5));
    // The check before this had no record to compare with, so it was allowed.
    keeper.RecordExecution(L"app", kOperation, L"refresh", {{L"Svc", L"a"}, {L"Mode", L"x"}});

    struct Case {
        const char* what;
        std::wstring value;
        CTvTimeKeeper::Parameters parameters;
        bool allowed;
    };
    const Case cases[] = {
        {"same request in other letter case", L"REFRESH", {{L"svc", L"a"}, {L"MODE", L"x"}}, false},
        {"other value", L"delete", {{L"Svc", L"a"}, {L"Mode", L"x"}}, true},
        {"a parameter value changed", L"refresh", {{L"Svc", L"b"}, {L"Mode", L"x"}}, true},
        {"parameter values compare exactly", L"refresh", {{L"Svc", L"A"}, {L"Mode", L"x"}}, true},
        {"one parameter less", L"refresh", {{L"Svc", L"a"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keeper.ShouldAllowExecution(L"app", kOperation, c.value, c.parameters, 5), c.allowed);
    }
    EXPECT_TRUE(keeper.ShouldAllowExecution(L"other-app", kOperation, L"refresh", {{L"Svc", L"a"}, {L"Mode", L"x"}}, 5));

    // After 4 of 5 units the repeat is still refused; at exactly 5 it is allowed, so the limit
    // itself counts as elapsed.
    clock.Advance(4);
    EXPECT_FALSE(keeper.ShouldAllowExecution(L"app", kOperation, L"refresh", {{L"Svc", L"a"}, {L"Mode", L"x"}}, 5));
    clock.Advance(1);
    EXPECT_TRUE(keeper.ShouldAllowExecution(L"app", kOperation, L"refresh", {{L"Svc", L"a"}, {L"Mode", L"x"}}, 5));
}
