// printf-style wide formatting for the ETW logging library, with the C runtime's own wide
// formatter ("%s" takes a wide string).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace ETWLogging::internal {

// Formats into `buffer` of `capacity` characters, cutting the text to capacity - 1 characters;
// the buffer is always terminated. Returns the number of characters kept, and tells whether
// the text had to be cut.
std::size_t FormatTruncated(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args,
                            bool* cut = nullptr);

// Formats without a limit; a format the runtime rejects gives an empty text.
std::wstring FormatUnlimited(const wchar_t* format, va_list args);

}  // namespace ETWLogging::internal
