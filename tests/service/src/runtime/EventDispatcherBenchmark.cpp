// Benchmark (not a test): events posted and delivered per second through the dispatcher with its
// event store on a fresh data folder, beside its bare baseline in the same run: one plain SQLite
// insert, select and delete per event on a connection kept open, in the same file and table; the
// store's own steps are timed alongside.
#include "base/ModuleConfig.h"
#include "runtime/QelEventDispatcher.h"
#include "runtime/QelEventStore.h"
#include "storage/DbSchema.h"

#include <sqlite3.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

QELEvent::Packet Packet(int i) {
    QELEvent::Packet p;
    p.eventid = L"bench";
    p.category = L"load";
    p.eventdata = std::to_wstring(i);
    p.version = L"v1";
    return p;
}

// Per event: the insert, the read-back and the delete the store does, and nothing else.
double BareEventsPerSecond(const std::wstring& path, int events) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(std::filesystem::path(path).string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        return 0;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tb_qeleventcache (appid, eventid, category, eventdata, version) "
                       "VALUES ('core','bench','load',?,'v1')",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, appid, eventid, category, eventdata, version FROM tb_qeleventcache", -1,
                       &select, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM tb_qeleventcache WHERE rowid = ?", -1, &remove, nullptr);
    const double start = NowMs();
    for (int i = 0; i < events; ++i) {
        const std::string data = std::to_string(i);
        sqlite3_bind_text(insert, 1, data.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_int64 rowid = 0;
        while (sqlite3_step(select) == SQLITE_ROW) rowid = sqlite3_column_int64(select, 0);
        sqlite3_reset(select);
        sqlite3_bind_int64(remove, 1, rowid);
        sqlite3_step(remove);
        sqlite3_reset(remove);
    }
    const double elapsed = NowMs() - start;
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_finalize(remove);
    sqlite3_close(db);
    return events * 1000.0 / elapsed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int events = argc > 1 ? _wtoi(argv[1]) : 2000;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"qel-dispatch-bench-" + std::to_wstring(GetCurrentProcessId());
    std::filesystem::create_directories(folder);
    ModuleConfig config;
    config.m_dataFolder = folder;
    ModuleConfigHolder::Instance().Set(&config, true);

    // The store alone: one write, one read of everything, one removal of everything.
    double start = NowMs();
    for (int i = 0; i < events; ++i) QelEventStore::StoreEvent(Packet(i));
    const double storeMs = NowMs() - start;
    QelEventStore::EventMap stored;
    start = NowMs();
    QelEventStore::GetEvents(stored);
    const double readMs = NowMs() - start;
    std::vector<std::wstring> ids;
    for (const auto& entry : stored) ids.push_back(entry.first);
    start = NowMs();
    QelEventStore::RemoveEventsById(ids);
    const double removeMs = NowMs() - start;

    // Through the dispatcher: post from one thread, count deliveries to one listener.
    std::atomic<int> delivered{0};
    QelEventDispatcher dispatcher;
    dispatcher.Init([](QELEvent::Packet, QELEvent::Context) { return true; });
    QELEvent::InternalListener listener;
    static_cast<QELEvent::Identity&>(listener) = {L"core", L"bench", L"load", L"core"};
    listener.callback = [&delivered](QELEvent::Packet, QELEvent::Context) {
        ++delivered;
        return true;
    };
    std::wstring token;
    dispatcher.InternalRegister(listener, token);
    start = NowMs();
    for (int i = 0; i < events; ++i) dispatcher.Post(Packet(i));
    const double postMs = NowMs() - start;
    while (delivered < events) Sleep(1);
    const double deliverMs = NowMs() - start;
    dispatcher.Deinit();
    const double bare = BareEventsPerSecond(folder + L"\\" + GetDatabaseForTable(L"tb_qeleventcache"), events);
    ModuleConfigHolder::Instance().Clear();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::printf("%d events\n", events);
    std::printf("store: write %.2f ms/event, read all %.1f ms, remove all %.1f ms (%.2f ms/event)\n",
                storeMs / events, readMs, removeMs, removeMs / events);
    const double endToEnd = events * 1000.0 / deliverMs;
    std::printf("dispatcher: posted %.0f/s, all delivered after %.0f ms (%.0f/s end to end)\n",
                events * 1000.0 / postMs, deliverMs, endToEnd);
    std::printf("bare SQLite insert + select + delete: %.0f/s   ratio %.2f\n", bare, bare / endToEnd);
    return 0;
}
