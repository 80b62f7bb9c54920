// Room in an array on the library's heap that grows as it fills: doubled each time, from 16 items,
// never past what its count type can index.
#pragma once

#include <cstddef>
#include <cstring>

#include "validation/core/BoundedText.h"

namespace validation {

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
