// The registry helpers: value types and sizes, texts that never come back cut, and keys that
// are never closed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "validation/platform/RegistryHelpers.h"

namespace validation {
namespace {

// SetUp leaves the case's key open in key_, Set writes test values through it, and the case reads
// them back with the helpers under test. TearDown closes the key before it deletes the tree.
class RegistryHelpersTest : public ::testing::Test {
protected:
    // Each case has a key of its own: the cases run as parallel processes.
    void SetUp() override
    {
        // The test name is narrow text; building the wide string from its character range widens
        // it one character at a time, which is enough for the plain identifiers used as test
        // names.
        const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = L"Software\\QEL tests\\validation registry " + std::wstring(name, name + strlen(name)) + L" " +
                std::to_wstring(GetCurrentProcessId());
        key_ = CreateKeyForWrite(HKEY_CURRENT_USER, path_.c_str());
        ASSERT_NE(key_, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp fails, so key_ can still be
        // null here. OpenAndCloseRules covers that CloseRegistryKey takes null.
        CloseRegistryKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    }
    void Set(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        // A failed assertion here leaves Set but not the calling case, which goes on and fails
        // again at its read.
        ASSERT_TRUE(SetRegistryValue(key_, name, type, data, size));
    }
    std::wstring path_;
    HKEY key_ = nullptr;
};

TEST_F(RegistryHelpersTest, DwordOnlyOfExactlyFourBytes)
{
    DWORD four = 7;
    uint64_t eight = 9;
    Set(L"dword", REG_DWORD, &four, 4);
    // The same four bytes under another type must be refused, so the right size is not enough
    // without REG_DWORD.
    Set(L"binary", REG_BINARY, &four, 4);
    Set(L"qword", REG_QWORD, &eight, 8);
    DWORD value = 0;
    EXPECT_TRUE(ReadRegistryDword(key_, L"dword", &value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(ReadRegistryDword(key_, L"binary", &value));
    EXPECT_FALSE(ReadRegistryDword(key_, L"qword", &value));
    EXPECT_FALSE(ReadRegistryDword(key_, L"missing", &value));
}

TEST_F(RegistryHelpersTest, StringsFitWholeOrAreNotRead)
{
    const wchar_t text[] = L"C:\\Folder";
    Set(L"sz", REG_SZ, text, sizeof text);
    Set(L"expand", REG_EXPAND_SZ, text, sizeof text);
    // The text is 9 units plus a terminator, 20 bytes in all. This value stores 18, so the reader
    // has to add the terminator itself: a capacity of 10 fits, 9 does not.
    Set(L"unterminated", REG_SZ, text, sizeof text - sizeof(wchar_t));
    Set(L"binary", REG_BINARY, text, sizeof text);
    wchar_t buffer[16];
    struct Case {
        const wchar_t* name;
        DWORD capacity;
        const wchar_t* expected;
    } cases[] = {
        {L"sz", 16, text},
        {L"sz", 10, text},
        {L"sz", 9, nullptr},
        {L"expand", 16, text},
        {L"unterminated", 10, text},
        {L"unterminated", 9, nullptr},
        {L"binary", 16, nullptr},
        {L"missing", 16, nullptr},
    };
    for (const Case& c : cases) {
        // The filler shows that a refused read empties the buffer: buffer[0] can be zero
        // afterwards only if ReadRegistryString wrote it.
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        bool read = ReadRegistryString(key_, c.name, buffer, c.capacity);
        EXPECT_EQ(read, c.expected != nullptr) << c.name << " in " << c.capacity;
        if (read)
            EXPECT_STREQ(buffer, c.expected) << c.name;
        else
            EXPECT_EQ(buffer[0], 0) << c.name;
    }
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer the query still succeeds and reports the type and the stored size in
    // bytes, here 20 with the terminator.
    EXPECT_TRUE(QueryRegistryValue(key_, L"sz", &type, nullptr, &size));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);
}

TEST_F(RegistryHelpersTest, OpenAndCloseRules)
{
    HKEY read = OpenKeyForRead(HKEY_CURRENT_USER, path_.c_str());
    EXPECT_NE(read, nullptr);
    CloseRegistryKey(read);
    // Clearing the last error first proves that ERROR_FILE_NOT_FOUND comes from the failed open.
    SetLastError(0);
    EXPECT_EQ(OpenKeyForWrite(HKEY_CURRENT_USER, L"Software\\QEL tests\\no such key"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The predefined roots, null and INVALID_HANDLE_VALUE are left alone.
    CloseRegistryKey(nullptr);
    CloseRegistryKey(reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    CloseRegistryKey(HKEY_LOCAL_MACHINE);
    CloseRegistryKey(HKEY_CURRENT_USER);
    CloseRegistryKey(HKEY_USERS);
    HKEY again = OpenKeyForRead(HKEY_CURRENT_USER, path_.c_str());
    EXPECT_NE(again, nullptr) << "HKEY_CURRENT_USER still works";
    CloseRegistryKey(again);
}

}  // namespace
}  // namespace validation
