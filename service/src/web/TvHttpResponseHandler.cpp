/*
 * Picks values out of a raw header block by text search, one line at a time. Each reader starts
 * from Lines; ExtractHeaders and GetKeyValue cut a line at its first colon, while GetMaxAge
 * searches the whole line. GetETag builds on GetKeyValue and adds trimming and the header rule.
 * The readers that return a bool write their output only on success, so a caller's earlier value
 * survives a false.
 */
#include "web/TvHttpResponseHandler.h"

#include "base/StringUtils.h"
#include "web/HttpHeaderRule.h"
#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

namespace {

// The header lines without their line ends.
std::vector<std::wstring> Lines(const std::wstring& rawHeaders) {
    // Splitting at the line feed and then dropping a carriage return also accepts lines that end
    // in a bare line feed.
    std::vector<std::wstring> lines = stringutils::Split(rawHeaders, L'\n');
    for (auto& line : lines)
        if (!line.empty() && line.back() == L'\r') line.pop_back();
    return lines;
}

}  // namespace

void CTvHttpResponseHandler::ExtractHeaders(const std::wstring& rawHeaders, KeyFilter filter,
                                            std::map<std::wstring, std::wstring>& headers) {
    for (const std::wstring& line : Lines(rawHeaders)) {
        const size_t colon = line.find(L':');
        // Skips the status line, such as "HTTP/1.1 200 OK", and the empty line at the end.
        if (colon == std::wstring::npos) continue;
        std::wstring key = line.substr(0, colon);
        key = ToLower(stringutils::Trim(key));
        // The filter sees the trimmed, lower-cased name, so it must compare with lower case; an
        // empty filter lets every name through.
        if (filter && !filter(key)) continue;
        std::wstring value = line.substr(colon + 1);
        stringutils::Trim(value);
        QELLOG_INFO(L"Torvan::TVQEL::CTvHttpResponseHandler::ExtractHeaders", L"key %s with value %s added to the headers...",
                    key.c_str(), value.c_str());
        headers[key] = value;
    }
}

bool CTvHttpResponseHandler::GetKeyValue(const std::wstring& rawHeaders, const std::wstring& key, std::wstring& value) {
    std::wstring name = key;
    if (!name.empty() && name.back() == L':') name.pop_back();
    for (const std::wstring& line : Lines(rawHeaders)) {
        const size_t colon = line.find(L':');
        if (colon == std::wstring::npos || !stringutils::EqualsNoCase(line.substr(0, colon), name)) continue;
        value = line.substr(colon + 1);
        QELLOG_INFO(L"Torvan::TVQEL::CTvHttpResponseHandler::GetKeyValue", L"value fetched from the response %s:",
                    value.c_str());
        return true;
    }
    return false;
}

bool CTvHttpResponseHandler::GetETag(const std::wstring& rawHeaders, std::wstring& etag) {
    std::wstring value;
    if (!GetKeyValue(rawHeaders, L"etag:", value)) return false;
    // GetKeyValue keeps the space after the colon, so it is removed before the tag is checked and
    // stored.
    stringutils::Trim(value);
    // The tag goes back to the server in the owner's next If-None-Match: a tag that could not
    // go out as it stands is dropped here, so the stored one stays in force.
    if (const std::wstring refusal = HttpHeaderRule::CheckHeader(L"If-None-Match", value); !refusal.empty()) {
        QELLOG_WARN(L"Torvan::TVQEL::CTvHttpResponseHandler::GetETag", L"Entity tag of the response dropped: %s",
                    refusal.c_str());
        return false;
    }
    etag = value;
    return true;
}

bool CTvHttpResponseHandler::GetMaxAge(const std::wstring& rawHeaders, std::int64_t& seconds) {
    for (const std::wstring& line : Lines(rawHeaders)) {
        if (ToLower(line).find(L"cache-control:") == std::wstring::npos) continue;
        // "Cache-Control: public, max-age=600" splits into "Cache-Control: public" and "
        // max-age=600"; the text after "=" in the second gives 600. The first piece with a max-age
        // wins.
        for (const std::wstring& directive : stringutils::Split(line, L',')) {
            const std::wstring lower = ToLower(directive);
            if (lower.find(L"max-age=") == std::wstring::npos) continue;
            seconds = WStringToInt64(lower.substr(lower.find(L'=') + 1));
            return true;
        }
    }
    return false;
}

}  // namespace Torvan::TVQEL
