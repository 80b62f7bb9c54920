// Reports and uploads analytics events until it is killed (the kill-at-random test runs it), or,
// with "final", drains every staged and stored event to the simulator and exits. With "flood"
// and a mapping name it reports without pause and writes the sequence number of the last event
// whose Report succeeded into that mapping, so the killer can count acknowledged events.
#include "analytics/analyticsModel.h"
#include "base/TvErrorInfo.h"
#include "web/TvWinProxyRetriever.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <thread>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// The application whose events wait for a policy in one run.
std::wstring LateApp(int run) {
    wchar_t text[40] = {};
    swprintf(text, 40, L"bbbbbbbb-0000-0000-0000-%012d", run);
    return text;
}

EventRecord Numbered(const std::wstring& app, long long seq) {
    return JsonEvent(app, L"log", {{L"message", L"m"}, {L"statedata", std::to_wstring(seq)}});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const std::wstring folder = argv[1];
    const int port = _wtoi(argv[2]);
    const int run = _wtoi(argv[3]);
    const bool final = argc > 4 && std::wstring(argv[4]) == L"final";
    const bool flood = argc > 5 && std::wstring(argv[4]) == L"flood";
    volatile long long* acknowledged = nullptr;
    if (flood) {
        HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, argv[5]);
        if (!mapping) return 3;
        acknowledged = static_cast<volatile long long*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(long long)));
        if (!acknowledged) return 3;
    }

    storagetest::ActiveConfig config(folder);
    config.Config().m_osName = L"Windows";
    config.Config().m_osVersion = L"10.0";
    FakePolicy policy;
    FakeLocator locator;
    const std::wstring base = L"https://127.0.0.1:" + std::to_wstring(port);
    locator.SetUrls(L"QEL_GenAnalytics", {base});
    locator.SetUrls(L"QEL_DataAnalytics", {base + L"/dataanalytics/"});
    EventCategorySettings settings = EnabledSettings();
    // Several batches per upload while killed; the draining run sends few large ones.
    settings.maxBatchSize = final ? 1048576 : 4000;
    policy.SetApp(kAppA, settings);
    // Earlier runs' late applications have their policy now; this run's gets it later.
    for (int k = 0; k < run || (final && k <= run); ++k) policy.SetApp(LateApp(k), settings);
    ServiceHooks::SetPolicy(&policy);
    ServiceHooks::SetLocator(&locator);
    TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});

    analyticsModel model(true, true);
    config.Config().m_pAnalyticsModel = &model;
    model.Init();

    if (final) {
        CTvErrorInfo error;
        for (int round = 0; round < 200; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<UploadQueueEntry> entries;
            std::vector<std::wstring> pending;
            if (!model.HasPendingApps(pending) && round > 5) break;
            model.GetAllAppsToUpload(entries);
            for (const auto& entry : entries) model.Upload(entry, error);
        }
        model.Deinit();
        std::printf("done\n");
        std::fflush(stdout);
        return 0;
    }

    std::printf("ready\n");
    std::fflush(stdout);
    // One thread reports while this one uploads, so kills land in both.
    const std::wstring late = LateApp(run);
    std::thread reporter([&] {
        for (long long i = 0;; ++i) {
            const long long seq = run * 1000000LL + i;
            if (flood) {
                // An event the model refused is reported again: only acknowledged ones count.
                while (!model.Report(Numbered(i % 3 == 0 ? late : kAppA, seq))) {}
                *acknowledged = seq;
            } else {
                model.Report(Numbered(i % 3 == 0 ? late : kAppA, seq));
            }
            if (i == 12) {
                policy.SetApp(late, settings);
                model.onPolicyRefresh(late);
            }
            if (!flood) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    CTvErrorInfo error;
    for (;;) {
        model.Upload({kAppA, L"log", 0, 0}, error);
        model.Upload({late, L"log", 0, 0}, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
