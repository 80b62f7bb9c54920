// The plain registry key object against the real registry: typed values and their checks, key
// life cycle (open, create, attach, delete-on-close), deletion of trees and key security.
#include "Logging/RegKey.h"

#include "ScratchPlaces.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

using Ostrel::CRegKey;
using Ostrel::internal::CRegKeyImpl;
using ostrel_test::ScratchKey;

namespace {

// Writes a raw value the way another program might have stored it.
void PutRaw(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    // The size is in bytes and is stored as given, so callers can plant strings that lack a
    // terminator or end in the middle of a character.
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS) << name;
}

// Asks for the size first and then reads the data. A missing value and a value without data both
// give an empty vector; for a missing one, type keeps what it held before.
std::vector<BYTE> GetRaw(HKEY key, const wchar_t* name, DWORD* type = nullptr) {
    DWORD size = 0;
    DWORD storedType = 0;
    if (RegQueryValueExW(key, name, nullptr, &storedType, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<BYTE> data(size);
    RegQueryValueExW(key, name, nullptr, &storedType, data.data(), &size);
    data.resize(size);
    if (type) *type = storedType;
    return data;
}

class RegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an
        // open key.
        ASSERT_TRUE(scratch.created());
        ASSERT_EQ(key.Open(scratch.root(), scratch.path().c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    }
    // Members are destroyed in reverse order: key closes its handle before scratch goes away, so
    // scratch has to stay declared first.
    ScratchKey scratch;
    CRegKey key;
};

TEST_F(RegKeyTest, TypedValuesRoundTripInBothRoots) {
    // The fixture's own key is not used here; each root gets its own scratch key. Writing below
    // HKEY_LOCAL_MACHINE normally needs an elevated process.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        ScratchKey place(root);
        ASSERT_TRUE(place.created());
        CRegKey k;
        ASSERT_EQ(k.Open(root, place.path().c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);

        EXPECT_EQ(k.SetDWORDValue(L"dword", 0xDEADBEEF), ERROR_SUCCESS);
        EXPECT_EQ(k.SetQWORDValue(L"qword", 0x0123456789ABCDEFull), ERROR_SUCCESS);
        EXPECT_EQ(k.SetStringValue(L"sz", L"text \u00e9\u20ac"), ERROR_SUCCESS);
        EXPECT_EQ(k.SetStringValue(L"expand", L"%TEMP%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
        // The literal's own terminator supplies the end of the list: a, 0, b, c, 0, 0 make the six
        // characters that are read back below.
        EXPECT_EQ(k.SetMultiStringValue(L"multi", L"a\0bc\0"), ERROR_SUCCESS);
        const BYTE bytes[] = {0, 1, 2, 0xFE, 0xFF};
        EXPECT_EQ(k.SetBinaryValue(L"binary", bytes, sizeof(bytes)), ERROR_SUCCESS);
        const GUID guid = {0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
        EXPECT_EQ(k.SetGUIDValue(L"guid", guid), ERROR_SUCCESS);

        DWORD dword = 0;
        EXPECT_EQ(k.QueryDWORDValue(L"dword", dword), ERROR_SUCCESS);
        EXPECT_EQ(dword, 0xDEADBEEFu);
        ULONGLONG qword = 0;
        EXPECT_EQ(k.QueryQWORDValue(L"qword", qword), ERROR_SUCCESS);
        EXPECT_EQ(qword, 0x0123456789ABCDEFull);
        std::wstring text;
        EXPECT_EQ(k.QueryStringValue(L"sz", text), ERROR_SUCCESS);
        EXPECT_EQ(text, L"text \u00e9\u20ac");
        EXPECT_EQ(k.QueryStringValue(L"expand", text), ERROR_SUCCESS);  // REG_EXPAND_SZ is a string too, unexpanded
        EXPECT_EQ(text, L"%TEMP%\\x");
        wchar_t multi[16] = {};
        // String lengths count characters, on input the room in the buffer and on output what was
        // read. The binary read below counts bytes instead.
        ULONG length = 16;
        EXPECT_EQ(k.QueryMultiStringValue(L"multi", multi, &length), ERROR_SUCCESS);
        EXPECT_EQ(length, 6u);
        // Both strings are built with an explicit length, as a plain conversion would stop at the
        // first embedded null.
        EXPECT_EQ(std::wstring(multi, 6), std::wstring(L"a\0bc\0\0", 6));
        BYTE read[8] = {};
        DWORD size = sizeof(read);
        EXPECT_EQ(k.QueryBinaryValue(L"binary", read, &size), ERROR_SUCCESS);
        EXPECT_EQ(std::vector<BYTE>(read, read + size), std::vector<BYTE>(bytes, bytes + sizeof(bytes)));
        GUID readGuid{};
        EXPECT_EQ(k.QueryGUIDValue(L"guid", readGuid), ERROR_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(readGuid, guid));

        // The stored forms are the standard ones other programs read.
        DWORD type = 0;
        // A GUID is stored as text: 38 characters with braces and hyphens plus the terminator, two
        // bytes each, make 78 bytes.
        EXPECT_EQ(GetRaw(k.GetHandle(), L"guid", &type).size(), 39u * 2);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(GetRaw(k.GetHandle(), L"sz", &type).size(), 8u * 2);  // 7 characters and the terminator
        EXPECT_EQ(GetRaw(k.GetHandle(), L"multi", &type).size(), 12u);   // "a", "bc" and the final empty string
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        EXPECT_EQ(GetRaw(k.GetHandle(), L"qword", &type).size(), 8u);
        EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
    }
}

TEST_F(RegKeyTest, WritersRefuseMissingData) {
    const DWORD one = 1;
    // Missing data and a zero size are both refused, whichever of the two is wrong. The string
    // writers answer a null pointer with ERROR_INVALID_DATA instead.
    EXPECT_EQ(key.SetValue(L"v", REG_DWORD, &one, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetValue(L"v", REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetBinaryValue(L"v", &one, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetStringValue(L"v", nullptr), ERROR_INVALID_DATA);
    EXPECT_EQ(key.SetMultiStringValue(L"v", nullptr), ERROR_INVALID_DATA);
    // All refused writes used the same name, so one look at the registry covers them all.
    EXPECT_TRUE(GetRaw(key.GetHandle(), L"v").empty()) << "a refused write stores nothing";
    // An empty list is still a value: just its final empty string.
    EXPECT_EQ(key.SetMultiStringValue(L"empty", L""), ERROR_SUCCESS);
    EXPECT_EQ(GetRaw(key.GetHandle(), L"empty").size(), 2u);
}

TEST_F(RegKeyTest, TypedReadsCheckTheStoredType) {
    const HKEY h = key.GetHandle();
    PutRaw(h, L"sz", REG_SZ, L"1", 4);
    PutRaw(h, L"longsz", REG_SZ, L"0123456789", 22);
    const DWORD dword = 7;
    PutRaw(h, L"dword", REG_DWORD, &dword, 4);
    // The type is right but only two of the four bytes are stored, so this value tests the size
    // check apart from the type check.
    PutRaw(h, L"shortdword", REG_DWORD, &dword, 2);
    const ULONGLONG qword = 9;
    PutRaw(h, L"qword", REG_QWORD, &qword, 8);
    PutRaw(h, L"binary", REG_BINARY, &dword, 4);
    // Both texts are properly terminated strings, 11 and 7 characters long with the terminator.
    // Reading them as a GUID can therefore fail only on what they say.
    PutRaw(h, L"notguid", REG_SZ, L"not a guid", 22);
    PutRaw(h, L"badguid", REG_SZ, L"{1234}", 14);

    struct Case {
        const wchar_t* value;
        const char* read;
        LONG expected;
    };
    // Each row names a stored value, the typed read to try on it and the expected result. A wrong
    // type or size gives ERROR_INVALID_DATA, while an absent value keeps the registry's own
    // ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {L"sz", "dword", ERROR_INVALID_DATA},
        {L"longsz", "dword", ERROR_INVALID_DATA},  // wrong type, not "buffer too small"
        {L"missing", "dword", ERROR_FILE_NOT_FOUND},
        {L"shortdword", "dword", ERROR_INVALID_DATA},
        {L"qword", "dword", ERROR_INVALID_DATA},
        {L"dword", "qword", ERROR_INVALID_DATA},
        {L"dword", "binary", ERROR_INVALID_DATA},
        {L"binary", "binary", ERROR_SUCCESS},
        {L"dword", "string", ERROR_INVALID_DATA},
        {L"binary", "string", ERROR_INVALID_DATA},
        {L"sz", "multi", ERROR_INVALID_DATA},
        {L"notguid", "guid", ERROR_INVALID_DATA},
        {L"badguid", "guid", ERROR_INVALID_DATA},
        {L"dword", "guid", ERROR_INVALID_DATA},
        {L"missing", "guid", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const std::string read = c.read;
        // No row expects -1, so a read name that matches no branch below makes the row fail.
        LONG result = -1;
        if (read == "dword") {
            // A recognisable start value shows whether a failed read touched the output.
            DWORD out = 0xAAAA;
            result = key.QueryDWORDValue(c.value, out);
            if (result != ERROR_SUCCESS) {
                EXPECT_EQ(out, 0xAAAAu) << "a failed read leaves the out value";
            }
        } else if (read == "qword") {
            ULONGLONG out = 0;
            result = key.QueryQWORDValue(c.value, out);
        } else if (read == "binary") {
            BYTE out[16];
            DWORD size = sizeof(out);
            result = key.QueryBinaryValue(c.value, out, &size);
        } else if (read == "string") {
            wchar_t out[32];
            ULONG length = 32;
            result = key.QueryStringValue(c.value, out, &length);
        } else if (read == "multi") {
            wchar_t out[32];
            ULONG length = 32;
            result = key.QueryMultiStringValue(c.value, out, &length);
        } else if (read == "guid") {
            // Starts out non-zero so that the clearing shows. Every GUID row in the table fails,
            // so the empty GUID is right for each of them; unlike the DWORD read, this one does
            // not keep the old value.
            GUID out = {1, 2, 3, {4}};
            result = key.QueryGUIDValue(c.value, out);
            EXPECT_TRUE(IsEqualGUID(out, GUID{})) << "the GUID is cleared first";
        }
        EXPECT_EQ(result, c.expected) << read << " of " << static_cast<const void*>(c.value);
    }
}

TEST_F(RegKeyTest, StringReadsIntoBuffers) {
    const HKEY h = key.GetHandle();
    PutRaw(h, L"ten", REG_SZ, L"0123456789", 22);
    // The registry adds a terminator the size left out when the next character is one, so the
    // unterminated text is cut from a longer one.
    PutRaw(h, L"unterminated", REG_SZ, L"abcd", 6);
    // Five bytes are two and a half characters, a size that no proper string can have.
    PutRaw(h, L"odd", REG_SZ, L"ab", 5);
    // The value exists with the string type but holds no bytes at all, not even a terminator.
    PutRaw(h, L"empty", REG_SZ, L"", 0);

    wchar_t small[4] = {L'x', L'x', L'x', L'x'};
    ULONG length = 4;
    EXPECT_EQ(key.QueryStringValue(L"ten", small, &length), ERROR_MORE_DATA);
    EXPECT_EQ(length, 0u) << "the length is cleared before the read and not updated on failure";

    // With a null buffer the length is output only, so starting from 0 does no harm.
    length = 0;
    EXPECT_EQ(key.QueryStringValue(L"ten", nullptr, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 11u) << "without a buffer: the needed length, terminator included";
    wchar_t exact[11];
    // The length still holds the 11 from the call above, so this is the usual pair of calls: ask,
    // then read into a buffer that fits exactly.
    EXPECT_EQ(key.QueryStringValue(L"ten", exact, &length), ERROR_SUCCESS);
    EXPECT_STREQ(exact, L"0123456789");
    EXPECT_EQ(length, 11u);

    wchar_t buffer[16];
    length = 16;
    EXPECT_EQ(key.QueryStringValue(L"unterminated", buffer, &length), ERROR_INVALID_DATA);
    length = 16;
    EXPECT_EQ(key.QueryStringValue(L"odd", buffer, &length), ERROR_INVALID_DATA);
    length = 16;
    EXPECT_EQ(key.QueryStringValue(L"unterminated", nullptr, &length), ERROR_SUCCESS) << "only a buffer is checked";
    // Six stored bytes give three characters; the length query reports the missing terminator
    // neither as an error nor as an extra character.
    EXPECT_EQ(length, 3u);

    // The marker shows that the reader writes the terminator itself, as the stored value has none.
    // The returned length stays 0 because it counts stored characters.
    buffer[0] = L'x';
    length = 16;
    EXPECT_EQ(key.QueryStringValue(L"empty", buffer, &length), ERROR_SUCCESS);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(length, 0u);
    // The buffer is real but its stated room is 0, so nothing may be written and the marker has to
    // survive.
    wchar_t none[1] = {L'x'};
    length = 0;
    EXPECT_EQ(key.QueryStringValue(L"empty", none, &length), ERROR_MORE_DATA) << "no room even for the terminator";
    EXPECT_EQ(none[0], L'x');

    // The string object version drops the terminator from the text and replaces the old content
    // only on success: both failing reads below leave "old" in place.
    std::wstring text = L"old";
    EXPECT_EQ(key.QueryStringValue(L"ten", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"0123456789");
    EXPECT_EQ(key.QueryStringValue(L"empty", text), ERROR_SUCCESS);
    EXPECT_EQ(text, L"");
    text = L"old";
    EXPECT_EQ(key.QueryStringValue(L"unterminated", text), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryStringValue(L"missing", text), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(text, L"old");
}

TEST_F(RegKeyTest, MultiStringReadsNeedTheDoubleTerminator) {
    const HKEY h = key.GetHandle();
    // Six characters in twelve bytes: a, 0, b, c, 0 and the null that ends the list.
    PutRaw(h, L"good", REG_MULTI_SZ, L"a\0bc\0", 12);
    PutRaw(h, L"single", REG_MULTI_SZ, L"a\0b\0", 8);  // last string lacks the list's end
    // A single null is accepted as an empty list, which is also what SetMultiStringValue stores
    // for an empty string.
    PutRaw(h, L"lone", REG_MULTI_SZ, L"", 2);
    // The sixth byte is cut off, so the closing null is only half there.
    PutRaw(h, L"odd", REG_MULTI_SZ, L"a\0\0", 5);

    wchar_t buffer[16];
    // Room for one character cannot hold the two closing nulls and gets ERROR_INSUFFICIENT_BUFFER.
    // Room for three, still short of the six stored, gives ERROR_MORE_DATA further down and sets
    // the length to 0.
    ULONG length = 1;
    EXPECT_EQ(key.QueryMultiStringValue(L"good", buffer, &length), ERROR_INSUFFICIENT_BUFFER);
    length = 16;
    EXPECT_EQ(key.QueryMultiStringValue(L"single", buffer, &length), ERROR_INVALID_DATA);
    length = 16;
    EXPECT_EQ(key.QueryMultiStringValue(L"odd", buffer, &length), ERROR_INVALID_DATA);
    length = 16;
    EXPECT_EQ(key.QueryMultiStringValue(L"lone", buffer, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 1u);
    length = 3;
    EXPECT_EQ(key.QueryMultiStringValue(L"good", buffer, &length), ERROR_MORE_DATA);
    EXPECT_EQ(length, 0u);
    length = 0;
    // As with plain strings, a null buffer asks for the needed length, here with both closing
    // nulls counted.
    EXPECT_EQ(key.QueryMultiStringValue(L"good", nullptr, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 6u);
}

// 87 is ERROR_INVALID_PARAMETER. The typed and key operations check for an open key themselves, so
// a caller sees this code and not the registry's complaint about a bad handle.
TEST(RegKeyClosed, OperationsWithoutAKeyReport87) {
    CRegKey key;
    DWORD dword = 0;
    ULONGLONG qword = 0;
    BYTE bytes[4];
    DWORD size = 4;
    wchar_t text[8];
    ULONG length = 8;
    wchar_t name[8];
    DWORD nameLength = 8;
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_EQ(key.QueryDWORDValue(L"v", dword), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.QueryQWORDValue(L"v", qword), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.QueryBinaryValue(L"v", bytes, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.QueryStringValue(L"v", text, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.GetKeySecurity(DACL_SECURITY_INFORMATION, &descriptor, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetKeySecurity(DACL_SECURITY_INFORMATION, &descriptor), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.Flush(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.EnumKey(0, name, &nameLength), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.NotifyChangeKeyValue(FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.DeleteSubKey(L"x"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.RecurseDeleteKey(L"x"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.DeleteValue(L"v"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.GrantEveryoneFullAccess(false), ERROR_INVALID_PARAMETER);
    // The raw read leaves the null handle to the registry, which reports it itself.
    EXPECT_EQ(key.QueryValue(L"v", nullptr, bytes, &size), ERROR_INVALID_HANDLE);
    // Closing without a key counts as success, so a caller need not check first whether one is
    // open.
    EXPECT_EQ(key.Close(), ERROR_SUCCESS);
    EXPECT_EQ(key.GetHandle(), nullptr);
}

TEST_F(RegKeyTest, FailedOpenKeepsTheOldKey) {
    ASSERT_EQ(key.SetDWORDValue(L"marker", 42), ERROR_SUCCESS);
    const HKEY before = key.GetHandle();
    // A new key replaces the held one only once it has been opened, so a failed Open changes
    // nothing.
    EXPECT_EQ(key.Open(scratch.root(), scratch.Sub(L"missing").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.GetHandle(), before);
    DWORD marker = 0;
    // The same handle value would not prove much if it had been closed; reading through it shows
    // that it still works.
    EXPECT_EQ(key.QueryDWORDValue(L"marker", marker), ERROR_SUCCESS);
    EXPECT_EQ(marker, 42u);

    // Create reports its disposition, also when it fails.
    DWORD disposition = 0xDEAD;
    // On success the object moves from the scratch key to the child, so later calls on key act on
    // the child.
    EXPECT_EQ(key.Create(scratch.root(), scratch.Sub(L"child").c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr,
                         &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(key.Create(scratch.root(), scratch.Sub(L"child").c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr,
                         &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    const HKEY child = key.GetHandle();
    disposition = 0xDEAD;
    EXPECT_NE(key.Create(nullptr, L"x", nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition), ERROR_SUCCESS);
    // 0 is neither REG_CREATED_NEW_KEY (1) nor REG_OPENED_EXISTING_KEY (2), so a failed Create
    // cannot be mistaken for either.
    EXPECT_EQ(disposition, 0u);
    EXPECT_EQ(key.GetHandle(), child);
}

TEST_F(RegKeyTest, DeleteOnCloseRemovesTheTree) {
    // The inner key matters: the registry refuses to delete a key that still has subkeys, so
    // closing has to remove the whole tree.
    scratch.CreateSub(L"doomed\\inner");
    // The test keeps its own pointer to the implementation because it sets and reads the delete
    // flag there, while the wrapper does the opening and closing.
    auto impl = std::make_shared<CRegKeyImpl>();
    CRegKey doomed(impl);
    ASSERT_EQ(doomed.Open(scratch.root(), scratch.Sub(L"doomed").c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(doomed.SetDWORDValue(L"v", 1), ERROR_SUCCESS);
    impl->SetDeleteOnClose(true);
    EXPECT_TRUE(impl->GetDeleteOnClose());
    EXPECT_EQ(doomed.Close(), ERROR_SUCCESS);
    // Close also resets the flag, so it cannot carry over to a key opened later.
    EXPECT_FALSE(impl->GetDeleteOnClose());
    EXPECT_FALSE(scratch.Exists(L"doomed"));
    EXPECT_EQ(doomed.Close(), ERROR_SUCCESS) << "a second close does nothing";

    // Opening another key closes the old one as Close does (its flag deletes it) and clears the
    // flag for the new key.
    scratch.CreateSub(L"first");
    scratch.CreateSub(L"second");
    ASSERT_EQ(doomed.Open(scratch.root(), scratch.Sub(L"first").c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    impl->SetDeleteOnClose(true);
    ASSERT_EQ(doomed.Open(scratch.root(), scratch.Sub(L"second").c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_FALSE(impl->GetDeleteOnClose());
    EXPECT_FALSE(scratch.Exists(L"first"));
    // The flag was cleared when second was opened, so this close only releases the handle.
    doomed.Close();
    EXPECT_TRUE(scratch.Exists(L"second"));
}

TEST_F(RegKeyTest, SharedImplementationAndDetachAttach) {
    auto impl = std::make_shared<CRegKeyImpl>();
    {
        // Both wrappers use one implementation, and opening through the first is visible through
        // the second. At the end of the block second is destroyed first and closes the key; first
        // then finds nothing left to close.
        CRegKey first(impl);
        ASSERT_EQ(first.Open(scratch.root(), scratch.path().c_str()), ERROR_SUCCESS);
        CRegKey second(impl);
        EXPECT_EQ(second.GetHandle(), first.GetHandle()) << "one implementation, one handle";
    }
    // The handle is gone although impl still keeps the implementation alive: the lifetime of the
    // key follows the wrappers, not the shared pointer. Code that shares an implementation must
    // not use the key after any of its wrappers has been destroyed.
    EXPECT_EQ(impl->Handle(), nullptr) << "destroying a wrapper closes the shared key";

    CRegKey from;
    ASSERT_EQ(from.Open(scratch.root(), scratch.path().c_str()), ERROR_SUCCESS);
    ASSERT_EQ(from.SetDWORDValue(L"moved", 3), ERROR_SUCCESS);
    CRegKey to;
    {
        // The inner block destroys source before the key is used through its new owner, which
        // would fail if Detach had left the handle with source.
        CRegKey source;
        ASSERT_EQ(source.Open(scratch.root(), scratch.path().c_str()), ERROR_SUCCESS);
        const HKEY handle = source.Detach();
        EXPECT_EQ(source.GetHandle(), nullptr);
        // Attach takes over the handle, so from here on it belongs to the new wrapper.
        to.Attach(handle);
        EXPECT_EQ(to.GetHandle(), handle);
    }
    DWORD moved = 0;
    EXPECT_EQ(to.QueryDWORDValue(L"moved", moved), ERROR_SUCCESS) << "the detaching wrapper did not close it";
    EXPECT_EQ(moved, 3u);
}

TEST_F(RegKeyTest, EnumerateNotifyFlushAndDelete) {
    scratch.CreateSub(L"a");
    scratch.CreateSub(L"b");
    std::vector<std::wstring> names;
    // The index runs until ERROR_NO_MORE_ITEMS; any other failure ends the test. The length is set
    // anew in each round because EnumKey replaces it with the length of the name found, without
    // terminator.
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = 256;
        FILETIME written{};
        const LONG result = key.EnumKey(index, name, &length, &written);
        if (result == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(result, ERROR_SUCCESS);
        EXPECT_NE(written.dwHighDateTime | written.dwLowDateTime, 0u);
        names.emplace_back(name, length);
    }
    // The comparison covers the order as well as the names.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b"}));

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The asynchronous form returns at once and signals the event later. It has to be registered
    // before the write below, or that change would go unnoticed.
    ASSERT_EQ(key.NotifyChangeKeyValue(FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(L"changed", 1), ERROR_SUCCESS);
    // The limit of ten seconds makes a missing notification fail the test instead of hanging it.
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_EQ(key.Flush(), ERROR_SUCCESS);

    // A null name is refused here, although the registry itself would take it as the key's default
    // value.
    EXPECT_EQ(key.DeleteValue(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.DeleteValue(L"changed"), ERROR_SUCCESS);
    // Deleting twice reports the missing value, so the first call really removed it.
    EXPECT_EQ(key.DeleteValue(L"changed"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.DeleteSubKey(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.DeleteSubKey(L"a"), ERROR_SUCCESS);
    EXPECT_FALSE(scratch.Exists(L"a"));

    // A key opened in the 64-bit view deletes its subkeys in that view.
    CRegKey view;
    ASSERT_EQ(view.Open(scratch.root(), scratch.path().c_str(), KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_SUCCESS);
    EXPECT_EQ(view.DeleteSubKey(L"b"), ERROR_SUCCESS);
    EXPECT_FALSE(scratch.Exists(L"b"));
}

// A protected DACL for administrators and SYSTEM only.
constexpr const wchar_t* kNoEveryone = L"D:P(A;;KA;;;BA)(A;;KA;;;SY)";

// Sets a DACL from SDDL text on a key of the scratch tree.
void SetDacl(const ScratchKey& scratch, const std::wstring& relative, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A failed assertion returns from this helper only. Tests that depend on the new DACL check
    // its effect themselves, for example with Refuses.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    HKEY key = nullptr;
    // Asks for WRITE_DAC and nothing more, as this is a right that a locked key still grants; a
    // wider request would be denied and the key could not be unlocked.
    ASSERT_EQ(RegOpenKeyExW(scratch.root(), scratch.Sub(relative).c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
    RegCloseKey(key);
    // The conversion function allocates the descriptor, and its caller has to release it with
    // LocalFree.
    LocalFree(descriptor);
}

// A DACL that lets administrators only read and change the DACL: opening for read and write fails.
constexpr const wchar_t* kLocked = L"D:P(A;;RCWD;;;BA)";

// Locks a key for the scope and unlocks it again, so the scratch tree can be removed.
class LockedKey {
public:
    LockedKey(const ScratchKey& scratch, std::wstring relative) : scratch_(scratch), relative_(std::move(relative)) {
        SetDacl(scratch_, relative_, kLocked);
    }
    // Sets the administrators and SYSTEM DACL, not the one the key had before. This works because
    // the locked DACL still lets administrators change it.
    ~LockedKey() { SetDacl(scratch_, relative_, kNoEveryone); }
    // A copy would unlock the key when it was destroyed, while the original still counted on the
    // lock.
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;

    // Lets a test confirm that the lock works for this process before it relies on it. Only
    // ERROR_ACCESS_DENIED counts, so a missing key is not taken for a locked one.
    bool Refuses() const {
        HKEY key = nullptr;
        const LONG result =
            RegOpenKeyExW(scratch_.root(), scratch_.Sub(relative_).c_str(), 0, KEY_ALL_ACCESS, &key);
        if (result == ERROR_SUCCESS) RegCloseKey(key);
        return result == ERROR_ACCESS_DENIED;
    }

private:
    // Only a reference is kept, so the scratch tree has to outlive the lock; the tests ensure this
    // with an inner block.
    const ScratchKey& scratch_;
    std::wstring relative_;
};

TEST_F(RegKeyTest, RecurseDeleteRemovesDeepestFirst) {
    // Two branches with two leaves each make the deletion go on to siblings both at the leaves and
    // one level up.
    for (const wchar_t* path : {L"top\\mid1\\leaf1", L"top\\mid1\\leaf2", L"top\\mid2\\leaf3", L"top\\mid2\\leaf4"}) {
        scratch.CreateSub(path);
    }
    CRegKey leaf;
    // One leaf gets a value, to show that values do not stop the deletion.
    ASSERT_EQ(leaf.Open(scratch.root(), scratch.Sub(L"top\\mid2\\leaf3").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(leaf.SetStringValue(L"value", L"x"), ERROR_SUCCESS);
    // Closed before the deletion, so this test holds no handle inside the tree that is about to
    // go.
    leaf.Close();
    EXPECT_EQ(key.RecurseDeleteKey(L"top"), ERROR_SUCCESS);
    EXPECT_FALSE(scratch.Exists(L"top"));
    // Only the named subkey is removed; the key that the call was made on stays.
    EXPECT_TRUE(scratch.Exists());

    EXPECT_EQ(key.RecurseDeleteKey(L"top"), ERROR_FILE_NOT_FOUND);
    scratch.CreateSub(L"keep\\child");
    EXPECT_EQ(key.RecurseDeleteKey(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(scratch.Exists(L"keep\\child")) << "a null name must not empty the held key";
}

TEST_F(RegKeyTest, RecurseDeleteStopsAtTheFirstFailure) {
    for (const wchar_t* path : {L"top\\mid1\\leaf1", L"top\\mid1\\leaf2", L"top\\mid2"}) scratch.CreateSub(path);
    {
        LockedKey locked(scratch, L"top\\mid1\\leaf2");
        // Without a working lock the deletion would simply succeed and the checks below would
        // mislead.
        ASSERT_TRUE(locked.Refuses());
        // The error of the locked key is passed up unchanged through every level of the walk.
        EXPECT_EQ(key.RecurseDeleteKey(L"top"), ERROR_ACCESS_DENIED);
        // leaf1 went first; its locked sibling stopped the walk before its parents and mid2.
        EXPECT_FALSE(scratch.Exists(L"top\\mid1\\leaf1"));
        EXPECT_TRUE(scratch.Exists(L"top\\mid1"));
        EXPECT_TRUE(scratch.Exists(L"top\\mid2"));
    }
    // The lock is gone, so a second call can finish the half-deleted tree: what the first one
    // removed does not get in its way.
    EXPECT_EQ(key.RecurseDeleteKey(L"top"), ERROR_SUCCESS);
    EXPECT_FALSE(scratch.Exists(L"top"));
}

// True when the key's DACL holds an allow entry for Everyone.
bool EveryoneAllowed(HKEY root, const std::wstring& path) {
    // Every failure on the way gives false, the same answer as for a DACL without the entry. A
    // test that expects false therefore does not learn which of the two it was.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL, &key) != ERROR_SUCCESS) return false;
    CRegKey wrapper;
    // Hands the raw handle to a wrapper, which closes it on each of the returns below.
    wrapper.Attach(key);
    DWORD size = 0;
    // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and to leave
    // the needed size in bytes.
    if (wrapper.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, &size) != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buffer(size);
    if (wrapper.GetKeySecurity(DACL_SECURITY_INFORMATION, buffer.data(), &size) != ERROR_SUCCESS) return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    // The returned ACL points into buffer and is valid only as long as that lives. A null DACL
    // lets everyone in but has no entries, so it counts as false here.
    if (!GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted) || !present || !acl) return false;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    bool found = false;
    for (DWORD index = 0; index < acl->AceCount && !found; ++index) {
        ACE_HEADER* ace = nullptr;
        // Entries of other types are skipped before the cast, since only allow entries are known
        // to have the layout read below.
        if (!GetAce(acl, index, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        // SidStart is the first part of a SID stored inside the entry, so its address serves as
        // the SID pointer. The access mask is not looked at: any allow entry for Everyone counts,
        // whatever rights it gives.
        found = EqualSid(&allowed->SidStart, everyone) != FALSE;
    }
    FreeSid(everyone);
    return found;
}

TEST_F(RegKeyTest, GrantEveryoneFullAccessAlone) {
    scratch.CreateSub(L"child\\grandchild");
    // Start from a DACL without Everyone: the owner (this process) and SYSTEM only.
    for (const wchar_t* path : {L"", L"child", L"child\\grandchild"}) {
        // The empty path stands for the scratch key itself. These DACLs are protected, so a child
        // does not inherit an entry added to its parent, and what is found on it was set there
        // directly.
        SetDacl(scratch, path, kNoEveryone);
    }
    ASSERT_FALSE(EveryoneAllowed(scratch.root(), scratch.path()));
    EXPECT_EQ(key.GrantEveryoneFullAccess(false), ERROR_SUCCESS);
    EXPECT_TRUE(EveryoneAllowed(scratch.root(), scratch.path()));
    // Without the recursive flag the grant stays on the held key, and its child keeps the DACL set
    // above.
    EXPECT_FALSE(EveryoneAllowed(scratch.root(), scratch.Sub(L"child")));
}

TEST_F(RegKeyTest, GrantEveryoneFullAccessRecursively) {
    scratch.CreateSub(L"child\\grandchild");
    scratch.CreateSub(L"other");
    for (const wchar_t* path : {L"", L"child", L"child\\grandchild", L"other"}) {
        SetDacl(scratch, path, kNoEveryone);
    }
    EXPECT_EQ(key.GrantEveryoneFullAccess(true), ERROR_SUCCESS);
    for (const wchar_t* path : {L"child", L"child\\grandchild", L"other"}) {
        // Checks two levels of depth and a sibling, so a walk that missed either direction would
        // show.
        EXPECT_TRUE(EveryoneAllowed(scratch.root(), scratch.Sub(path)));
    }
    EXPECT_TRUE(EveryoneAllowed(scratch.root(), scratch.path()));
}

TEST_F(RegKeyTest, GrantEveryoneFullAccessSkipsKeysItCannotOpen) {
    for (const wchar_t* path : {L"a", L"b\\inside", L"c"}) scratch.CreateSub(path);
    // Every key starts without Everyone, so an entry found later can only come from the call under
    // test.
    for (const wchar_t* path : {L"", L"a", L"b", L"b\\inside", L"c"}) SetDacl(scratch, path, kNoEveryone);
    {
        // The locked key lies between a and c in name order and has a child of its own, so both
        // continuing past it and leaving out its subtree can be seen.
        LockedKey locked(scratch, L"b");
        ASSERT_TRUE(locked.Refuses());
        // A skipped key does not change the result, so success does not mean that every key was
        // reached. This differs from RecurseDeleteKey, which stops and reports the first failure.
        EXPECT_EQ(key.GrantEveryoneFullAccess(true), ERROR_SUCCESS);
        EXPECT_TRUE(EveryoneAllowed(scratch.root(), scratch.Sub(L"a")));
        EXPECT_TRUE(EveryoneAllowed(scratch.root(), scratch.Sub(L"c"))) << "the walk goes on after a skipped key";
    }
    EXPECT_FALSE(EveryoneAllowed(scratch.root(), scratch.Sub(L"b\\inside"))) << "nothing below a skipped key";
}

TEST_F(RegKeyTest, KeySecurityRoundTrip) {
    DWORD size = 0;
    EXPECT_EQ(key.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetKeySecurity(DACL_SECURITY_INFORMATION, nullptr), ERROR_INVALID_PARAMETER);
    // Sizing works as in the Windows call: no buffer, a size of 0, and the needed number of bytes
    // comes back with the error.
    ASSERT_EQ(key.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> descriptor(size);
    ASSERT_EQ(key.GetKeySecurity(DACL_SECURITY_INFORMATION, descriptor.data(), &size), ERROR_SUCCESS);
    // Writes back exactly what was read, so the key's access rights stay the same.
    EXPECT_EQ(key.SetKeySecurity(DACL_SECURITY_INFORMATION, descriptor.data()), ERROR_SUCCESS);
}

// An implementation that records the raw calls: every typed operation must go through them.
class RecordingImpl : public CRegKeyImpl {
public:
    // Counts the call and then forwards it with the class name in front; an unqualified call would
    // come straight back to this override. Being virtual, it is also reached from the typed
    // operations of the base class.
    LONG QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size) override {
        ++queries;
        return CRegKeyImpl::QueryValue(name, type, data, size);
    }
    LONG SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) override {
        ++sets;
        return CRegKeyImpl::SetValue(name, type, data, size);
    }
    int queries = 0;
    int sets = 0;
};

TEST_F(RegKeyTest, TypedOperationsGoThroughTheRawOnes) {
    auto impl = std::make_shared<RecordingImpl>();
    CRegKey recorded(impl);
    ASSERT_EQ(recorded.Open(scratch.root(), scratch.path().c_str()), ERROR_SUCCESS);
    const BYTE byte = 1;
    recorded.SetDWORDValue(L"d", 1);
    recorded.SetQWORDValue(L"q", 1);
    recorded.SetStringValue(L"s", L"x");
    recorded.SetMultiStringValue(L"m", L"x\0");
    recorded.SetBinaryValue(L"b", &byte, 1);
    recorded.SetGUIDValue(L"g", GUID{});
    // Six typed writes make six raw writes, one each, including the GUID, which is turned into
    // text first.
    EXPECT_EQ(impl->sets, 6);
    DWORD d;
    ULONGLONG q;
    std::wstring s;
    wchar_t m[8];
    ULONG length = 8;
    BYTE b[4];
    DWORD size = 4;
    GUID g;
    recorded.QueryDWORDValue(L"d", d);
    recorded.QueryQWORDValue(L"q", q);
    recorded.QueryMultiStringValue(L"m", m, &length);
    recorded.QueryBinaryValue(L"b", b, &size);
    recorded.QueryGUIDValue(L"g", g);
    // Each of these five reads gets by with a single raw query and no separate question for the
    // size.
    EXPECT_EQ(impl->queries, 5);
    // This is the version that fills a string object: one query for the length and one for the
    // text raise the count from 5 to 7.
    recorded.QueryStringValue(L"s", s);
    EXPECT_EQ(impl->queries, 7) << "the string object read asks for the length first";
}

}  // namespace
