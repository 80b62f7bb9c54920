// tvnzkra.dll as a host sees it: loaded by full path, its exports found by name and called in a
// host's order, and the CRYPT32 hooks gone when a host unloads it without cleaning up.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/validation/RequestRecord.h"
#include "tests/validation/ValidationTestSupport.h"
#include "validation/platform/CryptHooks.h"

namespace {

using InitFn = BOOL(WINAPI*)(HANDLE, HANDLE);
using CleanupFn = void(WINAPI*)();
using StoresFn = BOOL(WINAPI*)();
using ModuleFn = BOOL(WINAPI*)(const wchar_t*);
using OneFileFn = BOOL(WINAPI*)(const void*, uint32_t*, uint32_t*, void**, uint32_t);
using ChainsFn = BOOL(WINAPI*)(const void*, void**);
using ProcessFn = BOOL(WINAPI*)(DWORD);
using ModulesFn = BOOL(WINAPI*)(DWORD, uint32_t*, uint32_t*, void**, uint32_t);
using FreeFn = void(WINAPI*)(void*);

std::wstring LibraryPath()
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return (std::filesystem::path(module).parent_path() / L"validation" / L"tvnzkra.dll").wstring();
}

class Library {
public:
    Library() : module_(LoadLibraryExW(LibraryPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE Module() const { return module_; }
    template <typename Fn>
    Fn Get(const char* name) const
    {
        return reinterpret_cast<Fn>(GetProcAddress(module_, name));
    }
    void Unload()
    {
        if (module_)
            FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_;
};

TEST(TvnzkraDll, ExportsByName)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr) << GetLastError();
    for (const char* name : {"InitializeMemoryStores", "ValidateModule_UserApp", "ValidateProcess_UserApp",
                             "ValidateOneFile", "ValidateAndGetCertChains", "ValidateProcessModules",
                             "FreeValidationResults", "VldTrustExports_Init", "VldTrustExports_Cleanup",
                             "NotComDllGetInterface", "NotComDllUnload"})
        EXPECT_NE(GetProcAddress(library.Module(), name), nullptr) << name;
}

TEST(TvnzkraDll, HostOrder)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    auto init = library.Get<InitFn>("VldTrustExports_Init");
    auto cleanup = library.Get<CleanupFn>("VldTrustExports_Cleanup");
    auto stores = library.Get<StoresFn>("InitializeMemoryStores");
    auto oneFile = library.Get<OneFileFn>("ValidateOneFile");
    auto chains = library.Get<ChainsFn>("ValidateAndGetCertChains");
    auto module = library.Get<ModuleFn>("ValidateModule_UserApp");
    auto process = library.Get<ProcessFn>("ValidateProcess_UserApp");
    auto modules = library.Get<ModulesFn>("ValidateProcessModules");
    auto release = library.Get<FreeFn>("FreeValidationResults");
    const std::wstring signedFile = validation::testing::FixturePath(L"sha256.dll");
    const std::wstring unsignedFile = validation::testing::FixturePath(L"unsigned.dll");
    auto request = validation::testing::RequestRecord(signedFile);

    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(init(nullptr, ready));
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0) << "signalled once the catalog cache is loaded";
    EXPECT_FALSE(init(nullptr, nullptr)) << "initialised already";
    EXPECT_TRUE(stores()) << "the stores exist";

    uint32_t privileges = 0;
    uint32_t status = 0;
    void* record = nullptr;
    EXPECT_TRUE(oneFile(request.data(), &privileges, &status, &record, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_NE(status & 0x2, 0u);
    release(record);

    auto unsignedRequest = validation::testing::RequestRecord(unsignedFile);
    record = reinterpret_cast<void*>(1);
    EXPECT_FALSE(chains(unsignedRequest.data(), &record));
    EXPECT_EQ(record, nullptr);

    status = 0x2;
    record = nullptr;
    modules(GetCurrentProcessId(), &privileges, &status, &record, 0);
    release(record);
    cleanup();
    CloseHandle(ready);

    record = nullptr;
    EXPECT_FALSE(oneFile(request.data(), &privileges, &status, &record, 0)) << "no engine after cleanup";
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(module(signedFile.c_str())) << "initialises around its own call";
    EXPECT_FALSE(module(unsignedFile.c_str()));
    EXPECT_FALSE(process(GetCurrentProcessId())) << "Wine's own modules are unsigned";
    EXPECT_TRUE(init(nullptr, nullptr)) << "the calls cleaned up after themselves";
    cleanup();
    release(nullptr);
}

// A signed file whose certificate entry is not PKCS #7 signed data, or of a revision no one
// knows, is unsigned to every export, and never reaches the trust provider (which falls over
// such an entry and would take the host down).
TEST(TvnzkraDll, ACertificateEntryOtherThanSignedDataIsUnsigned)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    auto init = library.Get<InitFn>("VldTrustExports_Init");
    auto cleanup = library.Get<CleanupFn>("VldTrustExports_Cleanup");
    auto oneFile = library.Get<OneFileFn>("ValidateOneFile");
    auto module = library.Get<ModuleFn>("ValidateModule_UserApp");
    auto release = library.Get<FreeFn>("FreeValidationResults");
    using validation::testing::Bytes;
    const Bytes image = validation::testing::ReadWholeFile(validation::testing::FixturePath(L"sha256.dll"));
    const uint32_t table = validation::testing::Load32(image, validation::testing::CertificateEntryOffset(image));
    ASSERT_NE(table, 0u);
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"qc", 0, name), 0u);
    const std::wstring path = name;
    struct Case {
        const char* label;
        uint16_t revision;
        uint16_t type;
    };
    const Case cases[] = {
        {"an X.509 entry", 0x0200, 1},
        {"a reserved entry", 0x0200, 3},
        {"an unknown revision", 0x0300, 2},
    };
    ASSERT_TRUE(init(nullptr, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes changed = image;
        changed[table + 4] = static_cast<uint8_t>(c.revision);
        changed[table + 5] = static_cast<uint8_t>(c.revision >> 8);
        changed[table + 6] = static_cast<uint8_t>(c.type);
        changed[table + 7] = static_cast<uint8_t>(c.type >> 8);
        validation::testing::WriteWholeFile(path, changed);
        auto request = validation::testing::RequestRecord(path);
        uint32_t privileges = 0xAA;
        uint32_t status = 0;
        void* record = nullptr;
        EXPECT_FALSE(oneFile(request.data(), &privileges, &status, &record, 0));
        EXPECT_EQ(privileges, 0u);
        EXPECT_EQ(status & 0x3, 0x1u) << "not trusted";
        release(record);
        EXPECT_FALSE(module(path.c_str()));
    }
    cleanup();
    DeleteFileW(path.c_str());
}

// Whether CRYPT32's import entry of `function` holds the real function (swapping it for itself
// changes nothing).
bool ImportHoldsTheRealEntry(HMODULE crypt32, FARPROC function)
{
    void* real = reinterpret_cast<void*>(function);
    return validation::PatchImport(crypt32, real, real) != nullptr;
}

TEST(TvnzkraDll, HooksGoWhenUnloadedWithoutCleanup)
{
    HMODULE crypt32 = LoadLibraryW(L"crypt32.dll");
    ASSERT_NE(crypt32, nullptr);
    FARPROC loadLibrary = GetProcAddress(GetModuleHandleW(L"kernel32"), "LoadLibraryA");
    FARPROC regQuery = GetProcAddress(GetModuleHandleW(L"advapi32"), "RegQueryValueExW");
    const bool importsLoad = ImportHoldsTheRealEntry(crypt32, loadLibrary);
    const bool importsQuery = ImportHoldsTheRealEntry(crypt32, regQuery);
    if (!importsLoad && !importsQuery)
        GTEST_SKIP() << "this CRYPT32 imports neither hooked function";

    Library library;
    ASSERT_NE(library.Module(), nullptr);
    ASSERT_TRUE(library.Get<InitFn>("VldTrustExports_Init")(nullptr, nullptr));
    if (importsLoad) {
        EXPECT_FALSE(ImportHoldsTheRealEntry(crypt32, loadLibrary)) << "hooked while initialised";
    }
    if (importsQuery) {
        EXPECT_FALSE(ImportHoldsTheRealEntry(crypt32, regQuery)) << "hooked while initialised";
    }

    const std::wstring path = LibraryPath();
    library.Unload();
    ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the library is gone";
    EXPECT_EQ(ImportHoldsTheRealEntry(crypt32, loadLibrary), importsLoad);
    EXPECT_EQ(ImportHoldsTheRealEntry(crypt32, regQuery), importsQuery);
    FreeLibrary(crypt32);
}

}  // namespace
