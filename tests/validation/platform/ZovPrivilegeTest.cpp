// The ZOV inheritance switch and the driver service's "DeprecatedFlags" that governs it.
#include <gtest/gtest.h>

#include <windows.h>

#include "validation/platform/ZovPrivilege.h"

namespace validation {
namespace {

constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\services\\vesmark";

// The switch is state shared by the whole process, so it is set to true on both sides of a test,
// whatever that test left behind. The registry key is machine-wide too and is deleted afterwards,
// so the next test begins without it and creates it when needed.
class ZovPrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override { SetHonourZovPrivilege(true); }
    void TearDown() override
    {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey);
        SetHonourZovPrivilege(true);
    }

    static void CreateKey()
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // A failed ASSERT in this helper, as in CreateKey, returns from the helper alone; the test
    // body runs on.
    static void SetValue(DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServiceKey, L"DeprecatedFlags", type, data, size),
                  ERROR_SUCCESS);
    }
};

TEST_F(ZovPrivilegeTest, ValueBitTwoSwitchesInheritance)
{
    struct Case {
        bool before;
        DWORD value;
        bool after;
    };
    // The switch starts opposite to the expected result, so a read that changed nothing would fail
    // the row. 0xFD is 1111 1101 in binary: many bits are set but 0x2 is clear, so inheritance
    // goes on.
    const Case cases[] = {{true, 0x2, false}, {true, 0xFFFFFFFF, false}, {false, 0x0, true}, {false, 0xFD, true}};
    CreateKey();
    for (const Case& c : cases) {
        SetHonourZovPrivilege(c.before);
        SetValue(REG_DWORD, &c.value, sizeof c.value);
        EXPECT_TRUE(ReadDeprecatedFlags()) << c.value;
        EXPECT_EQ(HonourZovPrivilege(), c.after) << c.value;
    }
}

TEST_F(ZovPrivilegeTest, MissingValueLeavesTheSwitch)
{
    CreateKey();
    for (bool before : {true, false}) {
        SetHonourZovPrivilege(before);
        EXPECT_TRUE(ReadDeprecatedFlags());
        EXPECT_EQ(HonourZovPrivilege(), before);
    }
}

TEST_F(ZovPrivilegeTest, MissingKeyOrUnreadableValueFailsAndLeavesTheSwitch)
{
    // False differs from the value SetUp gives, so a failing read that fell back to true would be
    // noticed.
    SetHonourZovPrivilege(false);
    EXPECT_FALSE(ReadDeprecatedFlags());
    EXPECT_FALSE(HonourZovPrivilege());

    CreateKey();
    const wchar_t text[] = L"2";
    SetValue(REG_SZ, text, sizeof text);
    EXPECT_FALSE(ReadDeprecatedFlags());
    EXPECT_FALSE(HonourZovPrivilege());
}

}  // namespace
}  // namespace validation
