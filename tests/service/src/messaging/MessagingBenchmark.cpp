// Benchmark, run by hand (not by ctest): the time from the simulator pushing an update to the
// callback library being called, and commands per second through the router with a trivial
// callback, each beside the time one callback process takes on its own in the same run.
//   tools/wine-run.sh build/x64/bin/messaging_benchmark.exe [rounds]
#include "callback/TvEventDelegator.h"
#include "messaging/TvMessagingService.h"
#include "messaging/TvQELEventRouter.h"
#include "messaging/TvQELRegistrationStore.h"

#include "service/src/messaging/MessagingTestSupport.h"

#include <algorithm>
#include <cstdio>

using namespace Torvan::TVQEL;

namespace {

// Gives milliseconds since an unspecified start, so just the difference of two calls means
// anything. Ticks divided by ticks per second are seconds: 5,000,000 ticks at 10,000,000 per
// second are 0.5 s, returned as 500.
double NowMs() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Takes its own copy, so sorting leaves the caller's order alone. With an even count it returns
// the upper of the two middle values: for 1, 2, 3, 4 the index is 2 and the result 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Counts recorded lines that hold the text, not occurrences, so two hits on one line count once.
std::size_t Recorded(messagingtest::MessagingEnvironment& env, const std::wstring& needle) {
    std::size_t count = 0;
    for (const auto& line : env.callbacks.Calls())
        if (line.find(needle) != std::wstring::npos) ++count;
    return count;
}

// Polls with a sleep of 1 ms between looks, so the measured times include that wait and the
// reading of the record. Gives up after 60 s.
bool WaitRecorded(messagingtest::MessagingEnvironment& env, const std::wstring& needle, std::size_t count) {
    const double deadline = NowMs() + 60000;
    while (Recorded(env, needle) < count)
        if (NowMs() > deadline) return false;
        else Sleep(1);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // _wtoi gives 0 for text that is not a number; raising it to 1 keeps the result lists from
    // being empty, which the max_element call at the end relies on.
    const int rounds = argc > 1 ? std::max(1, _wtoi(argv[1])) : 20;
    messagingtest::MessagingEnvironment env;
    if (!env.started) return 1;
    CTvQELRegistrationRequest request;
    request.appid = L"bench";
    request.eventid = L"scan";
    request.libpath = callbacktest::Library(L"trusted.dll");
    request.methodname = L"OnCommand";
    CTvQELRegistrationStore::Store(request);

    // One callback process on its own.
    std::vector<double> alone;
    for (int i = 0; i < rounds; ++i) {
        const double start = NowMs();
        if (CTvEventDelegator::CallMethod(request.libpath, L"OnCommand", 0, L"{\"alone\":\"1\"}") != 0) return 2;
        alone.push_back(NowMs() - start);
    }

    // Push to callback.
    std::vector<double> pushed;
    {
        CTvMessagingService service;
        service.Start();
        // An update is pushed only once the subscription and its stream stand, so connecting is
        // not part of the first measurement.
        if (!env.WaitLs(1, 1)) return 3;
        for (int i = 0; i < rounds; ++i) {
            const std::string id = "bench-" + std::to_string(i);
            const double start = NowMs();
            env.Push({messagingtest::UpdateLine(id, "scan", "{\"n\":\"1\"}")});
            // The quotes keep bench-1 from matching bench-10. Waiting here before the next push
            // keeps rounds from overlapping, so each value is the time of a single command.
            if (!WaitRecorded(env, L"\"" + stringutils::FromUtf8(id) + L"\"", 1)) return 4;
            pushed.push_back(NowMs() - start);
        }
        service.Stop();
    }

    // Router throughput.
    double throughput = 0;
    {
        CTvQELEventRouter router;
        router.Start();
        const double start = NowMs();
        for (int i = 0; i < rounds; ++i) {
            CommandMessageRecord record;
            record.command_unique_id = L"through-" + std::to_wstring(i);
            record.command_type = L"scan";
            router.OnMessage(record);
        }
        // Left without a closing quote on purpose: the needle matches every id of this loop, and
        // the wait ends when as many lines as rounds are recorded.
        if (!WaitRecorded(env, L"\"through-", static_cast<std::size_t>(rounds))) return 5;
        // Milliseconds become seconds first: 20 rounds in 4000 ms give 5 commands per second.
        throughput = rounds / ((NowMs() - start) / 1000.0);
        router.Stop();
    }

    std::printf("rounds: %d\n", rounds);
    std::printf("callback process alone: median %.1f ms (%.1f per second)\n", Median(alone), 1000.0 / Median(alone));
    std::printf("push to callback call: median %.1f ms, max %.1f ms\n", Median(pushed),
                *std::max_element(pushed.begin(), pushed.end()));
    std::printf("router with a trivial callback: %.1f commands per second\n", throughput);
    return 0;
}
