/*
 * Makes data items on request and keeps one shared data collector for the process. The collector
 * is built and initialized on first demand and handed out until it is released. The mutex guards
 * the held collector; item creation uses no shared state and takes no lock.
 */
#include "FT/ObjectFactory.h"

#include "FT/DataCollector.h"
#include "FT/DataItem.h"
#include "etwlogging/TvQELLogger.h"

#include <new>

namespace DAClient {

namespace {
constexpr wchar_t kCreateItem[] = L"DAClient::CObjectFactory::CreateDataItem";
constexpr wchar_t kGetCollector[] = L"DAClient::CObjectFactory::GetDataCollector";
}  // namespace

CObjectFactory& CObjectFactory::Instance() {
    static CObjectFactory factory;
    return factory;
}

std::uint32_t CObjectFactory::CreateDataItem(TSafePtr<IDataItem>& out) {
    auto* item = new (std::nothrow) CDataItem();
    if (!item) {
        QELLOG_WARN(kCreateItem, L"Failed to allocate memory for DataItem");
        return 4;
    }
    out = item;
    return 0;
}

std::uint32_t CObjectFactory::GetDataCollector(TSafePtr<IDataCollector>& out, TSafePtr<IPolicy> policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_collector) {
        auto* created = new (std::nothrow) CDataCollector();
        if (!created) {
            QELLOG_WARN(kGetCollector, L"Failed to allocate memory for Data collector object");
            return 4;
        }
        TSafePtr<CDataCollector> collector(created);
        // This runs with m_mutex held, so Initialize must not ask this factory for the collector.
        // A failure leaves m_collector null, and the next call tries again.
        const std::uint32_t result = collector->Initialize(policy);
        if (result != 0) {
            QELLOG_INFO(kGetCollector, L"Failed to initialize data collector");
            return result;
        }
        m_collector = collector.Get();
    }
    out = m_collector;
    return 0;
}

void CObjectFactory::ReleaseDataCollector() {
    // Declared outside the locked block, so the factory's reference is let go after the mutex is
    // unlocked.
    TSafePtr<IDataCollector> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = std::move(m_collector);
    }
}

}  // namespace DAClient
