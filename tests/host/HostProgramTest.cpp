// The host program's exit codes for the ways its start-up can fail, and the service library's
// exports as a trusted host process sees them.
#include "HostSupport.h"

#include "core/ITvQELService.h"

#include <gtest/gtest.h>

using namespace hosttest;
namespace fs = std::filesystem;

TEST(HostProgram, CannotStartWithoutItsLibrary) {
    ProductValue installDir(L"InstallDir");
    installDir.Delete();
    EXPECT_EQ(RunProgram(HostPath(), L"updateappstate app"), -1) << "no install folder";

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder.
    const fs::path empty = fs::path(temp) / (L"qel-host-empty-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(empty);
    installDir.SetString(empty.wstring());
    EXPECT_EQ(RunProgram(HostPath(), L"updateappstate app"), -1) << "no library in the install folder";
    // An environment reference is not expanded: the literal folder does not exist.
    installDir.SetString(L"%SystemRoot%", REG_EXPAND_SZ);
    EXPECT_EQ(RunProgram(HostPath(), L"updateappstate app"), -1);
    // The count of 8 stops inside the text, ahead of its terminator, so a reader that trusted the
    // stored data to end in a null would run past it.
    installDir.Set(REG_SZ, L"C:\\no-terminator", 8);
    EXPECT_EQ(RunProgram(HostPath(), L"updateappstate app"), -1) << "data without a terminator";
    fs::remove_all(empty);
}

TEST(HostProgram, RunsVerbsWithAndWithoutTrailingBackslash) {
    ProductValue installDir(L"InstallDir");
    for (const std::wstring& folder : {BinFolder().wstring(), BinFolder().wstring() + L"\\"}) {
        installDir.SetString(folder);
        EXPECT_EQ(RunProgram(HostPath(), L"no-such-verb"), -1) << "an unknown verb";
        EXPECT_EQ(RunProgram(HostPath(), L"updateappstate"), -1) << "missing argument";
        // The telling case of the three: a failed start also gives -1, so only this 1 shows that
        // the library was found and the verb ran, for both spellings of the folder.
        EXPECT_EQ(RunProgram(HostPath(), L"callback {00000000-0000-0000-0000-000000000000} 0"), 1) << "bad size";
    }
}

TEST(ServiceLibrary, OneServiceObjectUntilShutDown) {
    const fs::path library = BinFolder() / L"TvQELService.dll";
    // These flags search the library's own folder for its dependencies and require a full path.
    HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(module, nullptr);
    using GetFn = Torvan::TVQEL::ITvQELService* (*)();
    using ShutFn = void (*)();
    auto get = reinterpret_cast<GetFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetServiceObj")));
    auto shut = reinterpret_cast<ShutFn>(reinterpret_cast<void*>(GetProcAddress(module, "ShutDown")));
    ASSERT_TRUE(get && shut);
    shut();  // without an object: harmless
    Torvan::TVQEL::ITvQELService* first = get();
    ASSERT_NE(first, nullptr) << "this test program is signed by the trusted signer";
    // A second request returns the same object and not a new one.
    EXPECT_EQ(get(), first);
    EXPECT_FALSE(first->Reserved());
    shut();
    // After a shutdown the next request has to produce an object again. Its address is not
    // compared with the first, since freed memory may be reused and give the same one.
    EXPECT_NE(get(), nullptr);
    // Shuts the second object down while the library is still loaded, because its code is unmapped
    // by FreeLibrary.
    shut();
    FreeLibrary(module);
}
