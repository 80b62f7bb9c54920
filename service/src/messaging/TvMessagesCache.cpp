/*
 * Keeps one command from being processed twice at the same time, with a map of ids in progress and
 * a bounded set of settled ones under one mutex. An id enters through AddMessageId and leaves
 * through RemoveMessageId, after which it may come again, or through Settle, which bars it until
 * newer ids push it out.
 */
#include "messaging/TvMessagesCache.h"

#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kExists[] = L"Command Unique ID: %s already exists in cache";
}

CTvMessagesCache& CTvMessagesCache::Instance() {
    static CTvMessagesCache cache;
    return cache;
}

bool CTvMessagesCache::AddMessageId(const std::wstring& commandId, const std::wstring& commandType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_settled.count(commandId) && m_ids.emplace(commandId, commandType).second) return true;
    QELLOG_INFO(L"Torvan::TVQEL::CTvMessagesCache::AddMessageId", kExists, commandId.c_str());
    return false;
}

bool CTvMessagesCache::DoesMessageIdExistInCache(const std::wstring& commandId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ids.find(commandId) == m_ids.end()) return false;
    QELLOG_INFO(L"Torvan::TVQEL::CTvMessagesCache::DoesMessageIdExistInCache", kExists, commandId.c_str());
    return true;
}

void CTvMessagesCache::RemoveMessageId(const std::wstring& commandId) {
    // The check locks and releases the mutex itself, so it must run before the lock below; erasing
    // an id that vanished in between does nothing.
    if (!DoesMessageIdExistInCache(commandId)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.erase(commandId);
}

void CTvMessagesCache::Settle(const std::wstring& commandId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.erase(commandId);
    // An id settled twice gets no second entry in the order queue, so set and queue hold the same
    // ids.
    if (!m_settled.insert(commandId).second) return;
    m_settledOrder.push_back(commandId);
    // The 1025th id pushes out the first, which AddMessageId then accepts again.
    if (m_settledOrder.size() > kSettledIds) {
        m_settled.erase(m_settledOrder.front());
        m_settledOrder.pop_front();
    }
}

}  // namespace Torvan::TVQEL
