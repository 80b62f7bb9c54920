// The state-word worker base: the start hand-over, wake-ups that collapse, stop while the body
// waits or works, stopping from inside the body, and no lost wake-up or stop under stress.
#include "runtime/safethread.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace {

template <typename Predicate>
bool WaitUntil(Predicate done, int ms = 60000) {
    for (int waited = 0; !done(); ++waited) {
        if (waited >= ms) return false;
        Sleep(1);
    }
    return true;
}

// Serves wake-ups the way the event dispatcher does; the first one can be held at a gate.
class Server : public safethread {
public:
    ~Server() { Stop(); }

    std::atomic<int> wakeups{0};
    std::atomic<int> lastWait{-1};
    std::atomic<bool> entered{false};
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> held{false};
    std::atomic<bool> holdBeforeReset{false};
    std::atomic<bool> heldBeforeReset{false};
    std::atomic<bool> yieldBeforeReset{false};
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);

protected:
    void run() override {
        entered = true;
        for (;;) {
            const int state = WaitForSignal({STATE_WAKEUP, STATE_STOP});
            lastWait = state;
            if (state == STATE_STOP) return;
            if (holdBeforeReset.exchange(false)) {
                heldBeforeReset = true;
                WaitForSingleObject(gate, INFINITE);
            }
            if (yieldBeforeReset) std::this_thread::yield();  // the dispatcher logs here
            ResetSignal(STATE_WAKEUP);
            ++wakeups;
            if (holdFirst.exchange(false)) {
                held = true;
                WaitForSingleObject(gate, INFINITE);
            }
        }
    }
};

class SelfStopper : public safethread {
public:
    ~SelfStopper() { Stop(); }
    std::errc caught{};
    int signalAfter = -1;

protected:
    void run() override {
        try {
            Stop();
        } catch (const std::system_error& e) {
            caught = static_cast<std::errc>(e.code().value());
            signalAfter = GetSignal();
        }
    }
};

}  // namespace

TEST(safethread, StartReturnsAfterTheHandOverWithTheWordAtZero) {
    Server server;
    EXPECT_FALSE(server.IsStarted());
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.IsStarted());
    EXPECT_EQ(server.GetSignal(), safethread::STATE_IDLE);
    EXPECT_TRUE(server.Start());  // a held thread is kept
    server.Stop();
    EXPECT_EQ(server.GetSignal(), safethread::STATE_IDLE);
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.lastWait, safethread::STATE_STOP);
}

TEST(safethread, StopBeforeStartAndSecondStopDoNothing) {
    Server server;
    server.Stop();
    EXPECT_FALSE(server.entered);
    ASSERT_TRUE(server.Start());
    server.Stop();
    server.Stop();
    EXPECT_EQ(server.GetSignal(), safethread::STATE_IDLE);
}

TEST(safethread, WakeupAndStopAreSeenByTheWaitingBody) {
    Server server;
    ASSERT_TRUE(server.Start());
    server.Signal(safethread::STATE_WAKEUP);
    ASSERT_TRUE(WaitUntil([&] { return server.wakeups == 1; }));
    EXPECT_EQ(server.lastWait, safethread::STATE_WAKEUP);
    ASSERT_TRUE(WaitUntil([&] { return server.GetSignal() == safethread::STATE_IDLE; }));
    server.Stop();  // the body is waiting again
    EXPECT_EQ(server.lastWait, safethread::STATE_STOP);
    EXPECT_EQ(server.wakeups, 1);
}

TEST(safethread, WakeupsRaisedWhileTheBodyWorksCollapseIntoOne) {
    Server server;
    server.holdFirst = true;
    ASSERT_TRUE(server.Start());
    server.Signal(safethread::STATE_WAKEUP);
    ASSERT_TRUE(WaitUntil([&] { return server.held.load(); }));
    for (int i = 0; i < 3; ++i) server.Signal(safethread::STATE_WAKEUP);
    SetEvent(server.gate);
    ASSERT_TRUE(WaitUntil([&] { return server.wakeups == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return server.GetSignal() == safethread::STATE_IDLE; }));
    server.Stop();
    EXPECT_EQ(server.wakeups, 2);
}

TEST(safethread, StopReplacesAPendingWakeupAndIsNotReplacedByOne) {
    Server server;
    server.holdFirst = true;
    ASSERT_TRUE(server.Start());
    server.Signal(safethread::STATE_WAKEUP);
    ASSERT_TRUE(WaitUntil([&] { return server.held.load(); }));
    server.Signal(safethread::STATE_WAKEUP);  // pending while the body works
    auto stopping = std::async(std::launch::async, [&] { server.Stop(); });
    ASSERT_TRUE(WaitUntil([&] { return server.GetSignal() == safethread::STATE_STOP; }));
    server.Signal(safethread::STATE_WAKEUP);  // too late: the stop stays
    EXPECT_EQ(server.GetSignal(), safethread::STATE_STOP);
    SetEvent(server.gate);
    if (stopping.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        server.Signal(safethread::STATE_STOP);  // lets the test end
        FAIL() << "the stop was lost";
    }
    EXPECT_EQ(server.wakeups, 1);
    EXPECT_EQ(server.lastWait, safethread::STATE_STOP);
    EXPECT_EQ(server.GetSignal(), safethread::STATE_IDLE);
}

TEST(safethread, StopRaisedWhileTheBodyWakesIsNotConsumedWithTheWakeup) {
    Server server;
    server.holdBeforeReset = true;
    ASSERT_TRUE(server.Start());
    server.Signal(safethread::STATE_WAKEUP);
    ASSERT_TRUE(WaitUntil([&] { return server.heldBeforeReset.load(); }));
    auto stopping = std::async(std::launch::async, [&] { server.Stop(); });
    ASSERT_TRUE(WaitUntil([&] { return server.GetSignal() == safethread::STATE_STOP; }));
    SetEvent(server.gate);  // the body now consumes its wake-up; the stop must survive that
    if (stopping.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        server.Signal(safethread::STATE_STOP);  // lets the test end
        FAIL() << "the stop was lost";
    }
    EXPECT_EQ(server.wakeups, 1);
    EXPECT_EQ(server.lastWait, safethread::STATE_STOP);
}

TEST(safethread, StopFromInsideTheBodyIsRefused) {
    SelfStopper worker;
    ASSERT_TRUE(worker.Start());
    worker.Stop();  // joins the body, which has returned
    EXPECT_EQ(worker.caught, std::errc::resource_deadlock_would_occur);
    EXPECT_EQ(worker.signalAfter, safethread::STATE_STOP);
}

TEST(safethread, NoWakeupOrStopIsLostUnderStress) {
    // A lost wake-up leaves a producer waiting and a lost stop leaves Stop joining forever.
    // The run is bounded so either shows up as a failure rather than a hung test; a run that
    // hangs is left behind (detached) and ends with the process.
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> result = outcome->get_future();
    std::thread runner([outcome] {
        Server server;
        bool ok = server.Start();
        for (int i = 1; ok && i <= 5000; ++i) {
            server.Signal(safethread::STATE_WAKEUP);
            ok = WaitUntil([&] { return server.wakeups >= i; }, 30000);
        }
        server.Stop();

        for (int cycle = 0; ok && cycle < 2000; ++cycle) {
            Server s;
            s.yieldBeforeReset = true;
            if (!s.Start()) {
                ok = false;
                break;
            }
            // A producer that keeps raising wake-ups while Stop comes in, paced so that it
            // does not flood the other test processes sharing this Wine server.
            std::thread producer([&] {
                for (int n = 0; n < 40; ++n) {
                    s.Signal(safethread::STATE_WAKEUP);
                    std::this_thread::yield();
                }
            });
            if (cycle % 2) WaitUntil([&] { return s.wakeups > 0; }, 30000);
            s.Stop();
            producer.join();
            ok = s.lastWait == safethread::STATE_STOP;
        }
        outcome->set_value(ok);
    });
    if (result.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
        runner.detach();
        FAIL() << "a wake-up or a stop was lost";
    }
    // The run has finished its work: let it end before the process does.
    runner.join();
    EXPECT_TRUE(result.get());
}
