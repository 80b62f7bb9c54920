// Path macros, the folder search, the library loader and the trusted load of the message-bus
// library.
#include "msgbus/wrappers/DllLoader.h"
#include "msgbus/wrappers/PathHelpers.h"
#include "msgbus/wrappers/PathSearch.h"
#include "msgbus/wrappers/TrustedLoad.h"

#include "MsgBusTestSupport.h"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <map>

using namespace Kelto;
using msgbustest::FixtureFolder;
using msgbustest::LogWatch;
using msgbustest::ProgramFolder;
using msgbustest::RegistryValueGuard;

namespace {

// Stands in for the real registry, so the install folder cases do not depend on what the machine
// has installed.
class FixedRegistry : public RegistryAPI {
public:
    std::map<std::wstring, std::wstring> values;  // value name -> text, under the PIVOTBAY key only
    ModuleStatus readString(const std::wstring& key, const std::wstring& name, std::wstring& value) override {
        const auto found = values.find(name);
        // A request under another key fails just like a missing value, so looking in the wrong
        // place shows up as a macro left unexpanded.
        if (key != kPivotbayKey || found == values.end()) return MODULE_STATUS_UNSUCCESSFUL;
        value = found->second;
        return MODULE_STATUS_SUCCESS;
    }
};

// The fields are public and read at each call, so a case can change them while a PathHelpers
// object already holds this one.
class FixedOS : public OSInfoAPI {
public:
    std::int32_t platform = 1;
    bool wow64 = false;
    std::int32_t platformCode() override { return platform; }
    bool isWow64() override { return wow64; }
};

// Clears the output pointer and fails, as the shell function does for a folder it cannot supply,
// which makes the fallback testable on any machine.
class FailingShell : public ShlObjAPI {
public:
    HRESULT getKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) override {
        *path = nullptr;
        return E_FAIL;
    }
};

// Takes the path by value because expand() edits its argument in place. It expects success even
// for texts with unknown macros: leaving a macro as it stands is not an error.
std::wstring Expand(PathHelpers& helpers, std::wstring path) {
    EXPECT_TRUE(helpers.expand(path));
    return path;
}

}  // namespace

// The expected names are fixed, so these checks hold only while the test program is called
// msgbus_tests.exe.
TEST(PathHelpers, HostPathMacros) {
    PathHelpers helpers;
    const std::wstring folder = ProgramFolder();
    EXPECT_EQ(Expand(helpers, L"$(App.Folder)"), folder);  // with its trailing backslash
    EXPECT_EQ(Expand(helpers, L"$(App.Name)"), L"msgbus_tests");
    EXPECT_EQ(Expand(helpers, L"$(App.Binary)"), L"msgbus_tests.exe");
    EXPECT_EQ(Expand(helpers, L"$(App.Path)"), folder + L"msgbus_tests.exe");
    // Both occurrences are replaced, and the text before, between and after them survives.
    EXPECT_EQ(Expand(helpers, L"x$(App.Name)-$(App.Name)y"), L"xmsgbus_tests-msgbus_testsy");
    // An unknown macro neither stops the expansion of a known one before it nor disturbs the text
    // behind it.
    EXPECT_EQ(Expand(helpers, L"$(App.Folder)sub\\$(No.Such)\\f"), folder + L"sub\\$(No.Such)\\f");
    EXPECT_EQ(Expand(helpers, L"plain\\path"), L"plain\\path");
    // An empty name and a name with a dollar sign inside are both left exactly as written.
    EXPECT_EQ(Expand(helpers, L"$()$(a$b)"), L"$()$(a$b)");
    EXPECT_EQ(Expand(helpers, L""), L"");
}

TEST(PathHelpers, PlatformAndModuleCoreFolder) {
    auto os = std::make_shared<FixedOS>();
    auto registry = std::make_shared<FixedRegistry>();
    PathHelpers helpers(std::make_shared<FailingShell>(), os, registry);
    // Code 2 has a text of its own for an unknown platform, while code 3 has none at all, so the
    // macro itself remains.
    const struct {
        std::int32_t code;
        const wchar_t* expanded;
    } platforms[] = {{0, L"win32"}, {1, L"x64"}, {2, L"PlatformUnknown"}, {3, L"$(OS.Platform)"}};
    for (const auto& p : platforms) {
        // The same helpers object is used throughout, so the platform has to be asked for at each
        // expansion and not remembered from the first.
        os->platform = p.code;
        EXPECT_EQ(Expand(helpers, L"$(OS.Platform)"), p.expanded) << p.code;
    }

    // Missing values leave the macro where it is.
    EXPECT_EQ(Expand(helpers, L"$(Pivotbay.InstallDir)"), L"$(Pivotbay.InstallDir)");
    // Both values are set before the first lookup, so the two results below show which name was
    // read: "Install Dir" normally, "Install Dir32" once the process counts as WOW64.
    registry->values[L"Install Dir"] = L"C:\\PB64";
    registry->values[L"Install Dir32"] = L"C:\\PB32";
    EXPECT_EQ(Expand(helpers, L"$(Pivotbay.InstallDir)"), L"C:\\PB64");
    os->wow64 = true;
    EXPECT_EQ(Expand(helpers, L"$(Pivotbay.InstallDir)"), L"C:\\PB32");

    // A known folder the shell cannot give stays as written.
    EXPECT_EQ(Expand(helpers, L"$(FOLDERID_ProgramData)\\x"), L"$(FOLDERID_ProgramData)\\x");
}

TEST(PathHelpers, KnownFoldersFromTheShell) {
    PathHelpers helpers;
    PWSTR expected = nullptr;
    // The shell allocates this string and the caller has to release it with CoTaskMemFree, which
    // is why it is freed only after the comparison.
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &expected), S_OK);
    EXPECT_EQ(Expand(helpers, L"$(FOLDERID_ProgramData)\\Torvan"), std::wstring(expected) + L"\\Torvan");
    CoTaskMemFree(expected);
}

TEST(PathSearch, FirstFolderHoldingTheFileWins) {
    PathSearch search;
    const std::wstring first = FixtureFolder(L"signed"), second = FixtureFolder(L"second");
    search.addSearchPath(L"C:\\no\\such\\folder");
    search.addSearchPaths({first + L"\\", second});
    // The folder that does not exist is counted too: adding a path does not check it, the search
    // simply passes over it.
    EXPECT_EQ(search.getSearchPaths().size(), 3u);
    std::wstring found;
    LogWatch log;
    ASSERT_TRUE(search.findFilePath(L"Postway.dll", found));
    EXPECT_EQ(found, first);  // one trailing backslash removed
    EXPECT_TRUE(log.Contains(L"File found at path " + first + L". Returning success."));

    // A failed search must leave the output alone, so the folder found before is still there.
    EXPECT_FALSE(search.findFilePath(L"Missing.dll", found));
    EXPECT_EQ(found, first);
    EXPECT_TRUE(search.checkIfExists(first + L"\\Postway.dll"));
    EXPECT_FALSE(search.checkIfExists(first));  // a folder is not a file
}

TEST(PathSearch, EmptyListFindsNothing) {
    PathSearch search;
    LogWatch log;
    // Starts with a recognizable text, to show that an empty search list does not clear the output
    // either.
    std::wstring found = L"unchanged";
    EXPECT_FALSE(search.findFilePath(L"Postway.dll", found));
    EXPECT_EQ(found, L"unchanged");
    EXPECT_TRUE(log.Contains(L"Entering findFilePath for file Postway.dll"));
    EXPECT_TRUE(log.Contains(L"File not found."));
}

TEST(TrustedLoad, SignedLoadsUnsignedIsRefused) {
    // These are Win32 error codes: 87 is ERROR_INVALID_PARAMETER, given for a null or empty path,
    // 5 is ERROR_ACCESS_DENIED, given for a refused file, and 0 means accepted.
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(nullptr), 87u);
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(L""), 87u);
    const std::wstring signedPath = FixtureFolder(L"signed") + L"\\Postway.dll";
    const std::wstring unsignedPath = FixtureFolder(L"unsigned") + L"\\Postway.dll";
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(signedPath.c_str()), 0u);
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(unsignedPath.c_str()), 5u);
    // Without the module-core trust loader installed it has no verdict of its own.
    EXPECT_EQ(ModuleTrust::ValidateThroughLoader(signedPath.c_str()), 5u);

    // Clears the last error first, so that the 5 read below must have been set by the refused
    // load.
    SetLastError(0);
    EXPECT_EQ(ModuleTrust::LoadLibraryIfTrusted(unsignedPath.c_str(), 0), nullptr);
    EXPECT_EQ(GetLastError(), 5u);
    // A refusal must not leave the file loaded in the process.
    EXPECT_EQ(GetModuleHandleW(unsignedPath.c_str()), nullptr);
    HMODULE module = ModuleTrust::LoadLibraryIfTrusted(signedPath.c_str(), 0);
    ASSERT_NE(module, nullptr);
    // Drops the reference again, because other cases check that this same path is no longer
    // loaded.
    FreeLibrary(module);
}

namespace {

// Counts the load requests and passes them on to the real implementation, so a case can tell a
// reused module from a newly loaded one while the loading itself stays real.
class CountingDllAPI : public DllAPI {
public:
    int loads = 0;
    bool loadLibrary(const wchar_t* path, HMODULE* module) override {
        ++loads;
        return DllAPI::loadLibrary(path, module);
    }
};

}  // namespace

TEST(DllLoader, HeldModuleIsReusedAndNewOnesAreTrustChecked) {
    auto api = std::make_shared<CountingDllAPI>();
    DllLoader loader(api);
    LogWatch log;
    // Without a place to put the handle the call is refused, whatever the path.
    EXPECT_FALSE(loader.loadDLL(L"C:\\x.dll", nullptr));
    EXPECT_TRUE(log.Contains(L"Invalid pHandle specified. Exiting."));

    // kernel32 is held by every process: no trusted load at all.
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    HMODULE kernel = nullptr;
    ASSERT_TRUE(loader.loadDLL((std::wstring(system) + L"\\kernel32.dll").c_str(), &kernel));
    EXPECT_EQ(kernel, GetModuleHandleW(L"kernel32.dll"));
    // The count stays at 0 because a module already in the process is handed out without a load
    // request.
    EXPECT_EQ(api->loads, 0);
    EXPECT_TRUE(loader.freeDLL(kernel));

    const std::wstring unsignedPath = FixtureFolder(L"unsigned") + L"\\Postway.dll";
    HMODULE module = nullptr;
    EXPECT_FALSE(loader.loadDLL(unsignedPath.c_str(), &module));
    // The refused file did reach the load step, so the refusal comes from the check made there and
    // not from an earlier exit.
    EXPECT_EQ(api->loads, 1);
    EXPECT_TRUE(log.Contains(L"LoadLibrary Failed. GLE: 5"));
    EXPECT_TRUE(log.Contains(L"Failed to load library. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650)."));

    const std::wstring signedPath = FixtureFolder(L"signed") + L"\\Postway.dll";
    ASSERT_TRUE(loader.loadDLL(signedPath.c_str(), &module));
    EXPECT_EQ(api->loads, 2);
    EXPECT_NE(loader.getProcAddress(module, "CreateObject"), nullptr);
    EXPECT_EQ(loader.getProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_TRUE(log.Contains(L"getProcAddress was unsuccessful in finding the handle's address"));
    HMODULE again = nullptr;
    ASSERT_TRUE(loader.loadDLL(signedPath.c_str(), &again));
    EXPECT_EQ(again, module);
    // The second request for the same path returns the held module, so the count stays at 2: one
    // refused load and one successful one.
    EXPECT_EQ(api->loads, 2);
    // Each successful loadDLL needs its own freeDLL, reused module or not. If the second request
    // had taken no reference, this first release would unload the library and the next one would
    // fail.
    EXPECT_TRUE(loader.freeDLL(again));
    EXPECT_TRUE(loader.freeDLL(module));
    EXPECT_EQ(GetModuleHandleW(signedPath.c_str()), nullptr);
}

TEST(TrustedLoad, TheModuleCoreTrustLoaderVouchesWhenInstalledAndSigned) {
    // Created before the first change, so the machine's own value comes back even if an assertion
    // ends the case early.
    RegistryValueGuard platform(L"SOFTWARE\\Torvan\\Platform", L"Install Dir");
    const std::wstring vouched = FixtureFolder(L"vouched") + L"\\Postway.dll";
    const std::wstring signedPath = FixtureFolder(L"signed") + L"\\Postway.dll";
    // Not installed: the file's own signature decides.
    platform.Remove();
    // This file does not pass on its own signature. That makes it the probe for the loader's
    // verdict: only the loader can turn the 5 into a 0.
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(vouched.c_str()), 5u);
    // An unsigned trust loader is never loaded.
    platform.SetString(FixtureFolder(L"platform-unsigned"));
    EXPECT_EQ(ModuleTrust::ValidateThroughLoader(vouched.c_str()), 5u);
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(vouched.c_str()), 5u);
    // The refused loader must not remain in the process, where a later check could find it by
    // name.
    EXPECT_EQ(GetModuleHandleW(L"zkrloader.dll"), nullptr);
    // A signed one is, on the next check, and its verdict counts; the signer check still backs it up.
    platform.SetString(FixtureFolder(L"platform"));
    // The earlier refusal is not remembered: the folder is read again, so the changed registry
    // value takes effect within the same process.
    EXPECT_EQ(ModuleTrust::ValidateThroughLoader(vouched.c_str()), 0u);
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(vouched.c_str()), 0u);
    // The loader does not vouch for this file, yet the combined check below accepts it by its own
    // signature. Either verdict is enough.
    EXPECT_EQ(ModuleTrust::ValidateThroughLoader(signedPath.c_str()), 5u);
    EXPECT_EQ(ModuleTrust::IsLibraryFileTrusted(signedPath.c_str()), 0u);
    HMODULE module = ModuleTrust::LoadLibraryIfTrusted(vouched.c_str(), 0);
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
}
