// Benchmark (not a test): events posted and delivered per second through the dispatcher with its
// event store on a fresh data folder; the store's own steps are timed alongside.
#include "base/ModuleConfig.h"
#include "runtime/QelEventDispatcher.h"
#include "runtime/QelEventStore.h"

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
    ModuleConfigHolder::Instance().Clear();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);

    std::printf("%d events\n", events);
    std::printf("store: write %.2f ms/event, read all %.1f ms, remove all %.1f ms (%.2f ms/event)\n",
                storeMs / events, readMs, removeMs, removeMs / events);
    std::printf("dispatcher: posted %.0f/s, all delivered after %.0f ms (%.0f/s end to end)\n",
                events * 1000.0 / postMs, deliverMs, events * 1000.0 / deliverMs);
    return 0;
}
