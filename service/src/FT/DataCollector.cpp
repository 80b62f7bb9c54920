/*
 * Creates the data providers for one policy and runs them in id order, gathering their pairs into
 * one list or map. Initialize must succeed before a run, as without providers a run collects
 * nothing and still answers 0. A failing provider does not stop those after it.
 */
#include "FT/DataCollector.h"

#include "FT/ProviderTable.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

#include <exception>

namespace DAClient {

namespace {
constexpr wchar_t kInitialize[] = L"DAClient::CDataCollector::Initialize";
constexpr wchar_t kCollect[] = L"DAClient::CDataCollector::CollectData";

std::int64_t Counter() {
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::int64_t Frequency() {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    // Never zero, because CollectData divides by it.
    return value.QuadPart > 0 ? value.QuadPart : 1;
}
}  // namespace

std::uint32_t CDataCollector::Initialize(TSafePtr<IPolicy> policy) {
    // Cleared before the policy check, so a failed call leaves no providers from an earlier one.
    m_providers.clear();
    if (!policy) {
        QELLOG_WARN(kInitialize, L"Policy cannot be null");
        return 1;
    }
    for (int id = kFirstProviderId; id <= kLastProviderId; ++id) {
        TSafePtr<IDataProvider> provider(CreateProvider(id));
        if (!provider) continue;
        provider->SetPolicy(policy);
        m_providers.push_back(std::move(provider));
    }
    if (m_providers.empty()) {
        QELLOG_WARN(kInitialize, L"No providers registered");
        return 1;
    }
    m_policy = std::move(policy);
    return 0;
}

std::uint32_t CDataCollector::CollectData(ItemList& out, AbortCallback abort) {
    std::uint32_t status = 0;
    const std::int64_t frequency = Frequency();
    for (const auto& entry : m_providers) {
        TSafePtr<IDataProvider> provider = entry;
        // An abort keeps the status reached so far, possibly 0, so the result alone does not show
        // that the run was cut short.
        if (abort()) {
            QELLOG_INFO(kCollect, L"aborting data collection...");
            break;
        }
        if (!provider) continue;
        try {
            const std::int64_t start = Counter();
            if (provider->GetSerializedData(out) != 0) {
                QELLOG_WARN(kCollect, L"Failed data collection for provider: %ls", provider->GetName());
                status = 1;
            } else {
                // Whole seconds, rounded down: 29000000 ticks at a frequency of 10000000 are
                // logged as 2.
                const std::wstring seconds = std::to_wstring((Counter() - start) / frequency);
                QELLOG_INFO(kCollect, L"Finished data collection for provider: %ls, time taken=%ls", provider->GetName(),
                            seconds.c_str());
            }
        } catch (const std::exception&) {
            // Pairs the provider appended before throwing stay in out.
            status = 1;
        }
    }
    return status;
}

std::uint32_t CDataCollector::CollectDataToMap(ItemMap& out, AbortCallback abort) {
    ItemList collected;
    const std::uint32_t status = CollectData(collected, abort);
    // Asked again because the status does not tell an aborted run from a complete one.
    if (abort()) return status;
    for (auto& [name, value] : collected) out[name] = std::move(value);
    return status;
}

}  // namespace DAClient
