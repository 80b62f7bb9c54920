// The built Logvane.dll loaded by full path: its exports, what they answer against Wine's stubbed
// trace sessions, and the service's own loader starting and stopping it.
#include "LogControllerTestSupport.h"

#include "etwlogging/AutoLogController.h"
#include "etwlogging/LogControllerExports.h"

#include "Logging/UniqueHandle.h"

#include <gtest/gtest.h>

using namespace logctltest;

namespace {

std::wstring LibraryPath() { return ExeFolder() + L"logcontroller\\Logvane.dll"; }

class LogvaneExports : public ::testing::Test {
protected:
    void SetUp() override {
        m_library.Reset(LoadLibraryExW(LibraryPath().c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                                           LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
        ASSERT_TRUE(m_library) << "error " << GetLastError();
        start = reinterpret_cast<ETWLogging::LogControllerStartFn>(GetProcAddress(m_library.Get(), "Start"));
        stop = reinterpret_cast<ETWLogging::LogControllerStopFn>(GetProcAddress(m_library.Get(), "Stop"));
        restart = reinterpret_cast<ETWLogging::LogControllerRestartSessionFn>(
            GetProcAddress(m_library.Get(), "RestartSession"));
        flush =
            reinterpret_cast<ETWLogging::LogControllerFlushBuffersFn>(GetProcAddress(m_library.Get(), "FlushBuffers"));
        ASSERT_TRUE(start && stop && restart && flush);
    }

    Ostrel::UniqueLibrary m_library;
    ETWLogging::LogControllerStartFn start = nullptr;
    ETWLogging::LogControllerStopFn stop = nullptr;
    ETWLogging::LogControllerRestartSessionFn restart = nullptr;
    ETWLogging::LogControllerFlushBuffersFn flush = nullptr;
};

}  // namespace

TEST_F(LogvaneExports, TheLibraryPassesTheLoadersSignerCheck) {
    EXPECT_TRUE(ETWLogging::AutoLogController::IsSignedByTrustedSigner(LibraryPath()));
    EXPECT_EQ(GetProcAddress(m_library.Get(), "DllMain"), nullptr) << "nothing but the four exports";
}

TEST_F(LogvaneExports, AnApplicationWithoutSettingsGetsNoController) {
    EXPECT_EQ(start(L"QELLogCtlNoSuchApplication"), 1627u);
    EXPECT_EQ(flush(L"QELLogCtlNoSuchApplication"), 1627u);
    EXPECT_EQ(restart(L"QELLogCtlNoSuchApplication"), 1627u);
    EXPECT_EQ(stop(FALSE, L"QELLogCtlNoSuchApplication"), 1627u);
}

// Wine's trace sessions start and enable with 0 but never report a running session back, so
// every call that first looks the session up finds none.
TEST_F(LogvaneExports, WhatWinesTraceSessionsAnswer) {
    TestApp app;
    EXPECT_EQ(start(app.Name().c_str()), 0u) << "StartTraceW and EnableTrace answer 0";
    EXPECT_EQ(start(nullptr), 1307u) << "the same controller, already the owner; the id is ignored";
    EXPECT_EQ(flush(nullptr), 2u);
    DWORD upgraded = 0;
    EXPECT_TRUE(app.ReadAppDword(L"Auto Upgraded", upgraded));
    EXPECT_EQ(upgraded, 1u);
    EXPECT_EQ(stop(FALSE, nullptr), 0u) << "the session keeps running, the controller goes";

    // A new controller: restart and stop look the session up first.
    EXPECT_EQ(restart(app.Name().c_str()), 2u);
    EXPECT_EQ(stop(TRUE, app.Name().c_str()), 2u);
    EXPECT_EQ(start(app.Name().c_str()), 0u) << "the restart's controller was destroyed, the mutex is free";
    EXPECT_EQ(stop(FALSE, nullptr), 0u);
}

TEST_F(LogvaneExports, TheShutdownSwitchRefusesStart) {
    TestApp app;
    app.SetControllerDword(L"Shutdown Controller", 1);
    EXPECT_EQ(start(app.Name().c_str()), 5023u);
    EXPECT_EQ(stop(FALSE, nullptr), 0u);
}

// The service's loader finds the library where the application's settings say, checks its
// signer, starts logging and stops the controller when it goes.
TEST(LogvaneThroughTheServiceLoader, StartsAndStops) {
    TestApp app;
    app.SetControllerString(L"Controller Path", LibraryPath());
    {
        ETWLogging::AutoLogController controller(app.Name().c_str());
        EXPECT_EQ(controller.LibraryPath(), LibraryPath());
        EXPECT_EQ(controller.Result(), 0u);
    }
    // The controller was stopped, so a second loader can own the session again.
    ETWLogging::AutoLogController again(app.Name().c_str());
    EXPECT_EQ(again.Result(), 0u);
}
