/*
 * Turns texts from one form into another and compares, merges or splits collections of them.
 * Hashing and URL encoding work on bytes, so both go through the UTF-8 conversion first; the map
 * and pair-list functions share one way of turning pairs into a map. A failed system call in the
 * conversions comes back as an empty text, which a caller cannot tell from empty input. The only
 * state kept between calls is a per-thread cache of the last local time, so nothing here takes a
 * lock.
 */
#include "base/StringUtils.h"

#include "base/Crypto.h"

#include <windows.h>
#include <objbase.h>
#include <wincrypt.h>

#include <cctype>
#include <cwctype>
#include <sstream>
#include <stdexcept>

namespace stringutils {

std::string ToUtf8(const std::wstring& text) {
    // The system call treats a length of 0 as an error, so an empty text is answered before it.
    if (text.empty()) return {};
    // The first call only measures. Because the length is passed explicitly, embedded NULs are
    // converted too and no terminator is counted, so the result needs no trimming.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring FromUtf8Copy(std::string text) { return FromUtf8(text); }

// Widens each byte to the character of the same number without decoding: 0xE9 becomes U+00E9. That
// suits ASCII output such as hex digits, not UTF-8 text.
std::wstring BytesToWide(const unsigned char* bytes, std::size_t length) {
    std::wstring out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<wchar_t>(bytes[i]));
    return out;
}

std::wstring FormatV(const wchar_t* format, va_list args) {
    // Most texts fit a small buffer, and one pass of the formatter is then enough.
    {
        wchar_t small[512];
        va_list attempt;
        // A formatting pass consumes its argument list, so this attempt and the counting below
        // each work on a copy; `args` itself is used up only by the last pass.
        va_copy(attempt, args);
        const int written = _vsnwprintf(small, std::size(small), format, attempt);
        va_end(attempt);
        // A negative result means the text did not fit or the format failed; exactly 512
        // characters would fill the buffer without a terminator. Both go on to the measured path,
        // so at most 511 characters are answered here.
        if (written >= 0 && static_cast<std::size_t>(written) < std::size(small))
            return std::wstring(small, static_cast<std::size_t>(written));
    }
    va_list counting;
    va_copy(counting, args);
    // The underscore variants are the runtime's own: "%s" is a wide string whatever
    // __USE_MINGW_ANSI_STDIO says.
    const int count = _vscwprintf(format, counting);
    va_end(counting);
    if (count < 0) throw std::out_of_range("invalid string position");
    // One extra character leaves the formatter room for its terminator, which the resize then cuts
    // off.
    std::wstring out(static_cast<std::size_t>(count) + 1, L'\0');
    _vsnwprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(count));
    return out;
}

std::wstring Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // FormatV can throw, and va_end has to run in the function that called va_start, so the list
    // is closed on both ways out.
    try {
        std::wstring out = FormatV(format, args);
        va_end(args);
        return out;
    } catch (...) {
        va_end(args);
        throw;
    }
}

std::wstring ToWString(const wchar_t* text) {
    std::wostringstream out;
    out << text;
    return out ? out.str() : std::wstring();
}

std::wstring NewGuidString() {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) return {};
    // The braced form takes 38 characters and a terminator, so 40 is enough.
    wchar_t buffer[40] = {};
    if (StringFromGUID2(guid, buffer, 40) == 0) return {};
    std::wstring text(buffer + 1, 36);  // without the braces
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// Shifts a UTC time by the zone's offset, daylight saving included: at UTC+2 the input 1000 gives
// 8200. If the conversion fails, the input comes back unshifted and is not cached, so the next
// call tries again.
std::int64_t LocalTimeAsEpoch(std::time_t utcSeconds) {
    // Asked for every analytics event, mostly for the same second as the event before: the C
    // runtime's conversion (with its time-zone lookup) runs once a second per thread.
    thread_local std::time_t lastUtc = -1;
    thread_local std::int64_t lastLocal = 0;
    if (utcSeconds == lastUtc) return lastLocal;
    std::tm local{};
    if (localtime_s(&local, &utcSeconds) != 0) return static_cast<std::int64_t>(utcSeconds);
    // _mkgmtime reads the broken-down local time as if it were UTC, which is what moves the offset
    // into the number.
    lastLocal = static_cast<std::int64_t>(_mkgmtime(&local));
    lastUtc = utcSeconds;
    return lastLocal;
}

std::time_t UtcNowSeconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The two halves are copied one by one because a FILETIME need not be aligned for a 64-bit
    // read.
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
    constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
    // Ten million ticks make a second; the division drops the fraction.
    return static_cast<std::time_t>((ticks.QuadPart - kEpochTicks) / 10000000ULL);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". An empty text gives
// no pieces at all rather than one empty piece.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t delimiter) {
    std::vector<std::wstring> pieces;
    if (text.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::wstring::npos) {
            pieces.emplace_back(text, start);
            return pieces;
        }
        pieces.emplace_back(text, start, end - start);
        start = end + 1;
    }
}

void SplitUnique(const std::wstring& text, wchar_t delimiter, StringSet& out) {
    std::vector<std::wstring> pieces = Split(text, delimiter);
    // A closing delimiter ends the last piece instead of starting another, so "a,b," adds only "a"
    // and "b". Just one empty piece is dropped; empty pieces elsewhere still put an empty text
    // into the set.
    if (!pieces.empty() && pieces.back().empty() && text.back() == delimiter) pieces.pop_back();
    for (auto& piece : pieces) out.insert(std::move(piece));
}

namespace {
// ASCII is answered here: the C runtime's classification takes a call into the locale for every
// character, and every key and value of an analytics event passes through these.
bool IsSpace(wchar_t c) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    if (c < 0x80) return c == L' ' || (c >= L'\t' && c <= L'\r');
    return std::iswspace(c) || std::iswblank(c);
}
}  // namespace

std::wstring& TrimLeft(std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    text.erase(0, i);
    return text;
}

std::wstring& TrimRight(std::wstring& text) {
    std::size_t n = text.size();
    while (n > 0 && IsSpace(text[n - 1])) --n;
    text.resize(n);
    return text;
}

// The right end is cut first, so that erasing at the front has fewer characters to move.
std::wstring& Trim(std::wstring& text) { return TrimLeft(TrimRight(text)); }

bool NeedsTrim(const std::wstring& text) { return !text.empty() && (IsSpace(text.front()) || IsSpace(text.back())); }

void TrimAll(std::vector<std::wstring>& texts) {
    for (auto& t : texts) Trim(t);
}

std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // An empty `from` would match at every position and the loop would never end.
    if (text.empty() || from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::wstring::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains `from` is not
        // replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
        pos += to.size();
    }
    return text;
}

std::wstring EnsureTrailingBackslash(const std::wstring& path) {
    // An empty path stays empty; a lone backslash would mean the root of the current drive.
    if (path.empty() || path.back() == L'\\') return path;
    return path + L'\\';
}

std::vector<std::vector<std::wstring>> SplitIntoBatches(const std::vector<std::wstring>& texts, int batchSize) {
    std::vector<std::vector<std::wstring>> batches;
    // Without a positive size everything goes into one batch, which is there even when `texts` is
    // empty. With a positive size an empty list gives no batches, and 7 texts in threes give
    // batches of 3, 3 and 1.
    if (batchSize <= 0) {
        batches.push_back(texts);
        return batches;
    }
    const std::size_t n = static_cast<std::size_t>(batchSize);
    for (std::size_t i = 0; i < texts.size(); i += n)
        batches.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(i),
                             texts.begin() + static_cast<std::ptrdiff_t>(std::min(i + n, texts.size())));
    return batches;
}

void KeepHeadAndTail(std::vector<std::wstring>& texts, int keep) {
    if (keep < 0 || texts.size() <= static_cast<std::size_t>(keep)) return;
    // Halving rounds down, so an odd `keep` leaves one text fewer: with 5 out of ten, the first
    // two and the last two stay.
    const std::size_t half = static_cast<std::size_t>(keep) / 2;
    std::vector<std::wstring> kept(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(half));
    // The size check above guarantees more than `keep` texts, so head and tail cannot overlap.
    kept.insert(kept.end(), texts.end() - static_cast<std::ptrdiff_t>(half), texts.end());
    texts = std::move(kept);
}

// Counts UTF-16 units of keys and values, without separators or terminators.
std::uint32_t TotalMapTextLength(const StringMap& map) {
    std::uint32_t total = 0;
    for (const auto& [k, v] : map) total += static_cast<std::uint32_t>(k.size() + v.size());
    return total;
}

namespace {
wchar_t NarrowFold(wchar_t c) {
    // std::tolower is defined only for unsigned char values and EOF, so characters above 0xFF are
    // passed through and compare exactly.
    return c <= 0xFF ? static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(c))) : c;
}
}  // namespace

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (NarrowFold(a[i]) != NarrowFold(b[i])) return false;
    return true;
}

bool EqualsNoCaseUpper(const std::wstring& a, const std::wstring& b) {
    // Lengths are compared in full although the texts are compared only up to a NUL, so "a" never
    // equals "a" followed by NUL and more.
    if (a.size() != b.size()) return false;
    std::wstring ua = a, ub = b;
    if (!ua.empty()) CharUpperBuffW(ua.data(), static_cast<DWORD>(ua.size()));
    if (!ub.empty()) CharUpperBuffW(ub.data(), static_cast<DWORD>(ub.size()));
    return wcscmp(ua.c_str(), ub.c_str()) == 0;
}

bool AreMapsEqual(const StringMap& a, const StringMap& b) {
    // Keys in a map are unique, so equal sizes and every entry of `b` found in `a` prove equality
    // without a second pass the other way.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : b) {
        auto it = a.find(k);
        if (it == a.end() || it->second != v) return false;
    }
    return true;
}

bool AreMapsEqualNoCase(const StringMap& a, const StringMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : b) {
        auto it = a.find(k);
        // Only the values ignore case; a key must match exactly.
        if (it == a.end() || !EqualsNoCase(it->second, v)) return false;
    }
    return true;
}

namespace {
StringMap ToMap(const PairList& pairs) {
    StringMap map;
    // When a key is repeated, its last pair wins.
    for (const auto& [k, v] : pairs) map[k] = v;
    return map;
}
}  // namespace

bool ArePairListsEqual(const PairList& a, const PairList& b) {
    if (a.size() != b.size()) return false;
    const StringMap map = ToMap(a);
    for (const auto& [k, v] : b) {
        auto it = map.find(k);
        if (it == map.end() || it->second != v) return false;
    }
    return true;
}

// Lays the new pairs over the old ones and returns the result sorted by key. The two output lists
// are appended to, not cleared, and grow in step, one key for each pair.
PairList MergePairLists(const PairList& oldPairs, const PairList& newPairs, PairList& changedPairs,
                        std::vector<std::wstring>& changedKeys, bool includeRemoved) {
    StringMap merged = ToMap(oldPairs);
    for (const auto& [k, v] : newPairs) {
        auto it = merged.find(k);
        // A value that differs only in case counts as unchanged and the old spelling stays: old
        // "On" with new "on" keeps "On" and reports nothing.
        if (it != merged.end() && EqualsNoCase(it->second, v)) continue;
        merged[k] = v;
        changedPairs.emplace_back(k, v);
        changedKeys.push_back(k);
    }
    if (includeRemoved) {
        StringSet present;
        for (const auto& p : newPairs) present.insert(p.first);
        // Keys found only in the old list are reported with their old value, yet they stay in the
        // returned list. Old (a,1),(b,2) with new (a,1) reports b and still returns both.
        for (const auto& [k, v] : merged) {
            if (present.count(k)) continue;
            changedPairs.emplace_back(k, v);
            changedKeys.push_back(k);
        }
    }
    return PairList(merged.begin(), merged.end());
}

std::wstring ToBase64(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return {};
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD n = 0;
    // With no buffer the call reports the size needed including the terminator, so `out` starts
    // one character longer than the text.
    if (!CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &n)) return {};
    std::wstring out(n, L'\0');
    if (!CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, out.data(), &n)) return {};
    out.resize(n);  // the second call reports the length without the terminator
    return out;
}

std::wstring Sha256Hex(const std::wstring& text) {
    if (text.empty()) return {};
    const std::string utf8 = ToUtf8(text);
    Crypto::Hash hash;
    const Crypto::Bytes hex = hash.ComputeHex(Crypto::Bytes(utf8.begin(), utf8.end()));
    return BytesToWide(hex.data(), hex.size());
}

std::wstring UrlEncode(const std::wstring& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::wstring out;
    // Works byte by byte on UTF-8, so one character can give several escapes: U+00E9 becomes
    // "%c3%a9". A space becomes "+", as in form data, and the hex digits are lower case.
    for (unsigned char c : ToUtf8(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<wchar_t>(c));
        } else if (c == ' ') {
            out.push_back(L'+');
        } else {
            out.push_back(L'%');
            out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
            out.push_back(static_cast<wchar_t>(kHex[c & 0x0F]));
        }
    }
    return out;
}

std::wstring JsonEscape(const std::wstring& text) {
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
            case L'"': out += L"\\\""; break;
            case L'\\': out += L"\\\\"; break;
            case L'\b': out += L"\\b"; break;
            case L'\f': out += L"\\f"; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            case L'\t': out += L"\\t"; break;
            default:
                if (c < 0x20) {
                    out += L"\\u00";
                    out.push_back(kHex[(c >> 4) & 0xF]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::wstring PairsToJsonObject(const PairList& pairs) {
    if (pairs.empty()) return {};
    std::wstring out = L"{";
    bool first = true;
    // Every value is written as a quoted string, numbers included, and repeated keys are all
    // written.
    for (const auto& [k, v] : pairs) {
        if (!first) out += L',';
        first = false;
        out += L'"' + JsonEscape(k) + L"\":\"" + JsonEscape(v) + L'"';
    }
    out += L'}';
    return out;
}

}  // namespace stringutils

std::wstring ToWStringByRef(std::int64_t value) {
    std::wostringstream out;
    out << value;
    return out ? out.str() : std::wstring();
}

std::wstring ToWStringByRef(const char* text) {
    if (!text) return {};
    std::wostringstream out;
    // Widens byte by byte, so this is meant for ASCII; multi-byte UTF-8 is not decoded.
    for (const char* p = text; *p; ++p) out << out.widen(*p);
    return out ? out.str() : std::wstring();
}

namespace {
template <typename T>
T ReadLeadingNumber(const std::wstring& text) {
    if (text.empty()) return -1;
    std::wistringstream in(text);
    T value = 0;
    // Leading white space is skipped and whatever follows the number is ignored: "12ab" gives 12.
    // A number too large for T fails as well, so ToInt answers -1 for "3000000000". A text holding
    // -1 gives the same answer as a failure.
    if (!(in >> value)) return -1;
    return value;
}
}  // namespace

int ToInt(const std::wstring& text) { return ReadLeadingNumber<int>(text); }

std::int64_t WStringToInt64(const std::wstring& text) { return ReadLeadingNumber<std::int64_t>(text); }

std::wstring ToLower(const std::wstring& text) {
    std::wstring out = text;
    for (auto& c : out) {
        // ASCII is folded in place to spare a runtime call per character; the rest follows the C
        // runtime's locale.
        if (c < 0x80) {
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
        } else {
            c = static_cast<wchar_t>(std::towlower(c));
        }
    }
    return out;
}

bool MapFindString(const stringutils::StringMap& map, const std::wstring& key, std::wstring& value) {
    auto it = map.find(key);
    // `value` keeps its content when the key is missing, so a caller can preset a default.
    if (it == map.end()) return false;
    value = it->second;
    return true;
}
