// Readers of a raw response header block ("Name: value" lines ended by "\r\n"): one header's
// value, the entity tag, the max-age of the cache directives, and all headers as a map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace Torvan::TVQEL {

class CTvHttpResponseHandler {
public:
    using KeyFilter = std::function<bool(const std::wstring& key)>;

    // Every "name: value" line as map[lower-cased name] = trimmed value (a later line replaces an
    // earlier one); with a filter, only the names it accepts.
    static void ExtractHeaders(const std::wstring& rawHeaders, KeyFilter filter,
                               std::map<std::wstring, std::wstring>& headers);
    // The value of the first header named `key` (letter case aside; a trailing ":" in the key is
    // ignored): everything after the name's colon, untrimmed.
    static bool GetKeyValue(const std::wstring& rawHeaders, const std::wstring& key, std::wstring& value);
    static bool GetETag(const std::wstring& rawHeaders, std::wstring& etag);
    static bool GetMaxAge(const std::wstring& rawHeaders, std::int64_t& seconds);
};

// A value written through a wide string stream with its default formatting; empty when that fails.
template <typename T>
std::wstring ToWString(T value) {
    std::wostringstream out;
    out << value;
    return out ? out.str() : std::wstring();
}

// A narrow C string is widened byte by byte.
template <>
inline std::wstring ToWString<const char*>(const char* value) {
    if (!value) return {};
    std::wstring out;
    for (const char* c = value; *c; ++c) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return out;
}

}  // namespace Torvan::TVQEL
