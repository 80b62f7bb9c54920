// tvnzkra.dll as a host sees it: loaded by full path, its exports found by name and called in a
// host's order, the CRYPT32 hooks gone when a host unloads it without cleaning up, and threads
// that mix Init, every request and Cleanup at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <functional>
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

// Builds the path from the test program's own folder, so the working directory does not matter: a
// program in C:\out loads C:\out\validation\tvnzkra.dll.
std::wstring LibraryPath()
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return (std::filesystem::path(module).parent_path() / L"validation" / L"tvnzkra.dll").wstring();
}

// Owns one reference on the library. Copying is disabled because two owners would free the same
// reference twice.
class Library {
public:
    // With a full path, this flag makes Windows look for the library's dependencies in the
    // library's folder rather than the test program's.
    Library() : module_(LoadLibraryExW(LibraryPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE Module() const { return module_; }
    template <typename Fn>
    Fn Get(const char* name) const
    {
        // Nothing checks that Fn matches the export, so the aliases above must follow the
        // library's signatures. An absent export gives a null pointer.
        return reinterpret_cast<Fn>(GetProcAddress(module_, name));
    }
    void Unload()
    {
        if (module_)
            FreeLibrary(module_);
        // Clearing the handle lets a test unload early and the destructor run afterwards without a
        // second FreeLibrary.
        module_ = nullptr;
    }

private:
    HMODULE module_;
};

// The exports a host calls, bound by name.
struct Exports {
    // The order of these members matters: BindExports fills them by position, and the structured
    // bindings in the tests take them apart by position.
    InitFn init;
    CleanupFn cleanup;
    StoresFn stores;
    OneFileFn oneFile;
    ChainsFn chains;
    ModuleFn module;
    ProcessFn process;
    ModulesFn modules;
    FreeFn release;
};

// The pointers lead into the library's code, so they may be called only while the Library passed
// in is still loaded.
Exports BindExports(const Library& library)
{
    return {library.Get<InitFn>("VldTrustExports_Init"),        library.Get<CleanupFn>("VldTrustExports_Cleanup"),
            library.Get<StoresFn>("InitializeMemoryStores"),    library.Get<OneFileFn>("ValidateOneFile"),
            library.Get<ChainsFn>("ValidateAndGetCertChains"),  library.Get<ModuleFn>("ValidateModule_UserApp"),
            library.Get<ProcessFn>("ValidateProcess_UserApp"),  library.Get<ModulesFn>("ValidateProcessModules"),
            library.Get<FreeFn>("FreeValidationResults")};
}

TEST(TvnzkraDll, ExportsByName)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr) << GetLastError();
    // Hosts look these names up at run time and the lookup is case-sensitive, so a renamed export
    // would not show up when building.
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
    const auto [init, cleanup, stores, oneFile, chains, module, process, modules, release] = BindExports(library);
    const std::wstring signedFile = validation::testing::FixturePath(L"sha256.dll");
    const std::wstring unsignedFile = validation::testing::FixturePath(L"unsigned.dll");
    auto request = validation::testing::RequestRecord(signedFile);

    // The event is manual-reset and starts unset, so the wait below can succeed only if Init
    // signalled it.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(init(nullptr, ready));
    // A zero timeout only polls: the signal must have been given before Init returned, not some
    // time later.
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0) << "signalled once the catalog cache is loaded";
    EXPECT_FALSE(init(nullptr, nullptr)) << "initialised already";
    EXPECT_TRUE(stores()) << "the stores exist";

    uint32_t privileges = 0;
    uint32_t status = 0;
    void* record = nullptr;
    EXPECT_TRUE(oneFile(request.data(), &privileges, &status, &record, 0));
    ASSERT_NE(record, nullptr);
    // Bit 0x2 is the verified bit, the counterpart of the not-trusted bit 0x1.
    EXPECT_NE(status & 0x2, 0u);
    // The caller owns the record it was handed and gives it back through the library's own export,
    // which knows how it was allocated.
    release(record);

    auto unsignedRequest = validation::testing::RequestRecord(unsignedFile);
    // Starting from a non-null value shows that the failing call clears the out pointer itself, so
    // a host cannot release a stale one.
    record = reinterpret_cast<void*>(1);
    EXPECT_FALSE(chains(unsignedRequest.data(), &record));
    EXPECT_EQ(record, nullptr);

    status = 0x2;
    record = nullptr;
    // The verdict is not checked, since it depends on what is loaded in this process. What counts
    // is that the call returns and its record can be released.
    modules(GetCurrentProcessId(), &privileges, &status, &record, 0);
    release(record);
    cleanup();
    CloseHandle(ready);

    record = nullptr;
    // The same request succeeded before cleanup, so the changed answer comes from the missing
    // engine and not from the file.
    EXPECT_FALSE(oneFile(request.data(), &privileges, &status, &record, 0)) << "no engine after cleanup";
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(module(signedFile.c_str())) << "initialises around its own call";
    EXPECT_FALSE(module(unsignedFile.c_str()));
    EXPECT_FALSE(process(GetCurrentProcessId())) << "Wine's own modules are unsigned";
    // Init refuses while an engine exists, as shown above, so its success here proves that the
    // module and process calls left none behind.
    EXPECT_TRUE(init(nullptr, nullptr)) << "the calls cleaned up after themselves";
    cleanup();
    // Releasing null must be harmless, because hosts release whatever the out pointer holds after
    // a failed call.
    release(nullptr);
}

// A signed file whose certificate entry is not PKCS #7 signed data, or of a revision no one
// knows, is unsigned to every export, and never reaches the trust provider (which falls over
// such an entry and would take the host down).
TEST(TvnzkraDll, ACertificateEntryOtherThanSignedDataIsUnsigned)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    const Exports exports = BindExports(library);
    using validation::testing::Bytes;
    const Bytes image = validation::testing::ReadWholeFile(validation::testing::FixturePath(L"sha256.dll"));
    // The header entry holds the file offset of the certificate table, where the first entry
    // starts.
    const uint32_t table = validation::testing::Load32(image, validation::testing::CertificateEntryOffset(image));
    // Zero would mean the fixture has no signature, and the edits below would then land in the
    // file's header.
    ASSERT_NE(table, 0u);
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    // Passing 0 as the number makes Windows pick an unused name and create the file, so parallel
    // runs do not collide.
    ASSERT_NE(GetTempFileNameW(folder, L"qc", 0, name), 0u);
    const std::wstring path = name;
    struct Case {
        const char* label;
        uint16_t revision;
        uint16_t type;
    };
    // Signed data of a known revision is 0x0200 with type 2. Each row departs from that in one
    // field only, so each field's check is tested by itself.
    const Case cases[] = {
        {"an X.509 entry", 0x0200, 1},
        {"a reserved entry", 0x0200, 3},
        {"an unknown revision", 0x0300, 2},
    };
    ASSERT_TRUE(exports.init(nullptr, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the untouched image, so changes do not add up.
        Bytes changed = image;
        // An entry starts with a four-byte length, then a two-byte revision at +4 and a two-byte
        // type at +6, low byte first: revision 0x0300 is written as 00 03.
        changed[table + 4] = static_cast<uint8_t>(c.revision);
        changed[table + 5] = static_cast<uint8_t>(c.revision >> 8);
        changed[table + 6] = static_cast<uint8_t>(c.type);
        changed[table + 7] = static_cast<uint8_t>(c.type >> 8);
        validation::testing::WriteWholeFile(path, changed);
        auto request = validation::testing::RequestRecord(path);
        // A non-zero start shows that the call writes the zero itself instead of leaving the word
        // alone.
        uint32_t privileges = 0xAA;
        uint32_t status = 0;
        void* record = nullptr;
        EXPECT_FALSE(exports.oneFile(request.data(), &privileges, &status, &record, 0));
        EXPECT_EQ(privileges, 0u);
        // The mask covers both verdict bits, so this requires not trusted to be set and verified
        // to be clear.
        EXPECT_EQ(status & 0x3, 0x1u) << "not trusted";
        exports.release(record);
        EXPECT_FALSE(exports.module(path.c_str()));
    }
    exports.cleanup();
    DeleteFileW(path.c_str());
}

// Whether CRYPT32's import entry of `function` holds the real function (swapping it for itself
// changes nothing).
bool ImportHoldsTheRealEntry(HMODULE crypt32, FARPROC function)
{
    void* real = reinterpret_cast<void*>(function);
    // The result is null when no import entry holds `real`, either because CRYPT32 does not import
    // the function or because the entry now points at a hook.
    return validation::PatchImport(crypt32, real, real) != nullptr;
}

TEST(TvnzkraDll, HooksGoWhenUnloadedWithoutCleanup)
{
    // This reference keeps CRYPT32 mapped after the library goes, so that its import table can
    // still be examined.
    HMODULE crypt32 = LoadLibraryW(L"crypt32.dll");
    ASSERT_NE(crypt32, nullptr);
    FARPROC loadLibrary = GetProcAddress(GetModuleHandleW(L"kernel32"), "LoadLibraryA");
    FARPROC regQuery = GetProcAddress(GetModuleHandleW(L"advapi32"), "RegQueryValueExW");
    // These baselines are taken before the library is loaded. A function CRYPT32 does not import
    // reads false throughout, so the last checks compare with the baseline instead of expecting
    // true.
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
    // No Cleanup comes first, so removing the hooks is left to the unload itself. An entry left
    // behind would point into unmapped code, and CRYPT32's next call through it would crash.
    library.Unload();
    // Proves that the reference just freed was the last one, since otherwise the checks below
    // would run with the library still loaded.
    ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the library is gone";
    EXPECT_EQ(ImportHoldsTheRealEntry(crypt32, loadLibrary), importsLoad);
    EXPECT_EQ(ImportHoldsTheRealEntry(crypt32, regQuery), importsQuery);
    FreeLibrary(crypt32);
}

// How long the threads below mix their calls: a few seconds in the test suite; QEL_STRESS_SECONDS
// sets a longer run by hand (./qel stress).
unsigned StressSeconds()
{
    char text[16] = {};
    const DWORD length = GetEnvironmentVariableA("QEL_STRESS_SECONDS", text, sizeof text);
    // The API returns 0 for an unset variable and the needed size when the buffer is too small, so
    // both fall back to 3 seconds. "60" gives 60, while "abc" reads as 0 and also gives 3.
    const unsigned seconds = length > 0 && length < sizeof text ? static_cast<unsigned>(std::atoi(text)) : 0;
    return seconds != 0 ? seconds : 3;
}

// What a file request answered: the verdict, the privileges and status words, and whether a
// record came with it.
struct FileAnswer {
    BOOL verdict;
    uint32_t privileges;
    uint32_t status;
    // Only the record's presence is kept, since its address differs from call to call.
    bool record;
    bool operator==(const FileAnswer&) const = default;
};

// Eight threads call Init, every request export and Cleanup in a random mix. Nothing may crash
// or hang, and every answer is the engine's (the one a lone call gives) or, for the requests that
// do not initialise, the answer of no engine at all.
TEST(TvnzkraDll, ThreadsMixingInitRequestsAndCleanupGetTheEnginesAnswers)
{
    Library library;
    ASSERT_NE(library.Module(), nullptr);
    const auto [init, cleanup, stores, oneFile, chains, module, process, modules, release] = BindExports(library);
    // Index 0 is the signed file and index 1 the unsigned one, in every array below.
    const std::wstring files[] = {validation::testing::FixturePath(L"sha256.dll"),
                                  validation::testing::FixturePath(L"unsigned.dll")};
    const std::vector<uint8_t> requests[] = {validation::testing::RequestRecord(files[0]),
                                             validation::testing::RequestRecord(files[1])};

    auto askFile = [&](int f) {
        // Every field starts at zero, so outputs that a call leaves untouched compare equal to
        // `noEngine`.
        FileAnswer answer{};
        void* record = nullptr;
        answer.verdict = oneFile(requests[f].data(), &answer.privileges, &answer.status, &record, 0);
        answer.record = record != nullptr;
        // The record is freed on every path, including null. The lambda uses only its own locals
        // and read-only requests, so threads can share it.
        release(record);
        return answer;
    };
    auto askChains = [&](int f) {
        void* record = nullptr;
        BOOL verdict = chains(requests[f].data(), &record);
        // The record's second word stands in for its contents in the comparison; no record counts
        // as 0.
        uint32_t size = record ? static_cast<const uint32_t*>(record)[1] : 0;
        release(record);
        return std::pair<BOOL, uint32_t>{verdict, size};
    };

    // The engine's answers, each asked alone.
    ASSERT_TRUE(init(nullptr, nullptr));
    FileAnswer fileAnswers[2];
    std::pair<BOOL, uint32_t> chainAnswers[2];
    for (int f = 0; f < 2; ++f) {
        fileAnswers[f] = askFile(f);
        chainAnswers[f] = askChains(f);
    }
    cleanup();
    // The two files must give different verdicts, or a mixed-up answer could pass unnoticed among
    // the threads.
    ASSERT_TRUE(fileAnswers[0].verdict);
    ASSERT_FALSE(fileAnswers[1].verdict);
    // These are asked after cleanup because both exports initialise around their own call.
    const BOOL moduleAnswers[2] = {module(files[0].c_str()), module(files[1].c_str())};
    const BOOL processAnswer = process(GetCurrentProcessId());
    const FileAnswer noEngine{FALSE, 0, 0, false};
    const std::pair<BOOL, uint32_t> noChains{FALSE, 0};

    constexpr int kThreads = 8;
    const ULONGLONG end = GetTickCount64() + 1000ull * StressSeconds();
    std::atomic<int> wrong{0};
    std::atomic<long> calls{0};
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it; everything else is shared by
        // reference and stays in scope while the threads are waited for.
        bodies.emplace_back([&, t] {
            // A fixed seed per thread repeats each thread's sequence of picks from run to run,
            // though the interleaving between threads still varies.
            std::mt19937 random(0x5EED + t);
            while (GetTickCount64() < end) {
                // The 40 picks are shared out as 6 Init, 4 Cleanup, 12 file, 8 chain, 6 module, 1
                // process, 1 process-modules and 2 stores calls.
                const unsigned pick = random() % 40;
                const int f = static_cast<int>(random() % 2);
                if (pick < 6) {
                    init(nullptr, nullptr);
                } else if (pick < 10) {
                    cleanup();
                } else if (pick < 22) {
                    const FileAnswer answer = askFile(f);
                    // Another thread may clean up at any moment, so two answers are right. A
                    // blend, such as a true verdict without its record, equals neither and counts
                    // as wrong.
                    if (!(answer == fileAnswers[f]) && !(answer == noEngine))
                        ++wrong;
                } else if (pick < 30) {
                    const auto answer = askChains(f);
                    if (answer != chainAnswers[f] && answer != noChains)
                        ++wrong;
                } else if (pick < 36) {
                    // This export initialises for itself, so the answer of no engine is not
                    // accepted here, nor for the process call below.
                    if (module(files[f].c_str()) != moduleAnswers[f])
                        ++wrong;
                } else if (pick < 37) {
                    if (process(GetCurrentProcessId()) != processAnswer)
                        ++wrong;
                } else if (pick < 38) {
                    uint32_t privileges = 0;
                    uint32_t status = 0x2;
                    void* record = nullptr;
                    const BOOL verdict = modules(GetCurrentProcessId(), &privileges, &status, &record, 0);
                    // A walk hands out its record; without an engine there is neither.
                    if ((verdict && !record) || (!record && privileges != 0))
                        ++wrong;
                    release(record);
                } else {
                    // The result depends on whether an engine exists at that moment, so only
                    // returning without a crash counts.
                    stores();
                }
                ++calls;
            }
        });
    }
    // A thread stuck inside the library is a hang: the run ends here rather than at the test's
    // own time limit, with what was seen.
    const ULONGLONG deadline = end + 60000;
    std::vector<HANDLE> threads;
    for (auto& body : bodies) {
        // The thread receives a pointer to its element of `bodies`, which is complete before this
        // loop. Adding bodies later could move the elements under running threads.
        threads.push_back(CreateThread(
            nullptr, 0, [](void* work) -> DWORD {
                (*static_cast<std::function<void()>*>(work))();
                return 0;
            },
            &body, 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (HANDLE thread : threads) {
        const ULONGLONG now = GetTickCount64();
        // All waits share one deadline: if the first thread takes 40 of the 60 seconds, the next
        // has 20. Once it has passed, the wait only polls.
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (WaitForSingleObject(thread, left) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "a thread is still inside the library 60 s after the run ended";
            // TerminateProcess skips the C runtime's own flush, so buffered output, including the
            // failure text, must be written out first.
            std::fflush(nullptr);
            // Returning is not possible, because a stuck thread would go on using this function's
            // locals and the library after both were gone.
            TerminateProcess(GetCurrentProcess(), 3);
        }
        CloseHandle(thread);
    }
    RecordProperty("calls", static_cast<int>(calls.load()));
    std::printf("%ld calls on %d threads in %u s\n", calls.load(), kThreads, StressSeconds());
    EXPECT_EQ(wrong.load(), 0) << "answers other than the engine's";
    // Guards against a run that passes because no call was ever made.
    EXPECT_GT(calls.load(), 0);

    // Whatever the mix left, one Cleanup ends it and a later Init starts from scratch.
    cleanup();
    // The threads may have stopped with or without an engine, and Init would fail on one left
    // over, so this shows that the single Cleanup was enough.
    EXPECT_TRUE(init(nullptr, nullptr));
    EXPECT_EQ(askFile(0), fileAnswers[0]);
    cleanup();
    // The last Cleanup must take effect as well: the file that was just verified now gets the
    // answer of no engine.
    EXPECT_EQ(askFile(0), noEngine);
}

}  // namespace
