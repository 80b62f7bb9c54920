// Blocks of the library's heap: one owned for the life of a scope, and room in an array that grows
// as it fills (doubled each time, from 16 items, never past what its count type can index).
#pragma once

#include <cstddef>
#include <cstring>

#include "validation/core/BoundedText.h"

namespace validation {

// A block of the library's heap, freed when the object goes or another block replaces it.
template <typename T>
class HeapBlock {
public:
    HeapBlock() = default;
    explicit HeapBlock(size_t bytes) { Allocate(bytes); }
    ~HeapBlock() { FreeMemory(memory_); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;

    // False without memory; the block before is freed either way.
    bool Allocate(size_t bytes)
    {
        FreeMemory(memory_);
        memory_ = static_cast<T*>(AllocMemory(bytes));
        return memory_ != nullptr;
    }
    T* Get() const { return memory_; }

private:
    T* memory_ = nullptr;
};

// Makes room in `*items` for `more` items after the first `count`, keeping those; false without
// memory or past the index range, `*items` unchanged then.
template <typename T, typename Count>
bool ReserveItems(T** items, Count count, Count* capacity, size_t more)
{
    if (static_cast<size_t>(*capacity) - count >= more)
        return true;
    const size_t limit = static_cast<size_t>(static_cast<Count>(-1) - 1) / sizeof(T);
    if (more > limit - count)
        return false;
    size_t grown = static_cast<size_t>(*capacity) < 16 ? 16 : static_cast<size_t>(*capacity);
    while (grown - count < more)
        grown = grown > limit / 2 ? limit : grown * 2;
    auto* copy = static_cast<T*>(AllocMemory(grown * sizeof(T)));
    if (!copy)
        return false;
    if (count != 0)
        std::memcpy(copy, *items, static_cast<size_t>(count) * sizeof(T));
    FreeMemory(*items);
    *items = copy;
    *capacity = static_cast<Count>(grown);
    return true;
}

}  // namespace validation
