// The operating-system version helpers: the range table through the version seam, and what the
// prefix itself reports, each test from the system's own version whatever ran before it.
#include <gtest/gtest.h>

#include "validation/platform/OsVersion.h"

namespace validation {
namespace {

// Every test starts and ends without a version override, so none sees another's.
class OsVersion : public ::testing::Test {
protected:
    void SetUp() override { SetOsVersionOverride(nullptr); }
    void TearDown() override { SetOsVersionOverride(nullptr); }
};

TEST_F(OsVersion, PrefixReportsWindows10)
{
    uint16_t architecture = 0;
    uint8_t productType = 0;
    uint32_t build = 0;
    EXPECT_EQ(GetOsVersionCode(&architecture, &productType, &build), 10000u);
    EXPECT_EQ(build, 18362u);
    EXPECT_EQ(architecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(productType, VER_NT_WORKSTATION);
    EXPECT_FALSE(IsBuild17763BeforeUbr348());
}

TEST_F(OsVersion, RangeTable)
{
    struct Case {
        OsVersionOverride version;
        bool before348;
    } cases[] = {
        {{10000, 17763, 347, 9, 1}, true},
        {{10000, 17763, 348, 9, 1}, false},
        {{10000, 17763, 0, 9, 1}, true},
        {{10000, 17134, 347, 9, 1}, false},
        {{6000, 17763, 0, 9, 1}, false},
    };
    for (const Case& c : cases) {
        const ScopedOsVersionOverride version(c.version);
        EXPECT_EQ(IsBuild17763BeforeUbr348() != FALSE, c.before348) << c.version.build << "." << c.version.updateRevision;
    }
    const ScopedOsVersionOverride vista({6000, 6000, 0, 0, 1});
    OsVersionTriple windows7{6100, 0, 0};
    EXPECT_TRUE(IsOsVersionInRange(nullptr, &windows7));
    EXPECT_FALSE(IsOsVersionInRange(&windows7, nullptr));
    EXPECT_TRUE(IsOsVersionInRange(nullptr, nullptr));
}

}  // namespace
}  // namespace validation
