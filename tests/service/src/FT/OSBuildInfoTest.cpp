// The OS version numbers: kernel32.dll's product version, and RtlGetVersion where the file gives
// none or only zeros.
#include "FT/FileVersion.h"
#include "FT/OSBuildInfo.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace OSUtil {
namespace {

// The path the version is expected to be read from. GetSystemDirectoryW gives the folder without a
// trailing backslash, so the separator is added here.
std::wstring Kernel32Path() {
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\kernel32.dll";
}

TEST(OSBuildInfo, Kernel32ProductVersion) {
    std::uint32_t major = 0, minor = 0, build = 0, revision = 0;
    // Reads the file directly first, so the values from GetOSBuildInfo are compared with the file
    // itself and not with fixed numbers.
    ASSERT_TRUE(DAClient::GetFileProductVersionNumbers(Kernel32Path(), major, minor, build, revision));
    std::uint32_t osMajor = 0, osMinor = 0, osBuild = 0;
    qeltest::LogCapture log;
    ASSERT_TRUE(OSInfo::GetOSBuildInfo(osMajor, osMinor, osBuild));
    EXPECT_EQ(osMajor, major);
    EXPECT_EQ(osMinor, minor);
    EXPECT_EQ(osBuild, build);
    EXPECT_GE(osMajor, 6u);
    EXPECT_FALSE(log.Contains("trying to fetch using RTLGetVersion"));
    // The version text has only the first two numbers: 10 and 0 give "10.0", without the build.
    EXPECT_EQ(OSInfo::GetOSVersion(), std::to_wstring(major) + L"." + std::to_wstring(minor));
}

TEST(OSBuildInfo, UnreadableOrZeroVersionFallsBackToRtlGetVersion) {
    std::uint32_t rtlMajor = 0, rtlMinor = 0, rtlBuild = 0;
    // These are the reference values for the fallback cases. A major of at least 6 and a build
    // above 0 make sure they cannot be confused with the zeros a case supplies.
    ASSERT_TRUE(OSInfo::FallbacktoRTLGetVersion(rtlMajor, rtlMinor, rtlBuild));
    EXPECT_GE(rtlMajor, 6u);
    EXPECT_GT(rtlBuild, 0u);

    struct Case {
        const char* name;
        bool readable;
        std::uint32_t major, minor, build, revision;
        bool fallback;
    };
    const Case cases[] = {
        {"no version resource", false, 0, 0, 0, 0, true},
        {"a version of zeros", true, 0, 0, 0, 0, true},
        {"a zero revision only", true, 10, 0, 19041, 0, false},
        {"only the revision set", true, 0, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring asked;
        const OSInfo::ProductVersionReader reader = [&](const std::wstring& path, std::uint32_t& major,
                                                        std::uint32_t& minor, std::uint32_t& build,
                                                        std::uint32_t& revision) {
            // Noted before the early return, so the path can be checked for the unreadable case
            // too.
            asked = path;
            if (!c.readable) return false;
            major = c.major, minor = c.minor, build = c.build, revision = c.revision;
            return true;
        };
        qeltest::LogCapture log;
        // No expected result contains 99, so an output left unwritten would be noticed.
        std::uint32_t major = 99, minor = 99, build = 99;
        ASSERT_TRUE(OSInfo::GetOSBuildInfo(major, minor, build, reader));
        // Windows paths ignore case, so the spelling of the folder may differ.
        EXPECT_EQ(_wcsicmp(asked.c_str(), Kernel32Path().c_str()), 0);
        EXPECT_EQ(log.Contains("trying to fetch using RTLGetVersion"), c.fallback);
        if (c.fallback) {
            EXPECT_EQ(major, rtlMajor);
            EXPECT_EQ(minor, rtlMinor);
            EXPECT_EQ(build, rtlBuild);
        } else {
            EXPECT_EQ(major, c.major);
            EXPECT_EQ(build, c.build);
        }
    }
}

}  // namespace
}  // namespace OSUtil
