// Benchmark of the catalog step on a small unsigned file: answered from a catalog cache file that
// names the file's catalog hash, against the full step (both catalog subsystems and Windows File
// Protection) with an empty cache, and against the full step with the catalog verification when a
// catalog of the build's signer lists the file (without a cache, which would otherwise answer
// from the second call on). Prints the medians, their ratios, and the catalog and WinVerifyTrust
// calls each path made. Run by hand:
//   validation_catalog_benchmark [file] [iterations]
// Not beside the tests: while it runs, the catalog database lists the file it measures.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "tests/validation/platform/CatalogBuilder.h"
#include "tests/validation/platform/TestStoreTable.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/LocalEngine.h"

using namespace validation;
using validation::testing::Bytes;

namespace {

// The real entry points behind the counting ones.
TrustApiTable g_real{};
unsigned g_catalogCalls = 0;
unsigned g_trustCalls = 0;

BOOL WINAPI CountAcquire(HCATADMIN* admin, const GUID* subsystem, DWORD flags)
{
    ++g_catalogCalls;
    return g_real.CryptCATAdminAcquireContext(admin, subsystem, flags);
}

HCATINFO WINAPI CountEnum(HCATADMIN admin, BYTE* hash, DWORD length, DWORD flags, HCATINFO* previous)
{
    ++g_catalogCalls;
    return g_real.CryptCATAdminEnumCatalogFromHash(admin, hash, length, flags, previous);
}

LONG WINAPI CountTrust(HWND window, GUID* action, LPVOID data)
{
    ++g_trustCalls;
    return g_real.WinVerifyTrust(window, action, data);
}

void Put32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A cache file of one certificate record (the build's signer) and one member: the file's tag.
Bytes CacheFile(const std::wstring& tag)
{
    Bytes der = testing::BuildSignerCertificate();
    BYTE key[16];
    DWORD keySize = sizeof key;
    CryptHashCertificate(0, CALG_MD5, 0, der.data(), static_cast<DWORD>(der.size()), key, &keySize);
    Bytes file;
    for (uint32_t value : {10u, 1u, 1u, 1u})
        Put32(file, value);
    Put32(file, 1);
    Put32(file, 0x1);
    file.insert(file.end(), key, key + 16);
    file.insert(file.end(), 16, 0);
    Put32(file, 0x10);
    Put32(file, static_cast<uint32_t>(der.size()));
    file.insert(file.end(), 8, 0);
    file.insert(file.end(), der.begin(), der.end());
    Bytes member(264, 0);
    for (size_t i = 0; i < tag.size() && i < 128; ++i) {
        member[2 * i] = static_cast<uint8_t>(tag[i]);
        member[2 * i + 1] = static_cast<uint8_t>(tag[i] >> 8);
    }
    member[256] = 1;
    member[260] = 1;
    file.insert(file.end(), member.begin(), member.end());
    return file;
}

struct Run {
    double medianNs;
    unsigned catalogCalls;
    unsigned trustCalls;
    BOOL result;
    uint32_t status;
};

// `withoutCache`: the engine's cache is set aside, so that every call runs the whole step.
Run Measure(const wchar_t* cacheFile, const std::wstring& path, const Bytes& hash, int iterations,
            bool withoutCache = false)
{
    size_t size = 0;
    EngineSources sources;
    sources.storeTable = TestStoreTable(&size);
    sources.storeTableSize = size;
    sources.cacheFile = cacheFile;
    SetEngineSources(&sources);
    Run run{};
    if (!InitializeEngine(nullptr, nullptr)) {
        std::fprintf(stderr, "engine not initialised\n");
        return run;
    }
    TrustApiTable* bound = Engine().trust;
    g_real = *bound;
    TrustApiTable counting = g_real;
    counting.CryptCATAdminAcquireContext = CountAcquire;
    counting.CryptCATAdminEnumCatalogFromHash = CountEnum;
    counting.WinVerifyTrust = CountTrust;
    Engine().trust = &counting;
    CatalogCache* cache = Engine().cache;
    if (withoutCache)
        Engine().cache = nullptr;
    g_catalogCalls = g_trustCalls = 0;

    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        ValidationEntry entry{};
        auto start = std::chrono::steady_clock::now();
        run.result = VerifyCatalogSignature(path.c_str(), hash.data(), static_cast<uint32_t>(hash.size()), &entry, 0);
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        run.status = entry.statusFlags;
    }
    run.medianNs = benchmark::Median(times);
    run.catalogCalls = g_catalogCalls;
    run.trustCalls = g_trustCalls;
    Engine().cache = cache;
    Engine().trust = bound;
    CleanupEngine();
    SetEngineSources(nullptr);
    return run;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring path = argc > 1 ? argv[1] : testing::FixturePath(L"unsigned.dll");
    int iterations = argc > 2 ? _wtoi(argv[2]) : 2000;
    if (iterations < 1)
        iterations = 1;

    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %ls (%lu)\n", path.c_str(), GetLastError());
        return 1;
    }
    BYTE digest[64];
    DWORD digestSize = sizeof digest;
    BOOL hashed = CryptCATAdminCalcHashFromFileHandle(file, &digestSize, digest, 0);
    CloseHandle(file);
    if (!hashed) {
        std::fprintf(stderr, "no catalog hash (%lu)\n", GetLastError());
        return 1;
    }
    Bytes hash(digest, digest + digestSize);
    std::wstring tag = testing::MemberTagOf(hash);

    wchar_t folder[MAX_PATH];
    wchar_t cachePath[MAX_PATH];
    wchar_t emptyPath[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"qb", 0, cachePath);
    GetTempFileNameW(folder, L"qb", 0, emptyPath);
    DeleteFileW(emptyPath);
    testing::WriteWholeFile(cachePath, CacheFile(tag));

    Run hit = Measure(cachePath, path, hash, iterations);
    Run miss = Measure(emptyPath, path, hash, iterations);
    Run listed{};
    {
        testing::InstalledCatalog catalog(hash);
        if (catalog.Installed())
            listed = Measure(emptyPath, path, hash, iterations, true);
        else
            std::fprintf(stderr, "no catalog installed: %s\n", catalog.failure.c_str());
    }
    DeleteFileW(cachePath);

    std::printf("catalog step on %ls, %d calls each\n", path.c_str(), iterations);
    std::printf("cache hit : median %.0f ns, result %d, status 0x%X, catalog calls %u, WinVerifyTrust calls %u\n",
                hit.medianNs, hit.result, hit.status, hit.catalogCalls, hit.trustCalls);
    std::printf("cache miss: median %.0f ns, result %d, status 0x%X, catalog calls %u, WinVerifyTrust calls %u\n",
                miss.medianNs, miss.result, miss.status, miss.catalogCalls, miss.trustCalls);
    std::printf("listed    : median %.0f ns, result %d, status 0x%X, catalog calls %u, WinVerifyTrust calls %u\n",
                listed.medianNs, listed.result, listed.status, listed.catalogCalls, listed.trustCalls);
    if (hit.medianNs > 0)
        std::printf("miss / hit: %.1f, listed / hit: %.1f\n", miss.medianNs / hit.medianNs,
                    listed.medianNs / hit.medianNs);
    return hit.catalogCalls == 0 && hit.trustCalls == 0 && hit.result ? 0 : 2;
}
