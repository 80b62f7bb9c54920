/*
 * Formats wide text either into a caller's fixed buffer or into a string sized by a counting pass.
 * A null format gives empty text in both.
 */
#include "etwlogging/TextFormat.h"

#include <cstdio>
#include <cwchar>

namespace ETWLogging::internal {

std::size_t FormatTruncated(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args, bool* cut) {
    if (cut) *cut = false;
    if (!buffer || capacity == 0) return 0;
    buffer[0] = L'\0';
    if (!format) return 0;
    // The runtime's counted formatter writes no terminator when the text fills the count and
    // returns -1 when it does not fit.
    const int written = _vsnwprintf(buffer, capacity - 1, format, args);
    // With a capacity of 8, a ten-character text keeps 7 and reports a cut; one of exactly 7 fits
    // and does not.
    if (written < 0) {
        buffer[capacity - 1] = L'\0';
        if (cut) *cut = true;
        return wcslen(buffer);
    }
    buffer[written] = L'\0';
    return static_cast<std::size_t>(written);
}

std::wstring FormatUnlimited(const wchar_t* format, va_list args) {
    if (!format) return {};
    va_list counting;
    // Counting uses up a va_list, so it works on a copy and args stays usable for the real pass.
    va_copy(counting, args);
    const int count = _vscwprintf(format, counting);
    va_end(counting);
    if (count <= 0) return {};
    std::wstring text(static_cast<std::size_t>(count) + 1, L'\0');
    const int written = _vsnwprintf(text.data(), text.size(), format, args);
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}

}  // namespace ETWLogging::internal
