// Benchmark, not a test: the cost of a service-logger call that the gates filter out, of a line
// written to the log file, and of a line handed to the ETW provider. Prints the averages.
#include "etwlogging/TvQELLogger.h"

#include "etwlogging/LoggingApi.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace Torvan::TVQEL;

namespace {

template <class F>
double NanosecondsPerCall(int count, F call) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) call(i);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / count;
}

}  // namespace

int wmain() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring path = std::wstring(temp) + L"qel-logger-benchmark.log";
    DeleteFileW(path.c_str());
    CTvQELLogger& logger = CTvQELLogger::Instance();
    logger.Enable();
    logger.SetMaxFileSize(100u * 1024u * 1024u);
    logger.SetConfig(4, path);

    const double filtered = NanosecondsPerCall(2000000, [&](int i) {
        logger.Log(true, false, kLogInfo, L"Torvan::TVQEL::Benchmark::Filtered", QEL_WFILE, __LINE__, L"", L"", L"",
                   L"", L"", L"filtered %d %s", i, L"text");
    });
    const double written = NanosecondsPerCall(5000, [&](int i) {
        logger.Log(true, false, kLogError, L"Torvan::TVQEL::Benchmark::Written", QEL_WFILE, __LINE__, L"", L"", L"",
                   L"", L"", L"written %d %s", i, L"a line of ordinary length for the service log");
    });

    ETWLogging::Initialize(L"QEL", L"QEL", nullptr, nullptr, 0);
    logger.EnableETW();
    const double etw = NanosecondsPerCall(200000, [&](int i) {
        logger.Log(true, false, kLogError, L"Torvan::TVQEL::Benchmark::Etw", QEL_WFILE, __LINE__, L"", L"", L"", L"",
                   L"", L"etw %d %s", i, L"a line of ordinary length for the service log");
    });
    logger.Enable();
    logger.SetConfig(4, L"");
    DeleteFileW(path.c_str());

    std::printf("filtered-out call: %8.1f ns\n", filtered);
    std::printf("line written to the file: %8.1f us\n", written / 1000.0);
    std::printf("line handed to the ETW provider: %8.1f us\n", etw / 1000.0);
    return 0;
}
