// The log-controller loader: where it looks for the library, the signer check that decides, the
// exports it binds and the calls it makes. The loader runs in a probe process copied to a folder
// of its own, because the folder of the running program is its first candidate.
#include "etwlogging/AutoLogController.h"

#include "ControllerTestSupport.h"
#include "etwlogging/LogControllerHelper.h"

#include "base/QELConstants.h"
#include "Logging/RegKey.h"
#include "Logging/SystemApiAdapters.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

using namespace ETWLogging;
using namespace etwtest;

namespace {

// Places differently signed copies of the library in the folders the loader may search, then runs
// the loader in the probe process against a redirected machine key. The outcome holds the result
// code, the path of the library that was chosen and the calls that library received. Comparing all
// three shows which candidate won and whether a refused one was ever called into. Settings and
// shared folder values have to be written before Run, since the probe reads them from the
// redirected key.
class ControllerTest : public ::testing::Test {
protected:
    // The tests write below HKEY_LOCAL_MACHINE. If the redirection is not active, this failure
    // keeps the test body from running, so the real key is not touched.
    void SetUp() override { ASSERT_TRUE(m_machine.active()); }

    ProbeOutcome Run() { return m_probe.Run(m_machine.path(), L"controller " + m_app); }
    std::wstring Fixture(const wchar_t* name) const { return FixturesFolder() + name; }
    // The complete trace of a successful run: Start and Stop both get the application name and lie
    // between one DllAddRef and one DllRelease.
    std::wstring Calls() const {
        return L"DllAddRef;Start(" + m_app + L");Stop(0," + m_app + L");DllRelease;";
    }
    void SetSharedHost(const std::wstring& folder) {
        Ostrel::CRegKey rvd;
        ASSERT_EQ(rvd.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\RVD"), ERROR_SUCCESS);
        ASSERT_EQ(rvd.SetStringValue(L"CommonFiles Dir64", folder.c_str()), ERROR_SUCCESS);
    }

    RedirectedMachineKey m_machine;
    ProbeFolder m_probe;
    std::wstring m_app = L"QELTest" + UniqueName();
};

}  // namespace

TEST_F(ControllerTest, SignedLibraryNextToTheProgramComesFirst) {
    // Both copies are trusted and differ only in their folder, so the reported path shows the
    // search order and not the signer check.
    const std::wstring own = m_probe.Put(Fixture(L"trusted.dll"), L"Logvane.dll");
    const std::wstring elsewhere = m_probe.Put(Fixture(L"trusted.dll"), L"elsewhere\\Logvane.dll");
    WriteAppSettings(m_app, elsewhere);
    const ProbeOutcome outcome = Run();
    EXPECT_EQ(outcome.first, L"0");
    EXPECT_EQ(outcome.second, own);
    EXPECT_EQ(outcome.calls, Calls());
}

TEST_F(ControllerTest, ConfiguredPathIsTheOnlyOtherCandidate) {
    const std::wstring configured = m_probe.Put(Fixture(L"trusted.dll"), L"configured\\Logvane.dll");
    m_probe.Put(Fixture(L"unsigned.dll"), L"Logvane.dll");  // next to the program, but unsigned
    WriteAppSettings(m_app, configured);
    // Has to exist while the probe runs. A value other than 0 shows that the result is passed on
    // from Start and is not a fixed success code.
    StartResult result(288);
    const ProbeOutcome outcome = Run();
    EXPECT_EQ(outcome.first, L"288");  // Start's answer is the result
    EXPECT_EQ(outcome.second, configured);
    EXPECT_EQ(outcome.calls, Calls());
}

TEST_F(ControllerTest, RefusedConfiguredPathEndsTheSearch) {
    // A trusted library in the shared service-host folder is not tried once settings exist.
    SetSharedHost(m_probe.path() + L"\\shared");
    m_probe.Put(Fixture(L"trusted.dll"), L"shared\\TvSvcHost\\Logvane.dll");
    for (const wchar_t* configured : {L"unsigned.dll", L"untrusted-root.dll", L"expired.dll", L"wrong-name.dll",
                                      L"tampered.dll", L"missing.dll"}) {
        // Each case gets its own key and program folder, so no library or setting is left from the
        // case before. The shared folder value is written again under the new key and still points
        // to the trusted copy in the fixture's folder.
        RedirectedMachineKey machine;
        ProbeFolder probe;
        // Every fixture is copied under the name Logvane.dll, so the file name cannot be why one
        // is refused. The missing one is not copied at all, and its path leads to a folder that
        // was never made.
        const std::wstring path = std::wstring(configured) == L"missing.dll"
                                      ? probe.path() + L"\\none\\Logvane.dll"
                                      : probe.Put(Fixture(configured), L"c\\Logvane.dll");
        WriteAppSettings(m_app, path);
        Ostrel::CRegKey rvd;
        rvd.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\RVD");
        rvd.SetStringValue(L"CommonFiles Dir64", (m_probe.path() + L"\\shared").c_str());
        const ProbeOutcome outcome = probe.Run(machine.path(), L"controller " + m_app);
        EXPECT_EQ(outcome.first, L"5") << Narrow(configured);
        EXPECT_EQ(outcome.second, L"") << Narrow(configured);
        EXPECT_EQ(outcome.calls, L"") << Narrow(configured);
    }
}

// No application settings are written, and that is what opens the way to the shared folder. The
// expired copy next to the program is passed over first.
TEST_F(ControllerTest, SharedHostFolderWithoutSettings) {
    SetSharedHost(m_probe.path() + L"\\common");  // no trailing backslash: one is added
    const std::wstring shared = m_probe.Put(Fixture(L"trusted.dll"), L"common\\TvSvcHost\\Logvane.dll");
    m_probe.Put(Fixture(L"expired.dll"), L"Logvane.dll");
    const ProbeOutcome outcome = Run();
    EXPECT_EQ(outcome.first, L"0");
    EXPECT_EQ(outcome.second, shared);
    EXPECT_EQ(outcome.calls, Calls());
}

TEST_F(ControllerTest, NothingAcceptableGivesFive) {
    m_probe.Put(Fixture(L"untrusted-root.dll"), L"Logvane.dll");
    // The shared folder is configured but holds no library, so the search runs out of candidates
    // after the refused copy next to the program.
    SetSharedHost(m_probe.path() + L"\\empty\\");
    const ProbeOutcome outcome = Run();
    EXPECT_EQ(outcome.first, L"5");
    EXPECT_EQ(outcome.calls, L"");
}

// The library loads, but binding its exports stops at the missing one. The order of binding
// decides what can still be called: the final Stop runs although Start never did, and DllRelease
// still balances DllAddRef.
TEST_F(ControllerTest, MissingExportLeavesStartUncalled) {
    m_probe.Put(ExeFolder() + L"LogvaneNoFlush.dll", L"Logvane.dll");
    const ProbeOutcome outcome = Run();
    EXPECT_EQ(outcome.first, L"127");
    // "Stop" was bound before "FlushBuffers" was missed, so it is still called.
    EXPECT_EQ(outcome.calls, L"DllAddRef;Stop(0," + m_app + L");DllRelease;");
}

TEST_F(ControllerTest, SharedHostPathForms) {
    LogControllerHelper helper(std::make_unique<Ostrel::ShlObjAPI>(), std::make_unique<Ostrel::CRegKey>(),
                               std::make_unique<internal::ETWAppProperties>());
    std::wstring path;
    // Without the value: the common program files folder.
    ASSERT_TRUE(helper.GetSharedHostPath(path));
    PWSTR common = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common)));
    EXPECT_EQ(path, std::wstring(common) + L"\\Torvan\\Platform\\TvSvcHost\\Logvane.dll");
    // The buffer comes from SHGetKnownFolderPath, and its caller has to free it with
    // CoTaskMemFree.
    CoTaskMemFree(common);
    for (const wchar_t* folder : {L"D:\\Shared", L"D:\\Shared\\"}) {
        SetSharedHost(folder);
        // A new helper with a new registry key object is built for each value, so nothing opened
        // for the previous value can affect the result.
        LogControllerHelper again(std::make_unique<Ostrel::ShlObjAPI>(), std::make_unique<Ostrel::CRegKey>(),
                                  std::make_unique<internal::ETWAppProperties>());
        ASSERT_TRUE(again.GetSharedHostPath(path));
        // Both spellings give the same path, so a backslash is added only where one is missing.
        EXPECT_EQ(path, L"D:\\Shared\\TvSvcHost\\Logvane.dll");
    }
}

TEST(LogControllerTrust, PublishersAreTheProductSetting) {
    const auto product = Torvan::TVQEL::Constants::LogControllerPublishers();
    const auto accepted = LogControllerHelper::TrustedPublishers();
    ASSERT_EQ(product.size(), accepted.size());
    // The order counts as well as the contents. The sizes are asserted beforehand, so the index
    // stays within both lists.
    for (std::size_t i = 0; i < product.size(); ++i) EXPECT_EQ(product[i], accepted[i]);
    EXPECT_TRUE(AutoLogController::IsSignedByTrustedSigner(FixturesFolder() + L"trusted.dll"));
    EXPECT_FALSE(AutoLogController::IsSignedByTrustedSigner(FixturesFolder() + L"untrusted-root.dll"));
    // An empty path is answered with false, like a file whose signer is refused.
    EXPECT_FALSE(AutoLogController::IsSignedByTrustedSigner(L""));
}
