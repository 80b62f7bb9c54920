/*
 * Trims strings in place and turns doubles into text, measuring the output before printing it.
 */
#include "FT/SystemDataText.h"

#include <cstdio>
#include <vector>

namespace DAClient {

namespace {
bool IsTrimmed(wchar_t c) { return c == L' ' || c == L'\n' || c == L'\r'; }
}  // namespace

void TrimWString(std::wstring& text) {
    std::size_t first = 0;
    while (first < text.size() && IsTrimmed(text[first])) ++first;
    // For an all-blank text, first already equals last, so nothing is trimmed here and the result
    // is empty.
    std::size_t last = text.size();
    while (last > first && IsTrimmed(text[last - 1])) --last;
    text = text.substr(first, last - first);
}

std::wstring DoubleToWString(double value) {
    const int length = _scwprintf(L"%f", value);
    if (length <= 0) return {};
    // One element more for the terminating null: 1.5 prints as 1.500000, 8 characters in a buffer
    // of 9.
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
    const int written = _snwprintf(buffer.data(), buffer.size(), L"%f", value);
    if (written < 0) return {};
    return std::wstring(buffer.data(), static_cast<std::size_t>(written));
}

}  // namespace DAClient
