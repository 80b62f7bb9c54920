// The application callback road through the real host program: the service library's CallMethod
// starts TvQELServiceHost.exe with the "callback" verb, which loads the library by full path and
// calls the signed callback library's export.
#include "HostSupport.h"

#include "callback/CallbackResult.h"
#include "callback/TvEventDelegator.h"
#include "service/src/callback/CallbackTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

TEST(RealHostCallback, ExportIsCalledThroughTheHostProgram) {
    hosttest::ProductValue installDir(L"InstallDir");
    installDir.SetString(hosttest::BinFolder().wstring());
    callbacktest::CallbackEnvironment environment;
    environment.Config().m_installFolder = hosttest::BinFolder().wstring() + L"\\";
    EXPECT_EQ(CTvEventDelegator::CallMethod(callbacktest::Library(L"trusted.dll"), L"QELDeviceIdChanged", 1,
                                            L"new-device-id"),
              kCallbackSucceeded);
    const auto calls = environment.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(L"new-device-id"), std::wstring::npos) << calls[0];
    EXPECT_EQ(CTvEventDelegator::CallMethod(callbacktest::Library(L"unsigned.dll"), L"QELDeviceIdChanged", 1, L"x"),
              kCallbackUnsignedLib);
}
