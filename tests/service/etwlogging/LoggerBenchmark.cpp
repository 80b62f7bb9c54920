// Benchmark, not a test: the cost of a service-logger call that the gates filter out, of an enabled
// line written to the log file (one thread, and eight at once), and of a line handed to the ETW
// provider, each beside its bare baseline in the same run: WriteFile of a line of the same length
// to a file kept open. Prints medians of several rounds.
#include "etwlogging/TvQELLogger.h"

#include "etwlogging/LoggingApi.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

constexpr int kRounds = 7;

template <class F>
double NanosecondsPerCall(int count, F call) {
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) call(i);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        rounds.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / count);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// Wall time per line while `threads` threads each make `count` calls at once.
template <class F>
double WallNanosecondsPerLine(int threads, int count, F call) {
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<std::thread> workers;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < count; ++i) call(t, i);
            });
        for (std::thread& w : workers) w.join();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        rounds.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / (threads * count));
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

void Line(int i) {
    QELLOG_ERROR(L"Torvan::TVQEL::Benchmark::Written", L"written %d %s", i,
                 L"a line of ordinary length for the service log");
}

}  // namespace

int wmain() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring path = std::wstring(temp) + L"qel-logger-benchmark.log";
    const std::wstring barePath = std::wstring(temp) + L"qel-logger-benchmark-bare.log";
    DeleteFileW(path.c_str());
    DeleteFileW(barePath.c_str());
    CTvQELLogger& logger = CTvQELLogger::Instance();
    logger.Enable();
    logger.SetMaxFileSize(1024u * 1024u * 1024u);
    logger.SetConfig(4, path);

    const double filtered = NanosecondsPerCall(2000000, [&](int i) {
        QELLOG_INFO(L"Torvan::TVQEL::Benchmark::Filtered", L"filtered %d %s", i, L"text");
    });
    const double written = NanosecondsPerCall(5000, [](int i) { Line(i); });
    const double written8 = WallNanosecondsPerLine(8, 1000, [](int, int i) { Line(i); });

    // The bare baseline: one line of the same length written to a file held open, with a lock
    // around it for the threaded case.
    HANDLE bare = CreateFileW(barePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string sample =
        "12/26/2026 17:00:00:000 ErrrLog 1234 5678 Torvan::TVQEL::Benchmark::Written: written 1234 a line of "
        "ordinary length for the service log etwlogging\\LoggerBenchmark.cpp:57\r\n";
    std::mutex bareLock;
    auto bareWrite = [&](int) {
        std::lock_guard<std::mutex> lock(bareLock);
        DWORD done = 0;
        WriteFile(bare, sample.data(), static_cast<DWORD>(sample.size()), &done, nullptr);
    };
    const double bareLine = NanosecondsPerCall(5000, bareWrite);
    const double bareLine8 = WallNanosecondsPerLine(8, 1000, [&](int, int i) { bareWrite(i); });
    CloseHandle(bare);

    ETWLogging::Initialize(L"QEL", L"QEL", nullptr, nullptr, 0);
    logger.EnableETW();
    const double etw = NanosecondsPerCall(200000, [&](int i) {
        QELLOG_ERROR(L"Torvan::TVQEL::Benchmark::Etw", L"etw %d %s", i, L"a line of ordinary length for the service log");
    });
    logger.Enable();
    logger.SetConfig(4, L"");
    DeleteFileW(path.c_str());
    DeleteFileW(barePath.c_str());

    std::printf("filtered-out call:                 %10.1f ns\n", filtered);
    std::printf("line written to the file:          %10.2f us   bare WriteFile %8.2f us   ratio %6.2f\n",
                written / 1000.0, bareLine / 1000.0, written / bareLine);
    std::printf("same, 8 threads (wall per line):   %10.2f us   bare WriteFile %8.2f us   ratio %6.2f\n",
                written8 / 1000.0, bareLine8 / 1000.0, written8 / bareLine8);
    std::printf("line handed to the ETW provider:   %10.2f us\n", etw / 1000.0);
    return 0;
}
