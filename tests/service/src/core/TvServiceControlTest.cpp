// Windows service control: the control table, the setup-state gate, and ServiceMain's way from
// start to stop (driven without a dispatcher, as Wine sends no power or shutdown controls).
#include "core/TvServiceControl.h"

#include "core/TvFactoryMode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Torvan::TVQEL;

namespace {

// A service that does no work and counts its starts and stops, so the tests see which calls the
// control code makes. Methods of no interest here answer with a fixed value.
class RecordingService : public ITvQELService {
public:
    bool Start() override {
        ++starts;
        return startResult;
    }
    bool Stop() override {
        ++stops;
        return true;
    }
    bool NotifyPowerEvents(std::uint32_t type, void*) override {
        powerType = type;
        return true;
    }
    bool Initialize() override { return true; }
    bool Reserved() override { return false; }
    void NotifyDeviceIdChanged() override {}
    bool RunUninstallUpload() override { return true; }
    bool UploadInstrumentation() override { return true; }
    bool UpdateAppState(const wchar_t*) override { return true; }
    bool ReportError(const wchar_t*, const wchar_t*, std::int64_t) override { return true; }
    std::int32_t CallbackPP(const wchar_t*, std::uint32_t) override { return 0; }
    bool ApplyEnvironment() override { return true; }
    std::int32_t Run() override { return 0; }
    // Kept apart from the result of Start, so a test can report a failure code while Start itself
    // still returns true.
    std::uint32_t GetStartFailureCode() override { return failure; }
    bool BackupDatabases(const wchar_t*) override { return true; }
    bool RestoreDatabases(const wchar_t*) override { return true; }

    // Atomic because some tests run the control handler or ServiceMain's body on a thread of their
    // own while the counts belong to the test thread.
    std::atomic<int> starts{0}, stops{0};
    std::atomic<std::uint32_t> powerType{0};
    bool startResult = true;
    std::uint32_t failure = 0;
};

}  // namespace

TEST(ServiceControl, ControlTable) {
    RecordingService service;
    // The control state is one object for the process and holds a pointer to the service, so each
    // test that uses it puts its own local service in before doing anything else.
    auto& state = ServiceControlState::Instance();
    state.SetServiceForTest(&service);
    // Controls the service does not serve are answered with 120, while an interrogate succeeds
    // with 0. None of them may reach Stop, which is checked after the loop.
    struct {
        DWORD control;
        DWORD result;
    } others[] = {{SERVICE_CONTROL_PAUSE, 120}, {SERVICE_CONTROL_CONTINUE, 120}, {SERVICE_CONTROL_PARAMCHANGE, 120},
                  {SERVICE_CONTROL_SESSIONCHANGE, 120}, {200, 120}, {SERVICE_CONTROL_INTERROGATE, 0}};
    for (const auto& c : others) EXPECT_EQ(state.HandleControl(c.control, 0, nullptr), c.result) << c.control;
    EXPECT_EQ(service.stops, 0);

    // A power event is served once Start has run.
    SetEvent(state.StartedEvent());
    EXPECT_EQ(state.HandleControl(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr), 0u);
    EXPECT_EQ(service.powerType, static_cast<std::uint32_t>(PBT_APMSUSPEND));

    EXPECT_EQ(state.HandleControl(SERVICE_CONTROL_STOP, 0, nullptr), 0u);
    EXPECT_EQ(service.stops, 1);
    // The zero timeout makes this a mere look at the event: it has to be set by the time the stop
    // control returns.
    EXPECT_EQ(WaitForSingleObject(state.QuitEvent(), 0), WAIT_OBJECT_0) << "the stop reaches ServiceMain";
}

TEST(ServiceControl, ShutdownStopsLikeStop) {
    RecordingService service;
    ServiceControlState::Instance().SetServiceForTest(&service);
    EXPECT_EQ(ServiceControlState::Instance().HandleControl(SERVICE_CONTROL_SHUTDOWN, 0, nullptr), 0u);
    EXPECT_EQ(service.stops, 1);
}

TEST(ServiceControl, OobeModeNeverStarts) {
    RecordingService service;
    auto& state = ServiceControlState::Instance();
    state.SetServiceForTest(&service);
    // The setup check is replaced, so the result does not depend on the state of the machine that
    // runs the test.
    state.SetOobeCheckForTest([] { return true; });
    const ULONGLONG before = GetTickCount64();
    state.ServiceMainBody();  // returns at once: STOPPED without a Start
    // A body that went on to wait for a stop would never return here, as no stop is sent. The five
    // seconds leave room for a slow machine.
    EXPECT_LT(GetTickCount64() - before, 5000u);
    EXPECT_EQ(service.starts, 0);
    // The started event stays unset, so nothing that waits for it takes the refused start for a
    // finished one.
    EXPECT_NE(WaitForSingleObject(state.StartedEvent(), 0), WAIT_OBJECT_0);
    EXPECT_FALSE(state.StartService(&service)) << "runasuser does not start either";
}

TEST(ServiceControl, RunsUntilStoppedEvenWhenStopComesEarly) {
    RecordingService service;
    auto& state = ServiceControlState::Instance();
    state.SetServiceForTest(&service);
    state.SetOobeCheckForTest([] { return false; });
    // The stop arrives before ServiceMain waits: the hand-off must not be lost.
    std::thread stopper([&] { state.HandleControl(SERVICE_CONTROL_STOP, 0, nullptr); });
    // Joining before ServiceMain's thread is even created makes the order certain. The quit event
    // must still be set when the body comes to wait on it. Start runs once all the same, and the
    // body adds no second Stop.
    stopper.join();
    std::thread main([&] { state.ServiceMainBody(); });
    main.join();
    EXPECT_EQ(service.starts, 1);
    EXPECT_EQ(service.stops, 1);
}

TEST(ServiceControl, FailedStartEndsWithoutWaitingForAStop) {
    RecordingService service;
    // Start still returns true in this test, so it is the non-zero failure code that has to make
    // ServiceMain's body end.
    service.failure = 2;
    auto& state = ServiceControlState::Instance();
    state.SetServiceForTest(&service);
    state.SetOobeCheckForTest([] { return false; });
    std::thread main([&] { state.ServiceMainBody(); });
    main.join();  // would hang if ServiceMain waited for a stop after a failed start
    EXPECT_EQ(service.starts, 1);
    EXPECT_EQ(service.stops, 0);
}

namespace {
// The setup sources are plain function pointers and cannot carry state, so the cases pass their
// values through these globals.
int g_result = 0, g_complete = 0;
int __stdcall FakeOobeComplete(int* complete) {
    *complete = g_complete;
    return g_result;
}
// Null means the state cannot be read at all, which differs from a state that was read and is
// empty.
const wchar_t* g_imageState = nullptr;
bool FakeImageState(std::wstring& state) {
    if (!g_imageState) return false;
    state = g_imageState;
    return true;
}
}  // namespace

TEST(SetupState, OobeExportAndImageState) {
    TvSetupStateSource withExport{&FakeOobeComplete, &FakeImageState};
    // The machine counts as set up when the call succeeds and also reports completion. In the row
    // 0,1 the value says complete but the call failed, so it still counts as being in setup.
    struct {
        int result, complete;
        bool inSetup;
    } exportCases[] = {{1, 1, false}, {1, 0, true}, {0, 1, true}, {0, 0, true}};
    for (const auto& c : exportCases) {
        g_result = c.result;
        g_complete = c.complete;
        EXPECT_EQ(IsInOOBEOrFactoryMode(withExport), c.inSetup) << c.result << "," << c.complete;
    }
    // With no export to ask, the decision falls to the image state.
    TvSetupStateSource withoutExport{nullptr, &FakeImageState};
    // The complete state must match exactly, case included. An unreadable state counts as finished
    // setup, the opposite of a failed export call, while an empty or unknown one counts as still
    // in setup.
    struct {
        const wchar_t* state;
        bool inSetup;
    } imageCases[] = {{L"IMAGE_STATE_COMPLETE", false},
                      {L"image_state_complete", true},
                      {L"IMAGE_STATE_UNDEPLOYABLE", true},
                      {L"", true},
                      {nullptr, false}};
    for (const auto& c : imageCases) {
        g_imageState = c.state;
        EXPECT_EQ(IsInOOBEOrFactoryMode(withoutExport), c.inSetup);
    }
    // Called without a source, the function asks the real machine, so this line needs a host whose
    // setup is done.
    EXPECT_FALSE(IsInOOBEOrFactoryMode()) << "this machine has finished setup";
}
