// Calls bounded in time: how each wait ends, and that a call left behind keeps what it owns and
// ends on its own.
#include "util/BoundedCall.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace Torvan::TVQEL;

struct Event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
};

TEST(BoundedCall, EachEndOfTheWait) {
    // What the work sees of its caller, and the work's own state once it ran to its end.
    struct Seen {
        std::atomic<bool> abandonedAtEnd{false};
        std::atomic<bool> finished{false};
        HRESULT apartment = E_FAIL;
    };
    enum class Kind { Returns, NeverInTime, Stopped };
    struct Case {
        const char* name;
        Kind kind;
        BoundedEnd expected;
        HRESULT result;
    };
    const Case cases[] = {
        {"the work returns", Kind::Returns, BoundedEnd::Done, S_OK},
        {"the bound passes", Kind::NeverInTime, BoundedEnd::TimedOut, RPC_E_TIMEOUT},
        {"the stop comes", Kind::Stopped, BoundedEnd::Stopped, E_ABORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Event release, stop;
        auto seen = std::make_shared<Seen>();
        if (c.kind == Kind::Stopped) SetEvent(stop.handle);
        const bool waits = c.kind != Kind::Returns;
        const BoundedEnd end = RunBounded(
            [seen, waits, release = release.handle] {
                // Inside the multithreaded apartment already: a second entry answers S_FALSE.
                seen->apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                if (SUCCEEDED(seen->apartment)) CoUninitialize();
                if (waits) WaitForSingleObject(release, 20000);
                seen->abandonedAtEnd = BoundedCallAbandoned();
                seen->finished = true;
            },
            waits ? 100 : 20000, stop.handle, BoundedApartment::Multithreaded);
        EXPECT_EQ(end, c.expected);
        EXPECT_EQ(BoundedEndResult(end), c.result);
        EXPECT_FALSE(BoundedCallAbandoned()) << "only a bounded work's own thread is ever told";
        SetEvent(release.handle);
        for (int i = 0; i < 2000 && !seen->finished; ++i) Sleep(10);
        EXPECT_TRUE(seen->finished) << "a work left behind ends on its own";
        EXPECT_EQ(seen->abandonedAtEnd, waits);
        EXPECT_EQ(seen->apartment, S_FALSE);
    }
}

TEST(BoundedCall, WithoutAStopOnlyTheBoundEndsTheWait) {
    Event release;
    const BoundedEnd end = RunBounded([release = release.handle] { WaitForSingleObject(release, 20000); }, 50, nullptr);
    EXPECT_EQ(end, BoundedEnd::TimedOut);
    SetEvent(release.handle);
}

}  // namespace
