// The log controller against a scripted trace-session API: initialisation, session ownership,
// the session record built from the settings, the trace files' folder protected and checked, the
// logging-key watch, rotation and pruning of the trace files, connected standby, restart and flush.
#include "logcontroller/LogController.h"

#include "LogControllerTestSupport.h"
#include "support/FolderAccess.h"
#include "support/PlantedFolderQueries.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace logctltest;
namespace fs = std::filesystem;

namespace {

// The controller with its standby monitor left out (or given by the test).
class TestController : public ETWLogging::CLogController {
public:
    // The base class gets the scripted API by reference, so the session calls of a controller
    // under test land in trace, where the tests count and read them. The trace must outlive the
    // controller.
    explicit TestController(ScriptedTrace& trace) : CLogController(trace) {}
    // Has to be set before Init: the standby test asserts that the monitor exists right after
    // Init, before Start. While it is empty, MakeStandbyMonitor returns null and tests call
    // OnConnectedStandby themselves.
    std::function<std::unique_ptr<ETWLogging::CCSMonitor>()> makeMonitor;
    // May be set after Init has succeeded; the next Start, FlushBuffers or RestartSession then
    // fails for want of the mutex.
    bool failSecurity = false;

protected:
    // A descriptor that cannot be built, with no error left behind.
    bool BuildMutexSecurity(SECURITY_ATTRIBUTES& attributes, std::vector<std::uint8_t>& storage) override {
        if (!failSecurity) return CLogController::BuildMutexSecurity(attributes, storage);
        // Clearing the last error leaves the controller no system code to pass on, so it must come
        // up with a failure code of its own. Otherwise a failed Start could be reported as 0,
        // which means success.
        SetLastError(ERROR_SUCCESS);
        return false;
    }
    std::unique_ptr<ETWLogging::CCSMonitor> MakeStandbyMonitor() override {
        return makeMonitor ? makeMonitor() : nullptr;
    }
};

class LogControllerTest : public ::testing::Test {
protected:
    // A failed Init still hands back the controller; its code is seen only through initResult. A
    // successful Init has also created the trace folder, which WriteEtl and the rotation tests
    // rely on.
    std::unique_ptr<TestController> Make(DWORD* initResult = nullptr) {
        auto controller = std::make_unique<TestController>(trace);
        const DWORD result = controller->Init(app.Name().c_str());
        if (initResult) *initResult = result;
        return controller;
    }
    // The extension is the part after the last dot, so "x.etl.bak" counts and "x.etl" does not. A
    // folder that cannot be opened gives 0 through the error code instead of an exception.
    int BackupCount() {
        int n = 0;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(app.EtlFolder(), ignored))
            if (entry.path().extension() == L".bak") ++n;
        return n;
    }
    // The scripted API creates no file, so a test that needs one to rotate or keep writes it here.
    // Call it after Init, because the stream does not create a missing folder.
    void WriteEtl() { std::ofstream(fs::path(app.EtlFile())) << "trace"; }

    // Each test gets a new fixture and so its own settings and call counts. Controllers are locals
    // of the test body and are gone before app removes its registry keys and folders.
    TestApp app;
    ScriptedTrace trace;
};

}  // namespace

TEST_F(LogControllerTest, InitChecksItsArgumentAndRunsOnce) {
    TestController controller(trace);
    EXPECT_EQ(controller.Init(nullptr), 87u);
    // An unknown name must give an error and not fall back on the settings of some other
    // application.
    EXPECT_EQ(controller.Init(L"QELLogCtlNoSuchApplication"), 87u) << "no settings, not the default application";

    TestController good(trace);
    EXPECT_EQ(good.Init(app.Name().c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(app.EtlFolder())) << "the trace folder is created with its parents";
    // A second Init of the same controller is refused even with a name that was accepted before,
    // so a new application needs a new controller.
    EXPECT_EQ(good.Init(app.Name().c_str()), 4055u);
}

TEST_F(LogControllerTest, DescribeNamesTheApplicationsSession) {
    auto controller = Make();
    std::wstring text;
    controller->Describe(text);
    wchar_t guid[64];
    const GUID& s = app.SessionId();
    // Built here independently of the controller's own formatting: upper-case hex with leading
    // zeros, in groups of 8-4-4-4-12 digits within braces. That is 38 characters, well within the
    // 64 of the buffer.
    swprintf(guid, 64, L"{%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(s.Data1), s.Data2,
             s.Data3, s.Data4[0], s.Data4[1], s.Data4[2], s.Data4[3], s.Data4[4], s.Data4[5], s.Data4[6], s.Data4[7]);
    const auto& p = controller->Properties();
    // A find result of 0 means the text starts with these lines in this order. The provider's GUID
    // is left out of the comparison; after its opening brace only the closing newline is checked.
    EXPECT_EQ(text.find(L"App ID: " + app.Name() + L"\nSession name: " + app.SessionName() + L"\nSession ID: " + guid +
                        L"\nLog Path: " + p.logPath + L"\nETL Path: " + app.EtlFolder() + L"\nETL File Name: " +
                        app.EtlFile() + L"\nProvider GUID: {"),
              0u)
        << std::string(text.begin(), text.end());
    EXPECT_EQ(text.back(), L'\n');
}

TEST_F(LogControllerTest, StartBuildsTheSessionRecordFromTheSettings) {
    // The settings are written before the controller is made, so they are in place whichever of
    // Init and Start reads them.
    app.SetControllerDword(L"Buffer Size", 64);
    app.SetControllerDword(L"Max Buffers", 40);
    app.SetControllerDword(L"Flush Timer", 5);
    app.SetControllerDword(L"File Mode", EVENT_TRACE_FILE_MODE_SEQUENTIAL);
    app.SetControllerDword(L"File Size", 8);
    app.SetSeverity(3);
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    EXPECT_TRUE(controller->OwnsSession());

    ASSERT_EQ(trace.Starts(), 1);
    const EVENT_TRACE_PROPERTIES& p = trace.LastStart();
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // The record and its two names travel in one block: 120 bytes of EVENT_TRACE_PROPERTIES, then
    // 2048 bytes for the session name, then 2048 for the file name. So the names start at 120 and
    // 120 + 2048 = 2168, and the block ends at 2168 + 2048 = 4216. 120 is the size of the
    // structure in a 64-bit build.
    EXPECT_EQ(p.Wnode.BufferSize, 4216u);
    EXPECT_TRUE(IsEqualGUID(p.Wnode.Guid, app.SessionId()));
    EXPECT_EQ(p.Wnode.ClientContext, 2u);
    EXPECT_EQ(p.Wnode.Flags, static_cast<ULONG>(WNODE_FLAG_TRACED_GUID));
    EXPECT_EQ(p.BufferSize, 64u);
    EXPECT_EQ(p.MaximumBuffers, 40u);
    // With "Min Buffers" unset the minimum follows the machine: 8 processors give 16. The expected
    // value is computed at run time so the test holds on other machines.
    EXPECT_EQ(p.MinimumBuffers, 2 * info.dwNumberOfProcessors) << "unset: twice the processors";
    EXPECT_EQ(p.NumberOfBuffers, 2 * info.dwNumberOfProcessors);
    EXPECT_EQ(p.FlushTimer, 5u);
    EXPECT_EQ(p.LogFileMode, static_cast<ULONG>(EVENT_TRACE_FILE_MODE_SEQUENTIAL));
    EXPECT_EQ(p.MaximumFileSize, 8u);
    EXPECT_EQ(p.LoggerNameOffset, 120u);
    EXPECT_EQ(p.LogFileNameOffset, 2168u);
    // The names are read out of the copied block at the offsets just checked, which shows that the
    // offsets and the text agree.
    EXPECT_EQ(trace.NameAt(120), app.SessionName());
    EXPECT_EQ(trace.NameAt(2168), app.EtlFile());

    const auto enables = trace.Enables();
    ASSERT_FALSE(enables.empty());
    // The last enable call is the one in force. The "Severity" setting becomes its level, and its
    // handle must be the one the scripted Start gave out.
    EXPECT_EQ(enables.back().enable, 1u);
    EXPECT_EQ(enables.back().level, 3u);
    EXPECT_TRUE(IsEqualGUID(enables.back().provider, app.ProviderGuid()));
    EXPECT_EQ(enables.back().session, ScriptedTrace::kHandle);
}

// The trace files' folder, left open by an earlier version, is protected when the controller is
// set up; a planted one fails the set-up and no session starts.
TEST_F(LogControllerTest, TheTraceFolderIsProtectedAndAPlantedOneRefused) {
    fs::create_directories(fs::path(app.EtlFolder()));
    // A precondition: if the new folder were not open to everyone, the checks at the end would
    // pass without the controller having done anything.
    ASSERT_TRUE(qeltest::GrantsEveryone(app.EtlFolder()));
    {
        // The folder appears as a junction while this object lives. The block ends it, so the
        // controller made afterwards meets the ordinary folder and must succeed.
        qeltest::PlantedFolderQueries planted(app.EtlFolder(), qeltest::PlantedFolderQueries::Kind::Junction);
        DWORD init = 0;
        auto refused = Make(&init);
        EXPECT_NE(init, 0u);
        EXPECT_EQ(trace.Starts(), 0);
    }
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    EXPECT_FALSE(qeltest::GrantsEveryone(app.EtlFolder()));
    // The application's folder above the ETW folder is protected as well. If it stayed open, the
    // protected folder could be replaced from there.
    EXPECT_FALSE(qeltest::GrantsEveryone(fs::path(app.EtlFolder()).parent_path()));
}

TEST_F(LogControllerTest, DefaultsApplyWithoutSettings) {
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    const EVENT_TRACE_PROPERTIES& p = trace.LastStart();
    // TestApp writes none of these values, nor a severity, so what the record shows here are the
    // controller's own defaults.
    EXPECT_EQ(p.BufferSize, 9u);
    EXPECT_EQ(p.MaximumBuffers, 256u);
    EXPECT_EQ(p.FlushTimer, 0u);
    EXPECT_EQ(p.LogFileMode, 0x1000002u);
    EXPECT_EQ(p.MaximumFileSize, 16u);
    EXPECT_EQ(controller->Settings().filesToKeep, 10u);
    EXPECT_EQ(trace.Enables().back().level, 4u);
}

TEST_F(LogControllerTest, MinBuffersIsTakenWhenSet) {
    app.SetControllerDword(L"Min Buffers", 3);
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    // A value that is set replaces the default of twice the processors.
    EXPECT_EQ(trace.LastStart().MinimumBuffers, 3u);
}

TEST_F(LogControllerTest, FilesToKeepIsClamped) {
    // Pairs of the stored value and the one used, within 1 to 50. 0 rises to 1 and 51 falls to 50.
    // 0xFFFFFFFF must also give 50; read as a signed number it would be -1 and end up as 1.
    const std::pair<DWORD, DWORD> cases[] = {{0, 1}, {1, 1}, {7, 7}, {50, 50}, {51, 50}, {100, 50}, {0xFFFFFFFF, 50}};
    for (const auto& [stored, used] : cases) {
        app.SetControllerDword(L"Files To Keep", stored);
        auto controller = Make();
        ASSERT_EQ(controller->Start(), 0u);
        EXPECT_EQ(controller->Settings().filesToKeep, used) << stored;
        // Ends the scripted session, so the next round starts with none running and with the
        // ownership free.
        controller->Stop(true);
    }
}

TEST_F(LogControllerTest, StartMigratesTheLoggingMechanismOnce) {
    app.SetAppDword(L"Logging Mechanism", 1);
    {
        // The inner block destroys this controller, which frees the session's mutex for the second
        // one below.
        auto controller = Make();
        ASSERT_EQ(controller->Start(), 0u);
    }
    DWORD value = 0;
    EXPECT_FALSE(app.ReadAppDword(L"Logging Mechanism", value)) << "file logging is switched off by the migration";
    // This marker is what makes the migration happen once: the second controller finds it and
    // leaves "Logging Mechanism" alone.
    ASSERT_TRUE(app.ReadAppDword(L"Auto Upgraded", value));
    EXPECT_EQ(value, 1u);
    // Once upgraded, a mechanism chosen later stays.
    app.SetAppDword(L"Logging Mechanism", 1);
    auto again = Make();
    ASSERT_EQ(again->Start(), 0u);
    EXPECT_TRUE(app.ReadAppDword(L"Logging Mechanism", value));
}

TEST_F(LogControllerTest, OneOwnerPerSession) {
    auto first = Make();
    ASSERT_EQ(first->Start(), 0u);
    EXPECT_EQ(first->Start(), 1307u) << "this controller owns the session already";
    EXPECT_EQ(trace.Starts(), 1);

    // Another controller (as in a second process) finds the mutex taken.
    auto second = Make();
    // Both controllers are used from one thread, and Windows lets the thread that owns a mutex
    // take it again. A plain wait on this thread would therefore not refuse the second controller.
    EXPECT_EQ(second->Start(), 288u);
    EXPECT_FALSE(second->OwnsSession());
    // While the owner lives, a non-owner cannot stop the session either. The next test shows the
    // other case, where the mutex is free.
    EXPECT_EQ(second->Stop(false), 288u);
    EXPECT_EQ(trace.Starts(), 1) << "no session change from the second controller";
    EXPECT_EQ(trace.Stops(), 0);
}

TEST_F(LogControllerTest, StopWithoutStoppingKeepsTheSessionAndReleasesOwnership) {
    auto first = Make();
    ASSERT_EQ(first->Start(), 0u);
    // With false the controller gives up ownership and leaves the session running. It also
    // survives the controller's destruction, or the Stop of the next controller could not answer
    // 0.
    EXPECT_EQ(first->Stop(false), 0u);
    EXPECT_TRUE(trace.Running());
    EXPECT_FALSE(first->OwnsSession());
    first.reset();

    auto next = Make();
    EXPECT_EQ(next->Stop(true), 0u) << "a non-owner becomes the owner to stop";
    EXPECT_FALSE(trace.Running());
    // The scripted API answers ERROR_WMI_INSTANCE_NOT_FOUND here, and the controller reports 2 in
    // its place.
    EXPECT_EQ(next->Stop(true), 2u) << "no session of that name runs";
}

TEST_F(LogControllerTest, ShutdownSwitchStopsTheRunningSessionAndBlocksStart) {
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    app.SetControllerDword(L"Shutdown Controller", 1);
    // The change is noticed on another thread, some time after the write, so the test polls.
    // Checking at once could look before the watch has run.
    ASSERT_TRUE(WaitFor([&] { return !trace.Running(); })) << "the key watch stops the session";
    EXPECT_EQ(controller->Start(), 5023u);
    auto other = Make();
    // The switch is read from the settings, so a controller that never saw the change is refused
    // too, and the start count stays at 1.
    EXPECT_EQ(other->Start(), 5023u);
    EXPECT_EQ(trace.Starts(), 1);
}

TEST_F(LogControllerTest, SeverityChangeReEnablesTheProviderWithoutRestart) {
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    app.SetSeverity(5);
    // Enables returns a copy taken under the lock, so the watch's thread may add a call while the
    // condition looks at the last one.
    ASSERT_TRUE(WaitFor([&] {
        const auto enables = trace.Enables();
        return !enables.empty() && enables.back().level == 5;
    }));
    const auto last = trace.Enables().back();
    EXPECT_EQ(last.enable, 1u);
    EXPECT_EQ(last.session, ScriptedTrace::kHandle);
    // Neither a start nor a stop was added: the new level is applied to the running session by one
    // more enable call.
    EXPECT_EQ(trace.Starts(), 1);
    EXPECT_EQ(trace.Stops(), 0);
}

TEST_F(LogControllerTest, FirstStartWithoutATraceFileRotatesNothing) {
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    EXPECT_EQ(BackupCount(), 0);
}

TEST_F(LogControllerTest, RotationKeepsTheNewestBackups) {
    app.SetControllerDword(L"Files To Keep", 10);
    // Init has to come first, since the backups below are written into the folder it creates.
    auto controller = Make();  // creates the folder
    // Twelve older backups with distinct times, oldest first.
    FILETIME base{};
    GetSystemTimeAsFileTime(&base);
    ULARGE_INTEGER t{{base.dwLowDateTime, base.dwHighDateTime}};
    std::vector<std::wstring> old;
    for (int i = 0; i < 12; ++i) {
        const std::wstring path = app.EtlFolder() + L"\\old" + std::to_wstring(i) + L".etl.bak";
        std::ofstream(fs::path(path)) << i;
        ULARGE_INTEGER when = t;
        // File times count units of 100 ns, so 3600 * 10000000 is one hour. old0 is dated 12 hours
        // back and old11 one hour back, which leaves no ties for the pruning to settle.
        when.QuadPart -= static_cast<ULONGLONG>(12 - i) * 3600ULL * 10000000ULL;
        const FILETIME ft{when.LowPart, when.HighPart};
        // Opened without sharing, which works because the stream that wrote the file was a
        // temporary and is closed by now.
        Ostrel::UniqueFile file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        ASSERT_TRUE(SetFileTime(file.Get(), nullptr, nullptr, &ft));
        old.push_back(path);
    }
    WriteEtl();
    ASSERT_EQ(controller->Start(), 0u);

    // Rotation turns the current file into a thirteenth backup and pruning then goes down to 10,
    // so 13 - 10 = 3 old ones go. What stays is old3 to old11, nine files, and the new one.
    EXPECT_EQ(BackupCount(), 10);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(old[i])) << "oldest " << i;
    for (int i = 3; i < 12; ++i) EXPECT_TRUE(fs::exists(old[i])) << i;
    // The file was renamed, not copied, and the scripted session creates no new one in its place.
    EXPECT_FALSE(fs::exists(app.EtlFile()));
    bool found = false;
    for (const auto& entry : fs::directory_iterator(app.EtlFolder())) {
        const std::wstring name = entry.path().filename().wstring();
        // A match at position 0 is a prefix test. The twelve files made above start with "old", so
        // they cannot match.
        if (name.rfind(L"00000001", 0) == 0) {
            found = true;
            EXPECT_EQ(name.size(), 24u + 8u) << "counter and time, 8 digits each, then .etl.bak";
            // The first character that is no lower-case hex digit is at 24, so the 24 before it
            // all are: 8 for the counter and 16 for the two halves of the time.
            EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef"), 24u);
            EXPECT_EQ(name.substr(24), L".etl.bak");
        }
    }
    EXPECT_TRUE(found) << "the first rotation of a controller is number 1";
}

TEST_F(LogControllerTest, EachControllerCountsItsBackupsFromOne) {
    for (int round = 0; round < 2; ++round) {
        auto controller = Make();
        WriteEtl();
        ASSERT_EQ(controller->Start(), 0u);
        ASSERT_EQ(controller->Stop(true), 0u);
    }
    int ones = 0;
    for (const auto& entry : fs::directory_iterator(app.EtlFolder()))
        if (entry.path().filename().wstring().rfind(L"00000001", 0) == 0) ++ones;
    // Both names start with the same counter, so the time in the name has to keep the second
    // backup from replacing the first.
    EXPECT_EQ(ones, 2);
}

TEST_F(LogControllerTest, ConnectedStandbySuspendsAndResumesTheSession) {
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    // Written after Start, whose rotation therefore found nothing. If resuming rotated as Start
    // does, this file would become a backup and the count below would be 1.
    WriteEtl();  // what the running session writes
    controller->OnConnectedStandby(true);
    EXPECT_TRUE(controller->InStandby());
    EXPECT_FALSE(trace.Running());
    controller->OnConnectedStandby(true);  // already suspended: nothing
    EXPECT_EQ(trace.Stops(), 1);

    controller->OnConnectedStandby(false);
    EXPECT_FALSE(controller->InStandby());
    EXPECT_TRUE(trace.Running());
    EXPECT_EQ(trace.NameAt(2168), app.EtlFile());
    EXPECT_TRUE(fs::exists(app.EtlFile()));
    EXPECT_EQ(BackupCount(), 0) << "resuming keeps the same file";
    controller->OnConnectedStandby(false);  // not in standby: ignored
    // One start from Start and one from resuming; the repeated end of standby added none.
    EXPECT_EQ(trace.Starts(), 2);
}

TEST_F(LogControllerTest, SeverityOneLogsThroughStandby) {
    app.SetSeverity(1);
    auto controller = Make();
    ASSERT_EQ(controller->Start(), 0u);
    controller->OnConnectedStandby(true);
    // At severity 1 the controller does not enter standby at all, so there is nothing to resume
    // later.
    EXPECT_FALSE(controller->InStandby());
    EXPECT_TRUE(trace.Running());
}

TEST_F(LogControllerTest, StartDuringStandbyOnlyRotates) {
    auto controller = Make();
    // Standby begins before there is a session, so nothing is stopped and the controller just
    // remembers the state.
    controller->OnConnectedStandby(true);
    WriteEtl();
    // Start answers 0 although no session was started: the old file is rotated now and the start
    // itself is put off until standby ends.
    EXPECT_EQ(controller->Start(), 0u);
    EXPECT_EQ(trace.Starts(), 0);
    EXPECT_EQ(BackupCount(), 1);
    controller->OnConnectedStandby(false);
    EXPECT_EQ(trace.Starts(), 1) << "the session starts when standby ends";
}

TEST_F(LogControllerTest, StandbyEventsReachTheControllerThroughItsMonitor) {
    class NoAoAcMonitor : public ETWLogging::CCSMonitor {
        // A fixed answer keeps the test independent of the machine it runs on. Standby is
        // signalled below through the monitor's two named events.
        bool IsAoAcCapable() override { return false; }
    };
    // Make cannot be used here, as it calls Init before makeMonitor could be set.
    auto controller = std::make_unique<TestController>(trace);
    controller->makeMonitor = [] { return std::make_unique<NoAoAcMonitor>(); };
    ASSERT_EQ(controller->Init(app.Name().c_str()), 0u);
    ASSERT_TRUE(controller->HasStandbyMonitor());
    ASSERT_EQ(controller->Start(), 0u);

    // OpenEventW opens existing events and creates none, so a handle here also proves that the
    // monitor has made its events.
    Ostrel::UniqueKernelHandle enter(OpenEventW(EVENT_MODIFY_STATE, FALSE, ETWLogging::CCSMonitor::kEnterEventName));
    Ostrel::UniqueKernelHandle exit(OpenEventW(EVENT_MODIFY_STATE, FALSE, ETWLogging::CCSMonitor::kExitEventName));
    ASSERT_TRUE(enter && exit);
    SetEvent(enter.Get());
    ASSERT_TRUE(WaitFor([&] { return controller->InStandby(); }));
    // Checked without polling: the session must already be stopped when InStandby starts to answer
    // true.
    EXPECT_FALSE(trace.Running());
    SetEvent(exit.Get());
    ASSERT_TRUE(WaitFor([&] { return !controller->InStandby() && trace.Running(); }));
}

TEST_F(LogControllerTest, RestartAndFlushWorkForOwnersAndOthers) {
    auto owner = Make();
    ASSERT_EQ(owner->Start(), 0u);
    auto other = Make();
    // This controller does not own the session and has no handle from a start; it finds the
    // running one by a query and flushes that.
    EXPECT_EQ(other->FlushBuffers(), 0u);
    EXPECT_EQ(trace.Flushes(), 1);
    EXPECT_EQ(other->RestartSession(), 0u);
    EXPECT_EQ(trace.Stops(), 1);
    // The restart is one stop followed by one start. With no session to stop, as below, no start
    // follows either and the count stays at 2.
    EXPECT_EQ(trace.Starts(), 2);
    EXPECT_TRUE(trace.Running());

    ASSERT_EQ(owner->Stop(true), 0u);
    EXPECT_EQ(other->FlushBuffers(), 2u) << "no session runs";
    EXPECT_EQ(other->RestartSession(), 2u) << "nothing to restart";
    EXPECT_EQ(trace.Starts(), 2);
}

TEST_F(LogControllerTest, FailedTraceStartIsReported) {
    // The scripted Start records the call and returns this code, which must reach the caller
    // unchanged.
    trace.startResult = ERROR_ACCESS_DENIED;
    auto controller = Make();
    EXPECT_EQ(controller->Start(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(LogControllerTest, AMutexThatCannotBeMadeIsAFailure) {
    auto controller = Make();
    // Set after Init has succeeded, so the failure comes from making the mutex and not from
    // reading the settings.
    controller->failSecurity = true;
    EXPECT_EQ(controller->Start(), 1627u);
    EXPECT_FALSE(controller->OwnsSession());
    // No session runs, so a lookup would have ended in 2. 1627 shows that the mutex comes before
    // the lookup.
    EXPECT_EQ(controller->FlushBuffers(), 1627u);
    EXPECT_EQ(controller->RestartSession(), 1627u);
    EXPECT_EQ(trace.Starts(), 0);
}
