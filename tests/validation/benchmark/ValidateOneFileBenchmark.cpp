// Benchmark (not a test): ValidateOneFile on a signed image with the engine initialised once by
// the host, against a bare WinVerifyTrust on the same file (generic verify, file choice with an
// open handle, no revocation check, cache-only retrieval, then the close call). Prints medians
// and their ratio.
// Usage: validation_exports_benchmark <signed image> [rounds]
#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/validation/RequestRecord.h"
#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/ValidationExports.h"

namespace {

using validation::benchmark::Median;
using validation::benchmark::Milliseconds;

bool OneFile(const std::vector<uint8_t>& request)
{
    uint32_t privileges = 0;
    validation::ValidationResultsHeader* record = nullptr;
    BOOL verified = validation::ValidateOneFile(request.data(), &privileges, nullptr, &record, 0);
    validation::FreeValidationResults(record);
    return verified != FALSE;
}

bool BareTrust(const wchar_t* path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path;
    info.hFile = file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    CloseHandle(file);
    return result == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: validation_exports_benchmark <signed image> [rounds]\n");
        return 2;
    }
    const wchar_t* path = argv[1];
    int rounds = argc > 2 ? _wtoi(argv[2]) : 21;
    if (!validation::InitializeEngine(nullptr, nullptr)) {
        std::fprintf(stderr, "the engine did not initialise\n");
        return 1;
    }
    std::vector<uint8_t> request = validation::testing::RequestRecord(path);
    // One warm-up each: the first calls load the trust providers.
    OneFile(request);
    BareTrust(path);
    std::vector<double> exported, bare;
    for (int i = 0; i < rounds; ++i) {
        exported.push_back(Milliseconds([&] { return OneFile(request); }));
        bare.push_back(Milliseconds([&] { return BareTrust(path); }));
    }
    validation::CleanupEngine();
    std::printf("%d rounds (medians)\n", rounds);
    std::printf("ValidateOneFile: %.2f ms\n", Median(exported));
    std::printf("bare WinVerifyTrust: %.2f ms\n", Median(bare));
    std::printf("ratio: %.3f\n", Median(exported) / Median(bare));
    return 0;
}
