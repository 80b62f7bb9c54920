// The saturating sums, differences, products and narrowing of times and sizes: every result at or
// past a type's limit stops there, with the sign the exact result has.
#include "Logging/SaturatingMath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Checks the saturating helpers at the limits of their types and just inside them. Signed sums,
// differences and products run through one table and one loop, while unsigned results and
// narrowing are checked by direct calls. The limits defined here serve both the compile-time
// checks and the tests.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

// Usable where the callers use it: in constant expressions too.
static_assert(Ostrel::SaturatingAdd(kMax, std::int64_t{1}) == kMax);
// A failure here stops the build instead of a test run. The explicit type argument fixes the
// operand type, so the plain int 1000 needs no cast.
static_assert(Ostrel::SaturatingMul<std::int64_t>(kMax, 1000) == kMax);

TEST(SaturatingMath, SignedResultsStopAtTheLimitWithTheExactSign) {
    enum Op { kAdd, kSub, kMul };
    struct Case {
        Op op;
        std::int64_t a, b, expected;
    };
    // Several rows sit one step past a limit: 0 - kMin is 2^63, one above kMax, and -2 - kMax is
    // one below kMin. Operands of opposite sign cannot overflow a sum, so kMax + kMin stays
    // exactly -1. For products, 9223372036854776 * 1000 passes kMax by 193, while 9223372036854775
    // * 1000 still fits and must come back unchanged.
    const Case cases[] = {
        {kAdd, 1, 2, 3},
        {kAdd, kMax, 1, kMax},
        {kAdd, kMax - 5, 10, kMax},
        {kAdd, kMax, kMax, kMax},
        {kAdd, kMin, -1, kMin},
        {kAdd, kMax, kMin, -1},
        {kAdd, 1767225600, kMax, kMax},
        {kAdd, 1767225600, -1767225600, 0},
        {kSub, 5, 7, -2},
        {kSub, kMin, 1, kMin},
        {kSub, 0, kMin, kMax},
        {kSub, 1767225600, kMin, kMax},
        {kSub, kMax, -1, kMax},
        {kSub, -2, kMax, kMin},
        {kMul, 3, -4, -12},
        {kMul, kMax, 2, kMax},
        {kMul, kMax, -2, kMin},
        {kMul, kMin, -1, kMax},
        {kMul, kMin, 1, kMin},
        {kMul, -kMax, -kMax, kMax},
        {kMul, 9223372036854776, 1000, kMax},
        {kMul, 9223372036854775, 1000, 9223372036854775000},
        {kMul, 0, kMin, 0},
    };
    for (const Case& c : cases) {
        // The operation prints as its number, 0 to 2 in the order of the enum, so a failure names
        // its row.
        SCOPED_TRACE(testing::Message() << c.op << ": " << c.a << ", " << c.b);
        const std::int64_t got = c.op == kAdd   ? Ostrel::SaturatingAdd(c.a, c.b)
                                 : c.op == kSub ? Ostrel::SaturatingSub(c.a, c.b)
                                                : Ostrel::SaturatingMul(c.a, c.b);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SaturatingMath, UnsignedResultsStopAtZeroAndTheTop) {
    EXPECT_EQ(Ostrel::SaturatingAdd<std::uint64_t>(kUMax, 1), kUMax);
    EXPECT_EQ(Ostrel::SaturatingAdd<std::uint64_t>(kUMax - 3, 2), kUMax - 1);
    // Plain unsigned arithmetic would wrap 3 - 5 to 2^64 - 2.
    EXPECT_EQ(Ostrel::SaturatingSub<std::uint64_t>(3, 5), 0u);
    EXPECT_EQ(Ostrel::SaturatingMul<std::uint64_t>(kUMax / 2, 3), kUMax);
    // The exact sum is 0x100000010, which would wrap to 0x10 in 32 bits.
    EXPECT_EQ(Ostrel::SaturatingAdd<std::uint32_t>(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
}

TEST(SaturatingMath, NarrowingKeepsTheNearestValue) {
    EXPECT_EQ(Ostrel::SaturatingCast<std::uint32_t>(std::int64_t{-1}), 0u);
    EXPECT_EQ(Ostrel::SaturatingCast<std::uint32_t>(std::int64_t{5000}), 5000u);
    EXPECT_EQ(Ostrel::SaturatingCast<std::uint32_t>(kMax), 0xFFFFFFFFu);
    // A plain conversion would turn this value into -1, and the kMin of the next check into 0.
    EXPECT_EQ(Ostrel::SaturatingCast<std::int64_t>(kUMax), kMax);
    EXPECT_EQ(Ostrel::SaturatingCast<std::int32_t>(kMin), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(Ostrel::SaturatingCast<std::int64_t>(std::uint64_t{42}), 42);
}

}  // namespace
