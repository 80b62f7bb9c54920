// Events per second through Report into tb_events, against a bare SQLite insert per event in the
// same run and folder; run by hand: analytics_benchmark.exe [events].
#include "analytics/analyticsModel.h"
#include "storage/TvDatabase.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <chrono>
#include <cstdio>
#include <thread>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

int wmain(int argc, wchar_t** argv) {
    const int count = argc > 1 ? _wtoi(argv[1]) : 5000;
    AnalyticsEnv env;
    env.policy.SetApp(kAppA);
    std::vector<EventRecord> events;
    for (int i = 0; i < count; ++i)
        events.push_back(JsonEvent(kAppA, L"log", {{L"message", L"benchmark event " + std::to_wstring(i)},
                                                   {L"component", L"bench"}, {L"severity", L"info"}}));

    analyticsModel model(true, true);
    env.Config().m_pAnalyticsModel = &model;
    model.Init();
    model.Report(events[0]);  // opens report.db and loads the policy before the clock starts
    while (env.Count(L"tb_events") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) model.Report(events[i]);
    const auto reported = std::chrono::steady_clock::now();
    while (env.Count(L"tb_events") < count + 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto stored = std::chrono::steady_clock::now();
    model.Deinit();

    // The bare baseline: one autocommitted insert of the same text per event.
    CTvDatabase db;
    db.Open(env.Folder().File(L"bare.db"), false, false);
    db.Execute(L"CREATE TABLE t(appId TEXT,eventType TEXT,sourceId TEXT,data TEXT,rawdata TEXT,eventformat TEXT)");
    std::wstring json;
    events[0].ToJson(json);
    const auto bareStart = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        db.ExecuteBound(L"INSERT INTO t VALUES(?,?,?,?,?,?)", {kAppA, L"log", L"NULL", json, L"", L"1"});
    const auto bareEnd = std::chrono::steady_clock::now();

    auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    std::printf("events: %d\n", count);
    std::printf("Report calls:            %.0f events/s (%.2f s)\n", count / seconds(start, reported),
                seconds(start, reported));
    std::printf("Report into tb_events:   %.0f events/s (%.2f s)\n", count / seconds(start, stored),
                seconds(start, stored));
    std::printf("bare insert per event:   %.0f events/s (%.2f s)\n", count / seconds(bareStart, bareEnd),
                seconds(bareStart, bareEnd));
    return 0;
}
