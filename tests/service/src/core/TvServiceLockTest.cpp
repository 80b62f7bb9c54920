// The service lock: a caller that finds it busy leaves its events with the lock, and the holder's
// release hands them all over in order, whoever holds it.
#include "core/TvServiceLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using Torvan::TVQEL::CTvServiceLock;

namespace {

// One millisecond ahead, so a try on a busy lock gives up almost at once.
std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(1); }

TEST(ServiceLock, WhatBusyTriesLeaveGoesToTheReleaseInOrder) {
    CTvServiceLock lock;
    lock.Acquire();
    // The tries come from a second thread while this one holds the lock. Their events are appended
    // call by call, so 3 is followed by 7 and 8.
    std::thread other([&] {
        EXPECT_FALSE(lock.TryAcquireUntil(Soon(), {3}));
        EXPECT_FALSE(lock.TryAcquireUntil(Soon(), {7, 8}));
    });
    other.join();
    EXPECT_TRUE(lock.HasDeferred());
    EXPECT_EQ(lock.Release(), (std::vector<std::int32_t>{3, 7, 8}));
    EXPECT_FALSE(lock.HasDeferred());
    EXPECT_FALSE(lock.IsHeld());
}

TEST(ServiceLock, AFreeLockIsTakenAndNothingIsLeft) {
    CTvServiceLock lock;
    // A try that gets the lock leaves its events to the caller to handle; storing 3 as well would
    // apply it twice.
    ASSERT_TRUE(lock.TryAcquireUntil(Soon(), {3}));
    EXPECT_FALSE(lock.HasDeferred());
    EXPECT_TRUE(lock.Release().empty());
    lock.Acquire();
    // The holder itself is refused too: the lock is not recursive.
    EXPECT_FALSE(lock.TryAcquireUntil(Soon())) << "a plain try leaves nothing";
    EXPECT_TRUE(lock.Release().empty());
}

TEST(ServiceLock, OnlyTheNewestDeferredAreKept) {
    CTvServiceLock lock;
    lock.Acquire();
    // Leaves two events more than fit, numbered from 0. Events 0 and 1 are pushed out, so the
    // release starts with 2.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(CTvServiceLock::kMaxDeferred) + 2; ++i)
        EXPECT_FALSE(lock.TryAcquireUntil(Soon(), {i}));
    const std::vector<std::int32_t> deferred = lock.Release();
    ASSERT_EQ(deferred.size(), CTvServiceLock::kMaxDeferred);
    EXPECT_EQ(deferred.front(), 2);
    EXPECT_EQ(deferred.back(), static_cast<std::int32_t>(CTvServiceLock::kMaxDeferred) + 1);
}

}  // namespace
