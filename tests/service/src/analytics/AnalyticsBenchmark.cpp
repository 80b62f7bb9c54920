// Analytics ingest against two bare forms of the same work into the same table, in alternated
// rounds: a bare queue of the same bound drained by one thread (one transaction and one compiled
// insert per drain, the JSON text made there) and a bare batched insert with the JSON ready; with
// the time Report takes on the caller's thread; and the peak private memory of one upload run over
// a large backlog. Run by hand: analytics_benchmark.exe [events] [rounds] | upload [rows].
#include "analytics/EventRows.h"
#include "analytics/analyticsModel.h"
#include "qel/BuildConfig.h"
#include "storage/TvQELDatabase.h"
#include "web/TvWinProxyRetriever.h"

#include "CloudSim.h"
#include "service/src/analytics/AnalyticsTestSupport.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kInsert =
    L"INSERT INTO tb_events(appid, eventType, sourceId, data,rawdata,eventformat,version,eventstatus) "
    L"VALUES(?,?,?,?,?,?,1,0)";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

EventRecord BenchEvent(int i) {
    return JsonEvent(kAppA, L"log", {{L"message", L"benchmark event " + std::to_wstring(i)},
                                     {L"component", L"bench"}, {L"severity", L"info"}});
}

// Counted through the database layer, whose file lock the model's writes take too: a second
// connection of its own would make a commit wait for it.
int StoredRows() {
    CTvQELDatabase db;
    if (!OpenReportDb(db, L"tb_events", false)) return 0;
    CTvDbStatement count(db);
    int rows = 0;
    if (count.Prepare(L"SELECT COUNT(*) FROM tb_events") && count.Step()) count.GetInt(0, rows);
    return rows;
}

void ClearRows() {
    CTvQELDatabase db;
    if (OpenReportDb(db, L"tb_events", false)) db.Execute(L"DELETE FROM tb_events");
}

// Waits for the model to settle before each count: a count takes report.db's lock, and taken
// while the drains run it would hold them up, which the bare forms never meet.
void WaitForRows(analyticsModel& model, int rows) {
    for (;;) {
        while (!model.Settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (StoredRows() >= rows) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Seconds for the same rows through a compiled insert, one transaction per drain chunk.
double BareBatchedInsert(const std::vector<std::wstring>& texts) {
    const auto start = Clock::now();
    CTvQELDatabase db;
    if (!OpenReportDb(db, L"tb_events", false)) return -1;
    const std::size_t chunk = BuildConfig::kAnalyticsDrainEvents;
    for (std::size_t first = 0; first < texts.size(); first += chunk) {
        CTvDbTransaction transaction(db);
        CTvDbStatement insert(db);
        insert.Prepare(kInsert);
        for (std::size_t i = first; i < std::min(texts.size(), first + chunk); ++i)
            insert.RunBound({kAppA, L"log", L"NULL", texts[i], L"", L"1"});
        insert.Finalize();
        transaction.Commit();
    }
    return Seconds(start, Clock::now());
}

// Seconds from the first event handed over to the last row committed, through a bare queue of
// the model's bound: the caller appends a copy (waiting while the queue is full), one thread takes
// what is queued, up to a drain chunk, and writes it in one transaction with one compiled insert,
// making each event's JSON text there.
double BareQueueDrain(const std::vector<EventRecord>& events) {
    std::mutex mutex;
    std::condition_variable queued, room;
    std::deque<EventRecord> queue;
    bool done = false;
    const auto start = Clock::now();
    std::thread drain([&] {
        CTvQELDatabase db;
        if (!OpenReportDb(db, L"tb_events", false)) return;
        for (;;) {
            std::vector<EventRecord> chunk;
            {
                std::unique_lock<std::mutex> lock(mutex);
                queued.wait(lock, [&] { return done || !queue.empty(); });
                if (queue.empty()) return;
                const std::size_t take = std::min(queue.size(), BuildConfig::kAnalyticsDrainEvents);
                for (std::size_t i = 0; i < take; ++i) {
                    chunk.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
            }
            room.notify_all();
            CTvDbTransaction transaction(db);
            CTvDbStatement insert(db);
            insert.Prepare(kInsert);
            for (const EventRecord& event : chunk) {
                std::wstring json;
                event.ToJson(json);
                insert.RunBound({kAppA, L"log", L"NULL", json, L"", L"1"});
            }
            insert.Finalize();
            transaction.Commit();
        }
    });
    for (const EventRecord& event : events) {
        EventRecord copy = event;
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            room.wait(lock, [&] { return queue.size() < BuildConfig::kAnalyticsQueueLimit; });
            wake = queue.empty();
            queue.push_back(std::move(copy));
        }
        if (wake) queued.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    queued.notify_one();
    drain.join();
    return Seconds(start, Clock::now());
}

int Ingest(int count, int rounds) {
    AnalyticsEnv env;
    env.policy.SetApp(kAppA);
    std::vector<EventRecord> events;
    for (int i = 0; i < count; ++i) events.push_back(BenchEvent(i));

    analyticsModel model(true, true);
    env.Config().m_pAnalyticsModel = &model;
    model.Init();
    model.Report(events[0]);  // opens report.db and loads the policy before the clock starts
    WaitForRows(model, 1);
    // The rows as the model stores them, for the baseline.
    std::vector<std::wstring> texts;
    {
        CTvDatabase db;
        db.Open(env.Folder().File(L"report.db"), false, true);
        const std::wstring one = storagetest::ReadOne(db, L"SELECT data FROM tb_events LIMIT 1", {});
        texts.assign(static_cast<std::size_t>(count), one);
    }
    ClearRows();

    // Report's own cost: a burst the queue holds without making the caller wait.
    const int burst = static_cast<int>(BuildConfig::kAnalyticsQueueLimit) / 2;
    double burst_s = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < burst; ++i) model.Report(events[i]);
        burst_s += Seconds(start, Clock::now());
        WaitForRows(model, burst);
        ClearRows();
    }

    // The bare queueing it compares with: the caller's copy of the event appended under a mutex.
    double queue_s = 0;
    for (int round = 0; round < rounds; ++round) {
        std::mutex mutex;
        std::deque<EventRecord> queue;
        const auto start = Clock::now();
        for (int i = 0; i < burst; ++i) {
            EventRecord copy = events[i];
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(copy));
        }
        queue_s += Seconds(start, Clock::now());
    }

    // The bare queue's events are the model's as the model thread has them: the transform's keys
    // and the stamp of the pipes added, so both sides write the same text.
    std::vector<EventRecord> handled;
    {
        EventRecord stored;
        stored.m_format = EventRecord::kFormatJson;
        stored.FromJson(texts.front());
        handled.assign(static_cast<std::size_t>(count), stored);
    }

    double model_s = 0, report_s = 0, bare_s = 0, queue_drain_s = 0;
    // Each round's own ratio: on a machine shared with other work a burst of load that meets one
    // side of a round moves the totals, the median of the rounds far less.
    std::vector<double> round_ratios;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) model.Report(events[i]);
        const auto reported = Clock::now();
        WaitForRows(model, count);
        const auto stored = Clock::now();
        model_s += Seconds(start, stored);
        report_s += Seconds(start, reported);
        ClearRows();

        const double drained = BareQueueDrain(handled);
        queue_drain_s += drained;
        round_ratios.push_back(Seconds(start, stored) / drained);
        ClearRows();

        bare_s += BareBatchedInsert(texts);
        ClearRows();
    }
    model.Deinit();

    const double n = static_cast<double>(count) * rounds;
    std::printf("events: %d x %d rounds (alternated with the baseline)\n", count, rounds);
    std::printf("Report on the caller's thread: %8.2f us/event in bursts of %d the queue holds\n",
                burst_s / (static_cast<double>(burst) * rounds) * 1e6, burst);
    std::printf("bare queueing of a copy:       %8.2f us/event\n", queue_s / (static_cast<double>(burst) * rounds) * 1e6);
    std::printf("Report on the caller's thread: %8.2f us/event in the flood (waiting for room included)\n",
                report_s / n * 1e6);
    std::printf("Report into tb_events:         %8.2f us/event\n", model_s / n * 1e6);
    std::printf("bare queue drained by a thread:%8.2f us/event (up to %zu rows per transaction)\n",
                queue_drain_s / n * 1e6, BuildConfig::kAnalyticsDrainEvents);
    std::printf("bare batched insert:           %8.2f us/event (%zu rows per transaction, JSON ready)\n",
                bare_s / n * 1e6, BuildConfig::kAnalyticsDrainEvents);
    std::printf("ratio model / bare queue:      %8.2f\n", model_s / queue_drain_s);
    std::sort(round_ratios.begin(), round_ratios.end());
    std::printf("  the same by round:           %8.2f median, %.2f to %.2f\n", round_ratios[round_ratios.size() / 2],
                round_ratios.front(), round_ratios.back());
    std::printf("ratio model / bare insert:     %8.2f\n", model_s / bare_s);
    return 0;
}

// Peak private bytes of one upload run over `rows` stored events of one pair.
int UploadPeak(int rows) {
    AnalyticsEnv env;
    cloudsim::Simulator sim;
    std::string error;
    if (!sim.Start(&error)) {
        std::printf("simulator: %s\n", error.c_str());
        return 1;
    }
    TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
    EventCategorySettings settings = EnabledSettings();
    settings.uploadServices = {L"QEL_DataAnalytics"};
    env.policy.SetApp(kAppA, settings);
    env.locator.SetUrls(L"QEL_DataAnalytics", {sim.HttpsUrl(L"/dataanalytics/")});
    {
        EventRecord one = BenchEvent(0);
        one.SetEventDataValue(L"additionalinfo", std::wstring(800, L'x'));
        std::wstring json;
        one.ToJson(json);
        CTvQELDatabase db;
        OpenReportDb(db, L"tb_events", false);
        CTvDbTransaction transaction(db);
        CTvDbStatement insert(db);
        insert.Prepare(kInsert);
        for (int i = 0; i < rows; ++i) insert.RunBound({kAppA, L"log", L"NULL", json, L"", L"1"});
        insert.Finalize();
        transaction.Commit();
    }
    analyticsModel model(false, true);
    model.Init();
    PROCESS_MEMORY_COUNTERS before{}, after{};
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
    const auto start = Clock::now();
    CTvErrorInfo uploadError;
    const bool ok = model.Upload({kAppA, L"log", 0, 0}, uploadError);
    const auto end = Clock::now();
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
    model.Deinit();
    std::printf("upload run over %d stored events (~1.1 KB each): %s in %.2f s, %d left\n", rows,
                ok ? "ok" : "failed", Seconds(start, end), env.Count(L"tb_events"));
    std::printf("private bytes before the run: %.1f MB, peak during the process: %.1f MB (+%.1f MB)\n",
                before.PagefileUsage / 1048576.0, after.PeakPagefileUsage / 1048576.0,
                (static_cast<double>(after.PeakPagefileUsage) - static_cast<double>(before.PagefileUsage)) / 1048576.0);
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"upload") return UploadPeak(argc > 2 ? _wtoi(argv[2]) : 50000);
    return Ingest(argc > 1 ? _wtoi(argv[1]) : 5000, argc > 2 ? _wtoi(argv[2]) : 3);
}
