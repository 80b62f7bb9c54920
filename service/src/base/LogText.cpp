/*
 * Shortens ids, URLs and long texts so that log lines can be told apart without carrying the whole
 * value. MaskedUrl cuts a URL into host, path and query; the path is walked segment by segment and
 * the query pair by pair, and both hand the parts to hide to MaskedId. The functions share no
 * state and return new strings, leaving their input as it was.
 */
#include "base/LogText.h"

namespace Torvan::TVQEL {

namespace {

bool HasDigit(const std::wstring& text) {
    for (const wchar_t c : text)
        if (c >= L'0' && c <= L'9') return true;
    return false;
}

// One path segment: an identifier of its own, or "Name(value)" with the value as the identifier.
std::wstring MaskedSegment(const std::wstring& segment) {
    const std::size_t open = segment.find(L'(');
    const std::size_t close = segment.rfind(L')');
    // The first "(" and the last ")" bound the value, so inner brackets stay part of it:
    // "F(ab(12)x)" masks "ab(12)x" as one id and gives "F(ab(1...(7))".
    if (open != std::wstring::npos && close != std::wstring::npos && close > open)
        return segment.substr(0, open + 1) + MaskedId(segment.substr(open + 1, close - open - 1)) +
               segment.substr(close);
    // An empty segment, such as the one before a leading slash, has no digit and stays empty.
    return HasDigit(segment) ? MaskedId(segment) : segment;
}

std::wstring MaskedPath(const std::wstring& path) {
    std::wstring out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find(L'/', start);
        out += MaskedSegment(path.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) return out;
        out += L'/';
        start = slash + 1;
    }
}

// "a=1&b=2": every value masked, names and separators kept.
std::wstring MaskedQuery(const std::wstring& query) {
    std::wstring out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = query.find(L'&', start);
        const std::wstring pair = query.substr(start, amp == std::wstring::npos ? std::wstring::npos : amp - start);
        // Only the first "=" splits the pair, so "t=ab=cdef" keeps "t=" and masks "ab=cdef" to
        // "ab=c...(7)".
        const std::size_t equals = pair.find(L'=');
        if (equals == std::wstring::npos)
            out += pair.empty() ? pair : MaskedId(pair);
        else if (equals + 1 == pair.size())
            out += pair;
        else
            out += pair.substr(0, equals + 1) + MaskedId(pair.substr(equals + 1));
        if (amp == std::wstring::npos) return out;
        out += L'&';
        start = amp + 1;
    }
}

}  // namespace

std::wstring MaskedId(const std::wstring& id) {
    if (id.empty()) return L"(empty)";
    return id.substr(0, 4) + L"...(" + std::to_wstring(id.size()) + L")";
}

std::wstring MaskedUrl(const std::wstring& url) {
    // The host ends at the first "/" after "scheme://", or at the query when there is no path.
    std::size_t pathStart = 0;
    const std::size_t scheme = url.find(L"://");
    if (scheme != std::wstring::npos) {
        pathStart = url.find_first_of(L"/?", scheme + 3);
        if (pathStart == std::wstring::npos) return url;
    }
    const std::size_t query = url.find(L'?', pathStart);
    std::wstring out = url.substr(0, pathStart);
    out += MaskedPath(url.substr(pathStart, query == std::wstring::npos ? std::wstring::npos : query - pathStart));
    if (query != std::wstring::npos) out += L'?' + MaskedQuery(url.substr(query + 1));
    return out;
}

std::wstring CappedText(const std::wstring& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, limit) + L"...(" + std::to_wstring(text.size()) + L" characters)";
}

}  // namespace Torvan::TVQEL
