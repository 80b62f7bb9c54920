#include "FT/FTCache.h"

#include "FT/BasicPolicy.h"
#include "FT/CCUtilWmi.h"
#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"
#include "util/BoundedCall.h"
#include "util/TvWbemMgr.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace DAClient {

namespace {
constexpr wchar_t kGet[] = L"DAClient::FTCache::Get";
constexpr wchar_t kCollect[] = L"DAClient::FTCache::CollectFTData";
constexpr wchar_t kWmiOk[] = L"is_wmi_ok";

// WMI and the providers behind it can take seconds; one that has not answered in two minutes is
// taken to be hung.
std::atomic<DWORD> g_boundMs{120000};

// Every collection in the process, for every cache: the factory keeps one collector, and the
// providers under it are not made for two runs at once. A semaphore, not a mutex: a run that was
// given up still owns it, on its own thread, until its providers return, so no second run ever
// starts beside it.
HANDLE CollectionGate() {
    static const HANDLE gate = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    return gate;
}

// Set while a run that outlived its bound is still under way: it may never end, so later callers
// fail at once instead of each waiting a bound for it. The run clears it when it does end.
std::atomic<bool> g_overdueRun{false};

std::mutex g_seamMutex;
FTCache::CollectionRun g_collectionSeam;

FTCache::CollectionRun CollectionSeam() {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    return g_collectionSeam;
}

std::uint32_t CollectWithProviders(const std::vector<std::wstring>& names, ItemMap& collected) {
    TSafePtr<IPolicy> policy(new CBasicPolicy(names));
    TSafePtr<IDataCollector> collector;
    std::uint32_t status = CObjectFactory::Instance().GetDataCollector(collector, policy);
    // A run whose caller left ends at the next provider.
    if (status == 0)
        status = collector->CollectDataToMap(collected, [] { return Torvan::TVQEL::BoundedCallAbandoned(); });
    // The next run builds its own collector, with its own policy.
    CObjectFactory::Instance().ReleaseDataCollector();
    return status;
}

// What a run hands back; owned by the run's thread and its caller together, so a run that is
// given up never writes into a caller that has gone.
struct RunResult {
    std::vector<std::wstring> names;
    ItemMap collected;
    std::uint32_t status = 1;
    bool wmiUsable = false;
    std::atomic<bool> finished{false};
};
}  // namespace

FTCache::FTCache() : m_ownStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_stop(m_ownStop.Get()) {}

FTCache::FTCache(HANDLE stop) : m_stop(stop) {}

void FTCache::Cancel() {
    if (m_stop) SetEvent(m_stop);
}

void FTCache::Resume() {
    if (m_stop) ResetEvent(m_stop);
}

void FTCache::SetCollectionForTest(CollectionRun run) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_collectionSeam = std::move(run);
}

void FTCache::SetBoundForTest(DWORD boundMs) { g_boundMs = boundMs; }

bool FTCache::Lookup(const std::wstring& name, std::wstring& value) {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const auto found = m_cache.find(name);
    if (found == m_cache.end()) return false;
    value = found->second;
    return true;
}

bool FTCache::Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& items) {
    if (names.empty()) return false;
    std::vector<std::wstring> missing;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (const auto& name : names)
            if (m_cache.find(name) == m_cache.end()) missing.push_back(name);
    }
    bool wmiUsable = false;
    if (!missing.empty()) CollectFTData(missing, wmiUsable);
    for (const auto& name : names) {
        std::wstring value;
        if (Lookup(name, value))
            items[name] = std::move(value);
        else
            QELLOG_INFO(kGet, L"Unable to collect [%ls]", name.c_str());
    }
    // Never cached: it answers for the run that just ended.
    if (std::find(missing.begin(), missing.end(), kWmiOk) != missing.end())
        items[kWmiOk] = wmiUsable && Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded() ? L"1" : L"0";
    return !items.empty();
}

bool FTCache::CollectFTData(const std::vector<std::wstring>& names, bool& wmiUsable) {
    using Torvan::TVQEL::BoundedEnd;
    wmiUsable = false;
    const DWORD bound = g_boundMs;
    const HANDLE gate = CollectionGate();
    if (g_overdueRun) {
        QELLOG_WARN(kCollect,
                    L"A device data collection that did not end in time is still under way; nothing collected");
        return false;
    }
    const HANDLE waits[2] = {gate, m_stop};
    const DWORD entered = gate ? WaitForMultipleObjects(m_stop ? 2 : 1, waits, FALSE, bound) : WAIT_FAILED;
    if (entered != WAIT_OBJECT_0) {
        if (entered == WAIT_OBJECT_0 + 1)
            QELLOG_WARN(kCollect, L"Device data collection stopped before it began; nothing collected");
        else
            QELLOG_WARN(kCollect, L"Another device data collection has not ended in %lu ms; nothing collected",
                        static_cast<unsigned long>(bound));
        return false;
    }
    auto result = std::make_shared<RunResult>();
    {
        // A run that ended while this one waited may have brought some of the names already.
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (const auto& name : names)
            if (m_cache.find(name) == m_cache.end()) result->names.push_back(name);
    }
    if (result->names.empty()) {
        ReleaseSemaphore(gate, 1, nullptr);
        return false;
    }
    CollectionRun run = CollectionSeam();
    if (!run) run = CollectWithProviders;
    const BoundedEnd end = Torvan::TVQEL::RunBounded(
        [result, run, gate] {
            QELLOG_INFO(kCollect, L"resetting wmi collection flag");
            CCUtil::SetWmiUsable(true);
            result->status = run(result->names, result->collected);
            result->wmiUsable = CCUtil::IsWmiUsable();
            // Finished first, then the mark cleared: a caller that marks the run overdue after this
            // point sees it finished and clears the mark itself.
            result->finished = true;
            g_overdueRun = false;
            // Released only here: the next run waits until this one's providers have returned.
            ReleaseSemaphore(gate, 1, nullptr);
        },
        bound, m_stop);
    if (end != BoundedEnd::Done) {
        if (end == BoundedEnd::NotStarted) ReleaseSemaphore(gate, 1, nullptr);
        if (end == BoundedEnd::TimedOut) {
            g_overdueRun = true;
            if (result->finished) g_overdueRun = false;
        }
        QELLOG_WARN(kCollect, L"Device data collection %ls; nothing collected",
                    end == BoundedEnd::Stopped ? L"stopped" : end == BoundedEnd::TimedOut ? L"did not end in time"
                                                                                          : L"could not start");
        return false;
    }
    if (result->status == 1)
        QELLOG_INFO(kCollect, L"Could not collect all enrollment params from FT");
    else
        QELLOG_INFO(kCollect, L"Able to collected all enrollment params");
    wmiUsable = result->wmiUsable;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (auto& [name, value] : result->collected) m_cache[name] = value;
    }
    return !result->collected.empty();
}

}  // namespace DAClient
