/*
 * Hands out one mutex per key, made on first use and erased after the last. Lock registers the
 * caller in the slot and then waits; the Guard's destructor calls Release, which undoes both.
 * m_mapMutex protects the map and the user counts.
 */
#include "cdc/CdcEntryLocks.h"

#include <utility>

namespace Torvan::TVQEL {

CdcEntryLocks::Guard::Guard(CdcEntryLocks& owner, std::map<std::wstring, Slot>::iterator slot)
    : m_owner(&owner), m_slot(slot) {}

// The source loses its owner, so its destructor does not release the lock a second time.
CdcEntryLocks::Guard::Guard(Guard&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_slot(other.m_slot) {}

CdcEntryLocks::Guard::~Guard() {
    if (m_owner) m_owner->Release(m_slot);
}

CdcEntryLocks::Guard CdcEntryLocks::Lock(const std::wstring& key) {
    std::map<std::wstring, Slot>::iterator slot;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        slot = m_slots.try_emplace(key).first;
        // Counted before waiting: with one holder and one waiter the count is 2, and the holder's
        // release leaves 1, which keeps the slot alive for the waiter.
        ++slot->second.users;
    }
    // Waiting happens outside m_mapMutex, otherwise one busy key would stall all the others.
    slot->second.mutex.lock();
    return Guard(*this, slot);
}

void CdcEntryLocks::Release(std::map<std::wstring, Slot>::iterator slot) {
    // Unlocked while still counted, so the slot cannot be erased under this call.
    slot->second.mutex.unlock();
    std::lock_guard<std::mutex> lock(m_mapMutex);
    if (--slot->second.users == 0) m_slots.erase(slot);
}

std::size_t CdcEntryLocks::Size() {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    return m_slots.size();
}

}  // namespace Torvan::TVQEL
