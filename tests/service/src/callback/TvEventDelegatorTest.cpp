// Callbacks end to end with real callback processes of the host stand-in: the exit code of every
// failing step, the message reaching the library, a replaced library, the time limit, a crash,
// an untrusted host, and the section's life.
#include "callback/TvEventDelegator.h"

#include "callback/CallbackResult.h"
#include "callback/TvSharedMemory.h"
#include "service/src/callback/CallbackTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

using namespace Torvan::TVQEL;
using callbacktest::Library;

namespace {

// Drives real callback processes, mostly through CTvEventDelegator::CallMethod and, for faults
// that call cannot produce, through LaunchProcess directly. Each test compares two independent
// results: the returned code, and the list from environment.Calls() of what the libraries
// recorded. The second shows whether the library's function was reached at all, which a code alone
// cannot. Every test gets a fresh environment, but the time limit is static state of the delegator
// and outlives a test.
class CallMethodTest : public ::testing::Test {
protected:
    // The limit set by the hanging test would otherwise carry over into whichever test runs next
    // in the same process.
    void TearDown() override { CTvEventDelegator::SetTimeLimit(0); }
    callbacktest::CallbackEnvironment environment;
};

}  // namespace

TEST_F(CallMethodTest, EveryStepOfTheCallbackProcessReportsItsCode) {
    struct Case {
        std::wstring library;
        const wchar_t* function;
        std::int32_t type;
        std::wstring message;
        std::int32_t expected;
    };
    // Row order matters: the two successful rows, first and last, must appear in this order in the
    // recorded calls checked below. The non-ASCII letter in the first message also checks that
    // text survives the trip to the other process.
    const Case cases[] = {
        {Library(L"trusted.dll"), L"QELDeviceIdChanged", 1, L"DEVICE-\u00c9-1", kCallbackSucceeded},
        {Library(L"missing.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackLibNotPresent},
        {Library(L"unsigned.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackUnsignedLib},
        {Library(L"other-root.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackUnsignedLib},
        {Library(L"x86.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackLibLoadFailed},
        {Library(L"noexport.dll"), L"QELDeviceIdChanged", 1, L"x", kCallbackLibMethodNotExported},
        // A message whose text is over the limit never reaches the library.
        {Library(L"trusted.dll"), L"OnCommand", 0, std::wstring(52000, L'a'), kCallbackInvalidCommandline},
        {Library(L"trusted.dll"), L"onQELEvent", 2, L"not event arguments", kCallbackInvalidCommandJson},
        {Library(L"trusted.dll"), L"OnCommand", 0, L"{\"command\":\"scan\"}", kCallbackSucceeded},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // library and function names tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(CTvEventDelegator::CallMethod(c.library, c.function, c.type, c.message), c.expected)
            << stringutils::ToUtf8(c.library) << " " << stringutils::ToUtf8(c.function);
    // Nine calls leave exactly two records, so the seven refused rows never got as far as a
    // recording function.
    EXPECT_EQ(environment.Calls(), (std::vector<std::wstring>{L"QELDeviceIdChanged|DEVICE-\u00c9-1",
                                                              L"OnCommand|{\"command\":\"scan\"}"}));
}

TEST_F(CallMethodTest, ALibraryReplacedAfterRegistrationIsRefused) {
    // The library is copied into the test's own folder because the same path has to change content
    // between the two calls.
    const std::wstring library = environment.Folder().File(L"registered.dll");
    ASSERT_TRUE(CopyFileW(Library(L"trusted.dll").c_str(), library.c_str(), FALSE));
    EXPECT_EQ(CTvEventDelegator::CallMethod(library, L"QELDeviceIdChanged", 1, L"before"), kCallbackSucceeded);
    // FALSE lets the copy overwrite the existing file. Windows refuses that while a process has
    // the library loaded, so the copy also needs the first callback process to be gone.
    ASSERT_TRUE(CopyFileW(Library(L"other-root.dll").c_str(), library.c_str(), FALSE));
    EXPECT_EQ(CTvEventDelegator::CallMethod(library, L"QELDeviceIdChanged", 1, L"after"), kCallbackUnsignedLib);
    // Only the first message is recorded; the second call was refused before the replaced file
    // could run anything.
    EXPECT_EQ(environment.Calls(), std::vector<std::wstring>{L"QELDeviceIdChanged|before"});
}

TEST_F(CallMethodTest, AHangingExportIsEndedByTheTimeLimit) {
    CTvEventDelegator::SetTimeLimit(3000);
    // A private copy is used so that the file can be deleted at the end without touching the
    // shared test library.
    const std::wstring library = environment.Folder().File(L"hang.dll");
    ASSERT_TRUE(CopyFileW(Library(L"hang.dll").c_str(), library.c_str(), FALSE));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CTvEventDelegator::CallMethod(library, L"QELDeviceIdChanged", 1, L"id"), kCallbackTimedOut);
    // The lower bound shows that the call really waited. It sits 100 ms under the 3000 ms limit to
    // allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    // The record proves that the export had started, so the timeout ended a running function and
    // not a slow start.
    EXPECT_EQ(environment.Calls(), std::vector<std::wstring>{L"hanging QELDeviceIdChanged|id"});
    // The callback process is gone: nothing holds the library any more.
    EXPECT_TRUE(DeleteFileW(library.c_str())) << GetLastError();
}

TEST_F(CallMethodTest, ACrashingExportIsReportedAndTheNextCallStillWorks) {
    const std::int32_t crashed = CTvEventDelegator::CallMethod(Library(L"crash.dll"), L"QELDeviceIdChanged", 1, L"a");
    // The exit code of a crashed process is not one of the callback codes, so the test only
    // requires a value outside the range from kCallbackInternalError to
    // kCallbackLibMethodNotExported.
    EXPECT_TRUE(crashed < kCallbackInternalError || crashed > kCallbackLibMethodNotExported) << crashed;
    EXPECT_EQ(CTvEventDelegator::CallMethod(Library(L"trusted.dll"), L"QELDeviceIdChanged", 1, L"b"),
              kCallbackSucceeded);
    EXPECT_EQ(environment.Calls(),
              (std::vector<std::wstring>{L"crashing QELDeviceIdChanged|a", L"QELDeviceIdChanged|b"}));
}

TEST_F(CallMethodTest, TheCallbackProcessReportsSectionFaults) {
    // The host is started directly here, since CallMethod builds the section and command line
    // itself and would not produce these faulty ones.
    const std::wstring host = callbacktest::HostFolder() + kHostProgramName;
    const DWORD limit = CTvEventDelegator::GetTimeLimit();
    // No section was created under this name, so the host fails when it tries to open it, before
    // any content is read.
    EXPECT_EQ(LaunchProcess(host, L"callback {00000000-0000-0000-0000-000000000000} 10", limit),
              kCallbackSharedMemoryError);
    // The array and the object are left open, so the text has a correct length but cannot be
    // parsed.
    const std::string notJson = "{\"id\": \"1\", \"dllToLoad\": [";
    SharedMemoryWriter section;
    const std::wstring guid = CTvIPCUtil::GenerateGuid();
    // The section is named after the GUID plus "_map", while the command line carries the GUID
    // alone. The writer must stay in scope until the launches are done, as it holds the section
    // open.
    ASSERT_TRUE(section.Create(guid + L"_map", notJson));
    EXPECT_EQ(LaunchProcess(host, L"callback " + guid + L" " + std::to_wstring(notJson.size()), limit),
              kCallbackInvalidCommandJson);
    // Without the length argument the command line itself is refused, even though the section
    // exists.
    EXPECT_EQ(LaunchProcess(host, L"callback " + guid, limit), kCallbackInvalidCommandline);
    // A name already taken is never written to.
    SharedMemoryWriter squatter;
    EXPECT_FALSE(squatter.Create(guid + L"_map", "other"));
}

TEST_F(CallMethodTest, AnUntrustedOrMissingHostIsNeverStarted) {
    // The install folder in the configuration decides which host program is started, so changing
    // it is enough to swap the host.
    environment.Config().m_installFolder = callbacktest::UnsignedHostFolder();
    EXPECT_EQ(CTvEventDelegator::CallMethod(Library(L"trusted.dll"), L"QELDeviceIdChanged", 1, L"x"),
              kCallbackInternalError);
    // The temporary folder holds no host program, which gives the missing case; it is reported
    // with the same code as the untrusted one.
    environment.Config().m_installFolder = environment.Folder().Path();
    EXPECT_EQ(CTvEventDelegator::CallMethod(Library(L"trusted.dll"), L"QELDeviceIdChanged", 1, L"x"),
              kCallbackInternalError);
    EXPECT_TRUE(environment.Calls().empty());
}

TEST_F(CallMethodTest, TheSectionLivesOnlyForTheCallAndTheLogKeepsTheMessageOut) {
    // Capturing has to start before the call, because the section's generated name is known only
    // from the log.
    storagetest::LogCapture log;
    const std::wstring secret = L"SECRET-DEVICE-ID-0123456789";
    ASSERT_EQ(CTvEventDelegator::CallMethod(Library(L"trusted.dll"), L"QELDeviceIdChanged", 1, secret),
              kCallbackSucceeded);
    const std::string text = log.Text();
    std::smatch match;
    // Captures the whole section name, braces and "_map" included, so that it can be opened as it
    // stands.
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(map (\{[0-9A-F-]{36}\}_map))"))) << text;
    const std::wstring name = stringutils::FromUtf8(match[1].str());
    // A named section disappears with its last handle, so failing to open it shows that neither
    // process still holds one.
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    EXPECT_EQ(section, nullptr);
    if (section) CloseHandle(section);
    EXPECT_EQ(text.find(stringutils::ToUtf8(secret)), std::string::npos);
}
