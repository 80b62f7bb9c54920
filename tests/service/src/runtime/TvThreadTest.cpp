// The event-based worker base: the start hand-over and its leftover signal, stop and restart,
// stopping from inside the body, and a thread that never hands over.
#include "runtime/TvThread.h"
#include "support/StartRunning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

namespace {

// Threads created while this is set are held in their thread-attach callback, before their
// start routine runs, until the release event is set: the only way to make the base's own
// hand-over late without touching it.
std::atomic<bool> g_holdNextThread{false};
HANDLE g_releaseHeldThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void NTAPI HoldThreadAtAttach(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH && g_holdNextThread.exchange(false))
        WaitForSingleObject(g_releaseHeldThread, INFINITE);
}

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK kHoldThreadAtAttach =
    HoldThreadAtAttach;

bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Waits on both events like the service's workers do; counts what it saw.
class WaitingWorker : public TvThread {
public:
    ~WaitingWorker() { Stop(); }

    std::atomic<int> entries{0};
    std::atomic<int> signals{0};
    std::atomic<bool> returnAtOnce{false};

protected:
    void Run() override {
        ++entries;
        if (returnAtOnce) return;
        for (;;) {
            const DWORD which = WaitForMultipleObjects(2, Events(), FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) return;  // stop (or a failed wait)
            ++signals;
            ResetEvent(SignalEvent());
        }
    }
};

// Calls Stop on itself and keeps what it caught.
class SelfStoppingWorker : public TvThread {
public:
    ~SelfStoppingWorker() { Stop(); }

    std::errc caught{};
    bool stopSetBeforeThrow = false;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

protected:
    void Run() override {
        try {
            Stop();
        } catch (const std::system_error& e) {
            caught = static_cast<std::errc>(e.code().value());
            stopSetBeforeThrow = IsStopSignalled();
        }
        SetEvent(done);
    }
};

}  // namespace

TEST(TvThread, StartLeavesTheSignalSetAndStopResetsBoth) {
    WaitingWorker worker;
    EXPECT_FALSE(IsSet(worker.SignalEvent()));
    ASSERT_TRUE(qeltest::StartRunning(worker));
    // The hand-over's signal is still pending: the body's first wait reports it.
    EXPECT_TRUE(IsSet(worker.SignalEvent()) || worker.signals > 0);
    worker.Stop();
    EXPECT_EQ(worker.entries, 1);
    EXPECT_FALSE(IsSet(worker.SignalEvent()));
    EXPECT_FALSE(IsSet(worker.StopEvent()));
    EXPECT_FALSE(worker.IsStopSignalled());
}

TEST(TvThread, StopBeforeStartAndSecondStopDoNothing) {
    WaitingWorker worker;
    worker.Stop();
    EXPECT_EQ(worker.entries, 0);
    EXPECT_FALSE(worker.IsStopSignalled());
    ASSERT_TRUE(qeltest::StartRunning(worker));
    worker.Stop();
    worker.Stop();
    EXPECT_EQ(worker.entries, 1);
    EXPECT_FALSE(worker.IsStopSignalled());
}

TEST(TvThread, StartWhileRunningStartsNothing) {
    WaitingWorker worker;
    ASSERT_TRUE(qeltest::StartRunning(worker));
    EXPECT_TRUE(qeltest::StartRunning(worker));
    worker.Stop();
    EXPECT_EQ(worker.entries, 1);
}

TEST(TvThread, BodyThatReturnsIsJoinedByStopAndCanStartAgain) {
    WaitingWorker worker;
    worker.returnAtOnce = true;
    ASSERT_TRUE(qeltest::StartRunning(worker));
    // Running stays set after the body returned, so Start starts nothing until Stop.
    EXPECT_TRUE(qeltest::StartRunning(worker));
    worker.Stop();
    EXPECT_EQ(worker.entries, 1);
    EXPECT_FALSE(IsSet(worker.SignalEvent()));
    worker.returnAtOnce = false;
    ASSERT_TRUE(qeltest::StartRunning(worker));
    worker.Stop();
    EXPECT_EQ(worker.entries, 2);
}

TEST(TvThread, SignalsWhileRunningReachTheBody) {
    WaitingWorker worker;
    ASSERT_TRUE(qeltest::StartRunning(worker));
    ResetEvent(worker.SignalEvent());  // what the network monitor's owner does after Start
    const int before = worker.signals;
    SetEvent(worker.SignalEvent());
    for (int i = 0; i < 5000 && worker.signals == before; ++i) Sleep(1);
    EXPECT_GT(worker.signals, before);
    worker.Stop();
}

TEST(TvThread, StopFromInsideTheBodyIsRefused) {
    // Either the body's Stop comes first, or the owner's Stop is already joining the body.
    for (const bool ownerWaits : {true, false}) {
        SelfStoppingWorker worker;
        ASSERT_TRUE(qeltest::StartRunning(worker));
        if (ownerWaits) {
            ASSERT_EQ(WaitForSingleObject(worker.done, 60000), WAIT_OBJECT_0);
            // The refused Stop left the stop event set; the owner's Stop joins and resets it.
            EXPECT_TRUE(worker.IsStopSignalled());
        }
        worker.Stop();
        EXPECT_EQ(WaitForSingleObject(worker.done, 0), WAIT_OBJECT_0);
        EXPECT_EQ(worker.caught, std::errc::resource_deadlock_would_occur);
        EXPECT_TRUE(worker.stopSetBeforeThrow);
        EXPECT_FALSE(worker.IsStopSignalled());
        CloseHandle(worker.done);
    }
}

TEST(TvThread, LateHandOverIsReportedAndStopStillJoins) {
    WaitingWorker worker;
    ResetEvent(g_releaseHeldThread);
    g_holdNextThread = true;
    EXPECT_FALSE(worker.Start());  // gives up after its 1000 ms
    EXPECT_EQ(worker.entries, 0);
    EXPECT_FALSE(g_holdNextThread) << "the thread-attach hold did not run";
    // A second Start waits for the same thread rather than starting another one.
    SetEvent(g_releaseHeldThread);
    EXPECT_TRUE(qeltest::StartRunning(worker));
    worker.Stop();
    EXPECT_EQ(worker.entries, 1);
}
