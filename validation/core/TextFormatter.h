// printf-style formatting that never overflows its buffer and reports the length the complete
// output has (a result of capacity or more means the output was cut). FormatWide writes UTF-16,
// FormatNarrow UTF-8. Formats are always constants of the library, never input.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace validation {

size_t FormatWide(wchar_t* buffer, size_t capacity, const wchar_t* format, ...);
size_t FormatWideV(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list arguments);
size_t FormatNarrow(char* buffer, size_t capacity, const char* format, ...);
size_t FormatNarrowV(char* buffer, size_t capacity, const char* format, va_list arguments);

// The formatted text on the heap (freed with FreeMemory), or null when memory runs out.
wchar_t* FormatAlloc(const wchar_t* format, ...);
char* FormatAlloc(const char* format, ...);

// Size of the local buffer FormatAlloc tries first, in units.
constexpr size_t kFormatAllocWideUnits = 150;
constexpr size_t kFormatAllocNarrowBytes = 300;

}  // namespace validation
