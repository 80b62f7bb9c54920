// One lock per cache row, held around each load-change-save of that row so that concurrent
// changes of it are not lost. A row's lock exists only while someone holds or waits for it, so
// the set stays as small as the work in progress, whatever names callers make up.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

class CdcEntryLocks {
    struct Slot {
        std::mutex mutex;
        std::size_t users = 0;
    };

public:
    // Holds one row's lock; movable, released by its destructor.
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class CdcEntryLocks;
        Guard(CdcEntryLocks& owner, std::map<std::wstring, Slot>::iterator slot);

        CdcEntryLocks* m_owner;
        std::map<std::wstring, Slot>::iterator m_slot;
    };

    Guard Lock(const std::wstring& key);
    // Rows whose lock exists now.
    std::size_t Size();

private:
    void Release(std::map<std::wstring, Slot>::iterator slot);

    std::mutex m_mapMutex;
    std::map<std::wstring, Slot> m_slots;  // map nodes stay put, so iterators and mutexes do too
};

}  // namespace Torvan::TVQEL
