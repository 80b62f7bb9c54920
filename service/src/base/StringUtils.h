// Conversions, formatting, splitting, comparison and encoding of texts. The service works in wide
// (UTF-16) strings; UTF-8 appears only at the borders. Stateless and thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace stringutils {

using PairList = std::vector<std::pair<std::wstring, std::wstring>>;
using StringMap = std::map<std::wstring, std::wstring>;
using StringSet = std::unordered_set<std::wstring>;

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
std::wstring FromUtf8Copy(std::string text);
std::wstring BytesToWide(const unsigned char* bytes, std::size_t length);

// printf-style with the C runtime's wide printf ("%s" takes a wide string). A format error
// throws std::out_of_range("invalid string position").
std::wstring Format(const wchar_t* format, ...);
std::wstring FormatV(const wchar_t* format, va_list args);

std::wstring ToWString(const wchar_t* text);
std::wstring NewGuidString();
// The local wall-clock time of `utcSeconds`, read back as if it were UTC.
std::int64_t LocalTimeAsEpoch(std::time_t utcSeconds);
// What std::time(nullptr) answers, read from the system clock alone: the C runtime's time() asks
// for the time-zone information on every call, which costs more than the rest of an event's
// handling on a hot path.
std::time_t UtcNowSeconds();

std::vector<std::wstring> Split(const std::wstring& text, wchar_t delimiter);
void SplitUnique(const std::wstring& text, wchar_t delimiter, StringSet& out);
std::wstring& Trim(std::wstring& text);
// True when Trim would change `text`.
bool NeedsTrim(const std::wstring& text);
std::wstring& TrimLeft(std::wstring& text);
std::wstring& TrimRight(std::wstring& text);
void TrimAll(std::vector<std::wstring>& texts);
std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to);
std::wstring EnsureTrailingBackslash(const std::wstring& path);
std::vector<std::vector<std::wstring>> SplitIntoBatches(const std::vector<std::wstring>& texts, int batchSize);
void KeepHeadAndTail(std::vector<std::wstring>& texts, int keep);
std::uint32_t TotalMapTextLength(const StringMap& map);

// Folds only what the C runtime's narrow lower-casing folds (A-Z in the default locale).
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
// Full Unicode upper-casing, compared up to the first NUL.
bool EqualsNoCaseUpper(const std::wstring& a, const std::wstring& b);
bool AreMapsEqual(const StringMap& a, const StringMap& b);
bool AreMapsEqualNoCase(const StringMap& a, const StringMap& b);
bool ArePairListsEqual(const PairList& a, const PairList& b);
PairList MergePairLists(const PairList& oldPairs, const PairList& newPairs, PairList& changedPairs,
                        std::vector<std::wstring>& changedKeys, bool includeRemoved);

std::wstring ToBase64(const std::vector<unsigned char>& bytes);
// Upper-case hex SHA-256 of the UTF-8 text; empty for an empty text. Throws Crypto::Error.
std::wstring Sha256Hex(const std::wstring& text);
std::wstring UrlEncode(const std::wstring& text);
// {"k":"v",...} in pair order, texts escaped as JSON requires; empty for an empty list.
std::wstring PairsToJsonObject(const PairList& pairs);
// A text as the body of a JSON string (without the quotes).
std::wstring JsonEscape(const std::wstring& text);

}  // namespace stringutils

std::wstring ToWStringByRef(std::int64_t value);
std::wstring ToWStringByRef(const char* text);
// -1 for an empty text or one that does not begin with a number.
int ToInt(const std::wstring& text);
std::int64_t WStringToInt64(const std::wstring& text);
std::wstring ToLower(const std::wstring& text);
bool MapFindString(const stringutils::StringMap& map, const std::wstring& key, std::wstring& value);
