// The service lock: a caller that finds it busy leaves its event with the lock, and the holder's
// release hands the last one over, whoever holds it.
#include "core/TvServiceLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using Torvan::TVQEL::CTvServiceLock;

namespace {

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(1); }

TEST(ServiceLock, WhatABusyTryLeavesGoesToTheRelease) {
    CTvServiceLock lock;
    lock.Acquire();
    std::thread other([&] {
        EXPECT_FALSE(lock.TryAcquireUntil(Soon(), 3));
        EXPECT_FALSE(lock.TryAcquireUntil(Soon(), 7));
    });
    other.join();
    EXPECT_TRUE(lock.HasDeferred());
    EXPECT_EQ(lock.Release(), 7) << "the last event wins";
    EXPECT_FALSE(lock.HasDeferred());
    EXPECT_FALSE(lock.IsHeld());
}

TEST(ServiceLock, AFreeLockIsTakenAndNothingIsLeft) {
    CTvServiceLock lock;
    ASSERT_TRUE(lock.TryAcquireUntil(Soon(), 3));
    EXPECT_FALSE(lock.HasDeferred());
    EXPECT_EQ(lock.Release(), CTvServiceLock::kNothingDeferred);
    lock.Acquire();
    EXPECT_FALSE(lock.TryAcquireUntil(Soon())) << "a plain try leaves nothing";
    EXPECT_EQ(lock.Release(), CTvServiceLock::kNothingDeferred);
}

}  // namespace
