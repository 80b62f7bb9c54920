// The host's verbs: which command a command line selects, their argument rules and exit codes,
// and the crash record that the crash filter writes and the "report" verb reads.
#include "core/TvConsoleCommands.h"
#include "core/TvCrashReportStore.h"

#include "CoreTestSupport.h"
#include "base/RegUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

// The tests run the host's verbs against a service that only records what it was asked, so an exit
// code and the forwarded arguments can be checked without a real service. RunVerb builds the
// argument list, lets CreateConsoleCommand pick the command and executes it with the same list.
// The crash tests share state outside the process: values under the product key, which
// ProductValue puts back afterwards, and a named event that guards the write. The record is
// written first, then read directly and through the report verb.
class FakeService : public ITvQELService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool NotifyPowerEvents(std::uint32_t, void*) override { return true; }
    bool Initialize() override { return true; }
    bool Reserved() override { return false; }
    void NotifyDeviceIdChanged() override {}
    bool RunUninstallUpload() override { return true; }
    bool UploadInstrumentation() override { return true; }
    bool UpdateAppState(const wchar_t* appId) override {
        lastAppId = appId;
        return updateResult;
    }
    bool ReportError(const wchar_t* message, const wchar_t* module, std::int64_t time) override {
        // The three parts are joined with a bar so that one comparison covers their values and
        // their order.
        reported = std::wstring(message) + L"|" + module + L"|" + std::to_wstring(time);
        return true;
    }
    std::int32_t CallbackPP(const wchar_t* name, std::uint32_t size) override {
        callbackName = name;
        callbackSize = size;
        // A value that the argument checks do not return themselves, so an exit code of 42 proves
        // that the service's answer was passed through.
        return 42;
    }
    bool ApplyEnvironment() override { return true; }
    std::int32_t Run() override { return 0; }
    std::uint32_t GetStartFailureCode() override { return 0; }
    bool BackupDatabases(const wchar_t*) override { return true; }
    bool RestoreDatabases(const wchar_t*) override { return true; }

    bool updateResult = true;
    std::wstring lastAppId, reported, callbackName;
    std::uint32_t callbackSize = 0;
};

// Puts the program path in front, as a real command line has it, so the verb sits at index 1. The
// result -1 can come from a command or mean that none was selected; found tells the two apart.
std::int32_t RunVerb(FakeService& service, std::vector<const wchar_t*> args, bool* found = nullptr) {
    args.insert(args.begin(), L"C:\\host.exe");
    auto command = CreateConsoleCommand(static_cast<int>(args.size()), args.data(), service);
    if (found) *found = command != nullptr;
    return command ? command->Execute(static_cast<int>(args.size()), args.data()) : -1;
}

}  // namespace

TEST(HostVerbs, OnlyWholeVerbsInAnyCaseSelectACommand) {
    FakeService service;
    // The verb must match as a whole but in any case: one letter less, one letter more or a
    // trailing space selects nothing. An empty verb also selects nothing, unlike a missing one,
    // which gives the service command.
    struct {
        const wchar_t* verb;
        bool found;
    } cases[] = {{L"install", true},   {L"INSTALL", true},     {L"UnInstall", true}, {L"runasuser", true},
                 {L"CallBack", true},  {L"report", true},      {L"UPDATEAPPSTATE", true},
                 {L"instal", false},   {L"installx", false},   {L"report ", false},  {L"", false},
                 {L"callbacks", false}, {L"updateapp", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verb, c.verb + wcslen(c.verb)));
        std::vector<const wchar_t*> args{L"C:\\host.exe", c.verb};
        EXPECT_EQ(CreateConsoleCommand(2, args.data(), service) != nullptr, c.found);
    }
    std::vector<const wchar_t*> none{L"C:\\host.exe"};
    EXPECT_NE(CreateConsoleCommand(1, none.data(), service), nullptr) << "no verb: the service command";
}

TEST(HostVerbs, CallbackArgumentsAndSizeBounds) {
    // The size must lie between 1 and 51200, both included. Anything else, a missing size among
    // them, ends with 1, and a forwarded size of 0 shows that the service was not called.
    struct {
        std::vector<const wchar_t*> args;
        std::int32_t exitCode;
        std::uint32_t forwardedSize;
    } cases[] = {
        {{L"callback", L"{guid}"}, 1, 0},
        {{L"callback", L"{guid}", L"0"}, 1, 0},
        {{L"callback", L"{guid}", L"51201"}, 1, 0},
        {{L"callback", L"{guid}", L""}, 1, 0},
        {{L"callback", L"{guid}", L"text"}, 1, 0},
        {{L"callback", L"{guid}", L"51200"}, 42, 51200},
        {{L"callback", L"{guid}", L"1"}, 42, 1},
    };
    for (const auto& c : cases) {
        FakeService service;
        EXPECT_EQ(RunVerb(service, c.args), c.exitCode);
        EXPECT_EQ(service.callbackSize, c.forwardedSize);
        // The name is checked only for accepted calls, since a refused one never reaches the
        // service and leaves it empty.
        if (c.forwardedSize) {
            EXPECT_EQ(service.callbackName, L"{guid}");
        }
    }
}

TEST(HostVerbs, UpdateAppStateExitCodes) {
    FakeService service;
    // The exit codes run against the usual convention: 1 means the update succeeded and 0 that the
    // service refused it. A wrong number of arguments gives -1.
    EXPECT_EQ(RunVerb(service, {L"updateappstate", L"app-1"}), 1);
    EXPECT_EQ(service.lastAppId, L"app-1");
    service.updateResult = false;
    EXPECT_EQ(RunVerb(service, {L"updateappstate", L"app-1"}), 0);
    EXPECT_EQ(RunVerb(service, {L"updateappstate", L"app-1", L"extra"}), -1);
    EXPECT_EQ(RunVerb(service, {L"updateappstate"}), -1);
    EXPECT_EQ(RunVerb(service, {L"uninstall", L"1"}), -1) << "uninstall needs four arguments";
}

TEST(HostVerbs, ShallowUninstallOnlyForExactlyOne) {
    EXPECT_TRUE(IsShallowUninstallArgument(L"1"));
    // The text is compared exactly, not as a number, so 01 does not count as 1.
    for (const wchar_t* other : {L"0", L"01", L"10", L"1 ", L"", L"true"}) EXPECT_FALSE(IsShallowUninstallArgument(other));
    EXPECT_FALSE(IsShallowUninstallArgument(nullptr));
}

TEST(CrashReport, WrittenReadBackAndReported) {
    // These objects save the current values before the test changes them and write them back, or
    // delete them, when it ends, even after a failed ASSERT.
    coretest::ProductValue message(L"exception_message"), module(L"exception_module"), time(L"exception_time"),
        total(L"TotalExceptions");
    total.SetDword(4);
    ASSERT_TRUE(CrashReportStore::Write(L"Address:1f, ExceptionCode:3221225477", L"TvQELServiceHost.exe", 1700000000));
    int count = 0;
    ASSERT_TRUE(regutils::ReadDword(Constants::kProductRegPath, L"TotalExceptions", count));
    EXPECT_EQ(count, 5) << "raised by exactly one";
    std::wstring readMessage, readModule;
    std::int64_t readTime = 0;
    ASSERT_TRUE(CrashReportStore::Read(readMessage, readModule, readTime));
    EXPECT_EQ(readMessage, L"Address:1f, ExceptionCode:3221225477");
    EXPECT_EQ(readModule, L"TvQELServiceHost.exe");
    EXPECT_EQ(readTime, 1700000000);

    FakeService service;
    EXPECT_EQ(RunVerb(service, {L"report"}), 0);
    EXPECT_EQ(service.reported, L"Address:1f, ExceptionCode:3221225477|TvQELServiceHost.exe|1700000000");

    // The other values are still in place, so the empty module alone makes the verb return -1, and
    // the service is not called.
    module.SetString(L"");
    FakeService empty;
    EXPECT_EQ(RunVerb(empty, {L"report"}), -1) << "an empty module is not reported";
    EXPECT_TRUE(empty.reported.empty());
    time.Delete();
    // Read still succeeds with an empty module and no stored time; the missing time comes back as
    // -1.
    ASSERT_TRUE(CrashReportStore::Read(readMessage, readModule, readTime));
    EXPECT_EQ(readTime, -1);
}

TEST(CrashReport, BusyEventGivesUpInsteadOfHanging) {
    // The event resets itself and starts signalled, so the wait below takes its only signal and
    // any other waiter has to wait until SetEvent.
    HANDLE held = CreateEventW(nullptr, FALSE, TRUE, CrashReportStore::kEventName);
    ASSERT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);  // taken, as by another process
    const ULONGLONG before = GetTickCount64();
    EXPECT_FALSE(CrashReportStore::Write(L"m", L"TvQELServiceHost.exe", 1));
    // Write has to wait at least 9 seconds for the event before it gives up, so this test is slow
    // by design.
    EXPECT_GE(GetTickCount64() - before, 9000u);
    // The signal is given back before the handle is closed, so that another holder of the same
    // event is not left waiting.
    SetEvent(held);
    CloseHandle(held);
}
