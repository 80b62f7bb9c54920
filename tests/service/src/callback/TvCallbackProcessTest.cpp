// The callback process's own side, run in this process: the verb's argument checks, the section
// reading and the library checks, each failing step with its exit code.
#include "callback/TvCallbackProcess.h"

#include "callback/CallbackMessages.h"
#include "callback/CallbackResult.h"
#include "callback/TvSharedMemory.h"
#include "service/src/callback/CallbackTestSupport.h"
#include "support/ForeignPaths.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::CallbackProcess;
using callbacktest::Library;

namespace {

// The vector's size becomes the argument count, so a row can leave out the size argument
// altogether.
std::int32_t RunVerb(std::vector<const wchar_t*> args) {
    return RunCallbackCommand(static_cast<int>(args.size()), args.data());
}

// A section holding `text`, under a fresh name; the GUID text comes back.
std::wstring Publish(SharedMemoryWriter& section, const std::string& text) {
    // The section is named GUID plus "_map", but only the GUID is returned, because that is what
    // CallbackPP takes. The caller must keep the writer alive while the section is to be read.
    const std::wstring guid = CTvIPCUtil::GenerateGuid();
    EXPECT_TRUE(section.Create(guid + L"_map", text));
    return guid;
}

}  // namespace

TEST(CallbackVerbTest, RefusesBadArgumentsBeforeTouchingSharedMemory) {
    struct Case {
        std::vector<const wchar_t*> args;
        std::int32_t expected;
    };
    // The size must be a number from 1 to 51200: 0 and 51201 are refused, 1 and 51200 pass. The
    // two exit codes tell the outcomes apart, since a shared memory error can only come after the
    // arguments were accepted.
    const Case cases[] = {
        {{L"host.exe", L"callback", L"{00000000-0000-0000-0000-000000000000}"}, kCallbackInvalidCommandline},
        {{L"host.exe", L"callback", L"{X}", L"0"}, kCallbackInvalidCommandline},
        {{L"host.exe", L"callback", L"{X}", L"51201"}, kCallbackInvalidCommandline},
        {{L"host.exe", L"callback", L"{X}", L"-3"}, kCallbackInvalidCommandline},
        {{L"host.exe", L"callback", L"{X}", L"abc"}, kCallbackInvalidCommandline},
        {{L"host.exe", L"callback", L"{X}", L""}, kCallbackInvalidCommandline},
        // Accepted sizes reach the section, which does not exist.
        {{L"host.exe", L"callback", L"{X}", L"51200"}, kCallbackSharedMemoryError},
        {{L"host.exe", L"callback", L"{X}", L"1"}, kCallbackSharedMemoryError},
    };
    // Rows with fewer than four arguments test the count; the others test the size.
    for (const auto& c : cases) EXPECT_EQ(RunVerb(c.args), c.expected) << (c.args.size() > 3 ? "size" : "count");
}

TEST(CallbackPPTest, EachFailingStepHasItsCode) {
    callbacktest::CallbackEnvironment environment;
    EXPECT_EQ(CallbackPP(nullptr, 10), kCallbackInvalidCommandline);
    EXPECT_EQ(CallbackPP(L"{X}", 0), kCallbackInvalidCommandline);

    SharedMemoryWriter bad;
    // Cut off after the colon, so the section can be read but its text cannot be parsed.
    const std::string notJson = "{\"id\": \"1\", \"dllToLoad\": ";
    const std::wstring badName = Publish(bad, notJson);
    // The size is the number of UTF-8 bytes in the section, not the number of characters in the
    // message.
    EXPECT_EQ(CallbackPP(badName.c_str(), static_cast<std::uint32_t>(notJson.size())), kCallbackInvalidCommandJson);

    CallbackMessage call{Library(L"trusted.dll"), L"QELDeviceIdChanged", L"NEW-ID", kCallbackTypeDeviceId};
    const std::string good = stringutils::ToUtf8(call.ToString());
    SharedMemoryWriter section;
    const std::wstring name = Publish(section, good);
    // Announcing more than the section holds cannot be read.
    EXPECT_EQ(CallbackPP(name.c_str(), 1024 * 1024), kCallbackSharedMemoryError);
    // The same section is read again with its true size, which shows that the failed attempt did
    // not use it up.
    EXPECT_EQ(CallbackPP(name.c_str(), static_cast<std::uint32_t>(good.size())), kCallbackSucceeded);
    // Exactly one record: none of the failing steps above got as far as calling a library.
    EXPECT_EQ(environment.Calls(), std::vector<std::wstring>{L"QELDeviceIdChanged|NEW-ID"});
}

TEST(CallDelegateTest, ChecksTheLibraryBeforeCallingIt) {
    callbacktest::CallbackEnvironment environment;
    struct Case {
        std::wstring library;
        const wchar_t* function;
        std::int32_t type;
        const wchar_t* message;
        std::int32_t expected;
    };
    // The rows follow the checks in turn. A missing file, a folder and an empty path count as not
    // present; then comes the signature, then loading, then the export. The code returned
    // therefore tells how far a library got: x86.dll passes the signature check and fails only on
    // loading.
    const Case cases[] = {
        {Library(L"missing.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackLibNotPresent},
        {callbacktest::BuildRoot().wstring(), L"QELDeviceIdChanged", 1, L"x", kCallbackLibNotPresent},
        {L"", L"QELDeviceIdChanged", 1, L"x", kCallbackLibNotPresent},
        {Library(L"unsigned.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackUnsignedLib},
        {Library(L"other-root.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackUnsignedLib},
        {Library(L"x86.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackLibLoadFailed},
        {Library(L"trusted.dll"), L"NoSuchExport", 1, L"x", kCallbackLibMethodNotExported},
        {Library(L"noexport.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackLibMethodNotExported},
        // Event arguments that are no EventCallbackArgs text: the export is not called.
        {Library(L"trusted.dll"), L"onQELEvent", 2, L"{\"eventcategory\":\"core\"}", kCallbackInvalidCommandJson},
        {Library(L"trusted.dll"), L"OnCommand", 0, L"{\"cmd\":1}", kCallbackSucceeded},
        {Library(L"trusted.dll"), L"onQELEvent", 2,
         L"{\"eventcategory\":\"core\",\"eventid\":\"e1\",\"eventdata\":\"d\",\"contextdata\":\"c\"}",
         kCallbackSucceeded},
    };
    // The message goes before the type in the call, although the table lists the type first.
    for (const auto& c : cases)
        EXPECT_EQ(CallDelegate(c.library, c.function, c.message, c.type), c.expected)
            << stringutils::ToUtf8(c.library) << " " << stringutils::ToUtf8(c.function);
    // Only the two succeeding rows leave a record. The event export receives four separate values
    // with the event id ahead of the category, unlike the order in the JSON text.
    EXPECT_EQ(environment.Calls(), (std::vector<std::wstring>{L"OnCommand|{\"cmd\":1}", L"onQELEvent|e1|core|d|c"}));
}

TEST(CallDelegateTest, JudgesTheFileAsItIsWhenCalled) {
    callbacktest::CallbackEnvironment environment;
    const std::wstring library = environment.Folder().File(L"lib.dll");
    // Works on a private copy, because the test overwrites the file while other tests use the
    // fixture.
    ASSERT_TRUE(CopyFileW(Library(L"trusted.dll").c_str(), library.c_str(), FALSE));
    // Windows does not let a loaded library be overwritten, so the copy that follows also depends
    // on this call having unloaded it.
    ASSERT_EQ(CallDelegate(library, L"QELDeviceIdChanged", L"first", 1), kCallbackSucceeded);

    // The library is replaced after its registration: the next call judges the new file.
    ASSERT_TRUE(CopyFileW(Library(L"unsigned.dll").c_str(), library.c_str(), FALSE));
    EXPECT_EQ(CallDelegate(library, L"QELDeviceIdChanged", L"second", 1), kCallbackUnsignedLib);

    // A file someone holds open for writing is not loaded.
    ASSERT_TRUE(CopyFileW(Library(L"trusted.dll").c_str(), library.c_str(), FALSE));
    // This handle lets others read and write, so the refusal below comes from the loading side,
    // which does not accept an open writer. The file is the signed one again, which rules out the
    // signature as the cause.
    HANDLE writer = CreateFileW(library.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CallDelegate(library, L"QELDeviceIdChanged", L"third", 1), kCallbackLibLoadFailed);
    CloseHandle(writer);
    // Only the first message was delivered; neither the replaced file nor the one held open was
    // called.
    EXPECT_EQ(environment.Calls(), std::vector<std::wstring>{L"QELDeviceIdChanged|first"});
}

// The library an application registered is its own choice: named through a share, a device, a
// network drive or this process's current directory it is neither looked at nor loaded.
TEST(CallDelegateTest, OnlyALibraryOnALocalFixedDriveIsLoaded) {
    callbacktest::CallbackEnvironment environment;
    const std::wstring library = environment.Folder().File(L"lib.dll");
    ASSERT_TRUE(CopyFileW(Library(L"trusted.dll").c_str(), library.c_str(), FALSE));
    std::vector<std::wstring> expected;
    for (const auto& c : qeltest::ForeignPathsTo(library)) {
        // Lives until the end of the loop body, so it covers the call made with this path.
        qeltest::ForeignPathScope scope(library, c);
        // The label travels as the message, so the record shows which way of naming the file got
        // through.
        const std::int32_t result = CallDelegate(c.path, L"QELDeviceIdChanged", stringutils::FromUtf8(c.label), 1);
        if (c.local) {
            EXPECT_EQ(result, kCallbackSucceeded) << c.label;
            expected.push_back(L"QELDeviceIdChanged|" + stringutils::FromUtf8(c.label));
        } else {
            // The file behind each path is the same signed library, so the unsigned code here
            // reflects where the path leads, not the signature. An empty path fails earlier, as
            // not present.
            EXPECT_EQ(result, c.path.empty() ? kCallbackLibNotPresent : kCallbackUnsignedLib) << c.label;
        }
    }
    // Compares the whole list, so a single call through a path that is not local would show up as
    // an extra line.
    EXPECT_EQ(environment.Calls(), expected);
}
