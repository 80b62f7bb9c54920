// The registry helpers against Wine's real registry: single values under HKLM with their type
// and size rules, the string values of a key, and deleting a key tree; every test works in a
// key of its own and removes it.
#include "base/RegUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Gives each test its own key, named after the process id and a counter that keeps rising across
// the tests of one run. SetUp also deletes the key first, because process ids are reused and an
// aborted run may have left one behind. Both roots are cleaned since some tests write below
// HKEY_CURRENT_USER. Deleting a key that does not exist merely returns an error, which is ignored.
class RegUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        m_base = L"Software\\QELTests\\RegUtils-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_base.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, m_base.c_str());
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_base.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, m_base.c_str());
    }

    // Stores raw bytes as the test wants them, whatever the helpers would allow.
    void SetRaw(const std::wstring& valueName, DWORD type, const void* data, DWORD bytes, HKEY root = HKEY_LOCAL_MACHINE,
                const std::wstring& subkey = L"") {
        // RegSetKeyValueW creates the key if it is missing, so tests need no separate step for
        // that. A failed assertion here ends only this helper, not the test that called it.
        const std::wstring path = subkey.empty() ? m_base : m_base + L"\\" + subkey;
        ASSERT_EQ(RegSetKeyValueW(root, path.c_str(), valueName.c_str(), type, data, bytes), ERROR_SUCCESS);
    }
    void SetText(const std::wstring& valueName, DWORD type, const std::wstring& text) {
        // The size is in bytes and includes the terminator: "9" is stored as (1 + 1) * 2 = 4
        // bytes. Since size() also counts embedded NULs, such texts are stored in full.
        SetRaw(valueName, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    bool KeyExists(HKEY root, const std::wstring& path) {
        HKEY key = nullptr;
        // Any failure to open counts as absence, also one caused by missing access rights.
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    void CreateKey(HKEY root, const std::wstring& path) {
        HKEY key = nullptr;
        // Missing parent keys are created along the way, so a deep path needs just one call.
        ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The path below the root, without the root itself, so the same text serves both
    // HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
    std::wstring m_base;
};

// The registry promises no order when values are enumerated, so lists are sorted before they are
// compared. The argument is a copy and the caller's list keeps its order.
stringutils::PairList Sorted(stringutils::PairList pairs) {
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace

TEST_F(RegUtilsTest, DwordsRoundTripAndWritesCreateTheKeys) {
    const std::wstring deep = m_base + L"\\a\\b\\c";
    // The values include both ends of the int range, so all 32 bits, the sign included, have to
    // survive storage as an unsigned DWORD.
    for (int value : {0, 1, -5, 0x7FFFFFFF, static_cast<int>(0x80000000u)}) {
        ASSERT_TRUE(regutils::WriteDword(deep, L"Value", value)) << value;
        // An odd starting value exposes a read that reports success without storing anything.
        int read = 12345;
        EXPECT_TRUE(regutils::ReadDword(deep, L"Value", read)) << value;
        EXPECT_EQ(read, value);
    }
    DWORD type = 0, bytes = 0;
    // With no data buffer the call returns only type and size, which shows what was really stored,
    // independently of ReadDword.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, deep.c_str(), L"Value", RRF_RT_ANY, &type, nullptr, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(bytes, 4u);
}

TEST_F(RegUtilsTest, ReadDwordOnlyForFourByteDwords) {
    const unsigned char two[2] = {1, 0};
    const unsigned long long eight = 7;
    const DWORD four = 9;
    // Type and size are checked separately: this value has the right type but only 2 bytes, while
    // "Binary" and "BigEndian" have the right 4 bytes under another type.
    SetRaw(L"Short", REG_DWORD, two, sizeof(two));
    SetRaw(L"Qword", REG_QWORD, &eight, sizeof(eight));
    SetRaw(L"Binary", REG_BINARY, &four, sizeof(four));
    SetRaw(L"BigEndian", REG_DWORD_BIG_ENDIAN, &four, sizeof(four));
    SetText(L"Text", REG_SZ, L"9");
    struct Case {
        std::wstring key;
        const wchar_t* value;
    };
    const Case cases[] = {
        {m_base, L"Short"},  {m_base, L"Qword"},     {m_base, L"Binary"}, {m_base, L"BigEndian"},
        {m_base, L"Text"},   {m_base, L"Missing"},   {m_base + L"\\missing", L"Text"},
    };
    for (const Case& c : cases) {
        int value = 12345;
        EXPECT_FALSE(regutils::ReadDword(c.key, c.value, value)) << c.value;
        // A failed read must leave the caller's variable alone, so a default put there beforehand
        // survives.
        EXPECT_EQ(value, 12345) << c.value;
    }
}

TEST_F(RegUtilsTest, ReadStringTypeTerminatorAndLengthRules) {
    // The limit is 260 characters including the terminator: 259 + 1 is still read, 260 + 1 is
    // refused.
    const std::wstring longest(259, L'x');
    SetText(L"Longest", REG_SZ, longest);
    SetText(L"TooLong", REG_SZ, std::wstring(260, L'y'));
    // The system adds a terminator it finds just after the data, so the byte after is no NUL.
    SetRaw(L"Unterminated", REG_SZ, L"abcX", 3 * sizeof(wchar_t));
    // A value of zero bytes has no terminator either, yet it is read as an empty string and not
    // refused.
    SetRaw(L"Empty", REG_SZ, nullptr, 0);
    SetText(L"Expand", REG_EXPAND_SZ, L"%SystemRoot%\\x");
    // Five bytes are two and a half characters, so this can be no whole string and is refused.
    SetRaw(L"Odd", REG_SZ, L"abc", 5);
    // The length is passed explicitly because the constructor would otherwise stop at the NUL. All
    // five characters are stored, but reading ends at the first NUL and gives "ab".
    SetText(L"Embedded", REG_SZ, std::wstring(L"ab\0cd", 5));
    const DWORD number = 3;
    SetRaw(L"Number", REG_DWORD, &number, sizeof(number));
    // The 10 bytes are a, NUL, b, NUL and the literal's own terminator, which is the closing
    // double NUL a multi-string needs.
    SetRaw(L"Multi", REG_MULTI_SZ, L"a\0b\0", 10);
    struct Case {
        const wchar_t* value;
        bool read;
        std::wstring text;
    };
    const Case cases[] = {
        {L"Longest", true, longest},
        {L"TooLong", false, L""},
        {L"Unterminated", false, L""},
        {L"Empty", true, L""},
        {L"Expand", true, L"%SystemRoot%\\x"},  // not expanded
        {L"Odd", false, L""},
        {L"Embedded", true, L"ab"},
        {L"Number", false, L""},
        {L"Multi", false, L""},
        {L"Missing", false, L""},
    };
    for (const Case& c : cases) {
        std::wstring text = L"untouched";
        EXPECT_EQ(regutils::ReadString(m_base, c.value, text, KEY_QUERY_VALUE), c.read) << c.value;
        EXPECT_EQ(text, c.read ? c.text : L"untouched") << c.value;
    }
    std::wstring text;
    EXPECT_FALSE(regutils::ReadString(m_base + L"\\missing", L"Longest", text, KEY_QUERY_VALUE));
}

TEST_F(RegUtilsTest, WriteStringStoresTheTerminatorAndRefusesNull) {
    const std::wstring path = m_base + L"\\new\\key";
    ASSERT_TRUE(regutils::WriteString(path, L"Name", std::wstring(L"Gr\u00fc\u00dfe")));
    DWORD type = 0, bytes = 0;
    wchar_t data[16] = {};
    bytes = sizeof(data);
    // Without RRF_NOEXPAND, an expandable string would be expanded and reported as REG_SZ, so the
    // check of the type below could not tell the two apart.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Name", RRF_RT_ANY | RRF_NOEXPAND, &type, data, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // Five characters and the terminator, 6 * 2 = 12 bytes.
    EXPECT_EQ(bytes, 6 * sizeof(wchar_t));
    std::wstring text;
    EXPECT_TRUE(regutils::ReadString(path, L"Name", text, KEY_QUERY_VALUE));
    EXPECT_EQ(text, L"Gr\u00fc\u00dfe");
    ASSERT_TRUE(regutils::WriteString(path, L"Blank", L""));
    EXPECT_TRUE(regutils::ReadString(path, L"Blank", text, KEY_READ));
    EXPECT_EQ(text, L"");

    // The error code is reset so that the one checked below must come from this call. The cast
    // selects the overload that takes a pointer. The refusal has to come before the key is
    // created, which is why the key must still be missing afterwards.
    SetLastError(0);
    EXPECT_FALSE(regutils::WriteString(m_base + L"\\other", L"Null", static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, m_base + L"\\other"));
}

TEST_F(RegUtilsTest, ReadStringValuesTakesOnlyPlainStrings) {
    SetText(L"One", REG_SZ, L"1");
    SetText(L"Two", REG_SZ, L"second");
    SetText(L"Blank", REG_SZ, L"");
    // This reader is more lenient than ReadString: a string stored without its terminator is
    // accepted here as "raw", while ReadString refuses such a value.
    SetRaw(L"Unterminated", REG_SZ, L"rawX", 3 * sizeof(wchar_t));
    SetText(L"Embedded", REG_SZ, std::wstring(L"ab\0cd", 5));
    SetText(L"Expand", REG_EXPAND_SZ, L"%TEMP%");
    SetRaw(L"Multi", REG_MULTI_SZ, L"a\0b\0", 10);
    const DWORD number = 3;
    SetRaw(L"Number", REG_DWORD, &number, sizeof(number));
    // The list is added to, not replaced, so the pair held before must still be in front
    // afterwards. Expandable, multi-string and number values are passed over without making the
    // call fail.
    stringutils::PairList values{{L"Earlier", L"kept"}};
    EXPECT_TRUE(regutils::ReadStringValues(HKEY_LOCAL_MACHINE, m_base, values));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), std::make_pair(std::wstring(L"Earlier"), std::wstring(L"kept")));
    const stringutils::PairList expected{{L"Blank", L""},        {L"Earlier", L"kept"}, {L"Embedded", L"ab"},
                                         {L"One", L"1"},         {L"Two", L"second"},   {L"Unterminated", L"raw"}};
    EXPECT_EQ(Sorted(values), expected);
}

TEST_F(RegUtilsTest, ReadStringValuesWithoutStrings) {
    const DWORD number = 3;
    SetRaw(L"A", REG_DWORD, &number, sizeof(number));
    SetRaw(L"B", REG_DWORD, &number, sizeof(number));
    stringutils::PairList values;
    // The result tells whether the list holds anything at the end, not whether this key supplied
    // it. The same key with only numbers gives false for an empty list and true for the list below
    // that already had a pair.
    EXPECT_FALSE(regutils::ReadStringValues(HKEY_LOCAL_MACHINE, m_base, values));
    EXPECT_TRUE(values.empty());
    // Pairs held before count.
    stringutils::PairList held{{L"k", L"v"}};
    EXPECT_TRUE(regutils::ReadStringValues(HKEY_LOCAL_MACHINE, m_base, held));
    EXPECT_EQ(held.size(), 1u);
    EXPECT_FALSE(regutils::ReadStringValues(HKEY_LOCAL_MACHINE, m_base + L"\\missing", values));
    // Any root: the same values under HKCU.
    SetRaw(L"Text", REG_SZ, L"cu", 6, HKEY_CURRENT_USER);
    EXPECT_TRUE(regutils::ReadStringValues(HKEY_CURRENT_USER, m_base, values));
    EXPECT_EQ(values, (stringutils::PairList{{L"Text", L"cu"}}));
}

TEST_F(RegUtilsTest, DeleteKeyTreeRemovesTheWholeSubtree) {
    // 255 characters is the longest name a registry key can have, so a buffer for names that
    // forgets the terminator would fail on this one.
    const std::wstring longName(255, L'L');
    // The tree has siblings, several levels and the long name with a child of its own, because a
    // key that still has subkeys cannot be removed by a plain delete. "keep" lies next to the
    // victim and must survive.
    const std::wstring paths[] = {L"victim\\a\\a1", L"victim\\a\\a2\\deep\\deeper", L"victim\\b",
                                  L"victim\\" + longName + L"\\under", L"keep\\child"};
    for (const std::wstring& path : paths)
        CreateKey(HKEY_LOCAL_MACHINE, m_base + L"\\" + path);
    // A key in the middle of the tree gets a value, since keys with values have to go as well.
    SetRaw(L"V", REG_SZ, L"x", 4, HKEY_LOCAL_MACHINE, L"victim\\a\\a2\\deep");
    EXPECT_TRUE(regutils::DeleteKeyTree(HKEY_LOCAL_MACHINE, m_base, L"victim"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, m_base + L"\\victim"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, m_base + L"\\keep\\child"));

    // Deleting something that is not there is reported as a failure, both when the key itself is
    // gone and when its parent never existed.
    EXPECT_FALSE(regutils::DeleteKeyTree(HKEY_LOCAL_MACHINE, m_base, L"victim"));
    EXPECT_FALSE(regutils::DeleteKeyTree(HKEY_LOCAL_MACHINE, m_base + L"\\missing", L"keep"));

    CreateKey(HKEY_CURRENT_USER, m_base + L"\\cu\\x\\y");
    EXPECT_TRUE(regutils::DeleteKeyTree(HKEY_CURRENT_USER, m_base, L"cu"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, m_base + L"\\cu"));
    // Only the named subkey goes. The parent stays, even though it has no other subkeys.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, m_base));
}
