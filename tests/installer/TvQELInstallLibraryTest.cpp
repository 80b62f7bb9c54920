// Covers the exports of TvQELInstall.dll (its 64-bit twin: the Wine here runs no 32-bit code)
// against the earlier service's own name: false without it, and a running stand-in registered
// under that name ends stopped and disabled.
#include "InstallerTestSupport.h"

#include "installer/TvOldServiceStopper.h"

#include <gtest/gtest.h>

using installertest::BinFolder;
using installertest::TestService;
using Torvan::TVQEL::Installer::kOldServiceName;

namespace {

using StepFn = bool (*)();

class InstallLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_library = LoadLibraryExW((BinFolder() / L"TvQELInstall.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, m_library) << GetLastError();
        m_pre = Export("PreUninstallOldversion");
        m_post = Export("PostUninstallOldversion");
        ASSERT_NE(nullptr, m_pre);
        ASSERT_NE(nullptr, m_post);
    }
    void TearDown() override
    {
        if (m_library)
            FreeLibrary(m_library);
    }
    StepFn Export(const char* name)
    {
        return reinterpret_cast<StepFn>(reinterpret_cast<void*>(GetProcAddress(m_library, name)));
    }
    // The real service belongs to an installed product (`./qel run` leaves one): never touched.
    static bool RealServiceInstalled() { return installertest::ServiceExists(kOldServiceName); }

    HMODULE m_library = nullptr;
    StepFn m_pre = nullptr;
    StepFn m_post = nullptr;
};

TEST_F(InstallLibrary, PostUninstallIsAlwaysTrue)
{
    EXPECT_TRUE(m_post());
    if (!RealServiceInstalled()) {
        EXPECT_FALSE(m_pre());
    }
    EXPECT_TRUE(m_post());
}

TEST_F(InstallLibrary, PreUninstallWithoutTheEarlierServiceIsFalse)
{
    if (RealServiceInstalled())
        GTEST_SKIP() << "a tvqelsvc service is installed in this prefix";
    EXPECT_FALSE(m_pre());
}

TEST_F(InstallLibrary, PreUninstallStopsAndDisablesTheEarlierService)
{
    if (RealServiceInstalled())
        GTEST_SKIP() << "a tvqelsvc service is installed in this prefix";
    TestService service(kOldServiceName, 1500, 0, TestService::OnStop::Stops);
    ASSERT_TRUE(service.Created()) << service.CreateError();
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(m_pre());
    const installertest::ServiceState after = service.State();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), after.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), after.startType);
    // A second run (the installer retried) finds it stopped: still true.
    EXPECT_TRUE(m_pre());
}

}  // namespace
