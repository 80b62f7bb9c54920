/*
 * Decides whether a request header may go out and words the refusal when it may not. CheckOutgoing
 * runs CheckHeader over a list and stops at the first refusal; CheckHeader tests the name, then
 * the value, then whether an added header takes a reserved name. An empty string means accepted,
 * so callers test the result for emptiness.
 */
#include "web/HttpHeaderRule.h"

#include "base/StringUtils.h"
#include "policydata/TvPPMeteringRequest.h"
#include "web/HttpLogText.h"

#include <cwchar>

namespace Torvan::TVQEL::HttpHeaderRule {

namespace {

// Written by the service for every request, or by WinHTTP from the request itself.
constexpr const wchar_t* kReservedNames[] = {
    L"QEL-Version", L"QEL-TrackAppId", L"QEL-Locale", L"QEL-DeviceTime",
    L"Host", L"Content-Length", L"Content-Type", L"Connection", L"Transfer-Encoding", L"User-Agent",
    L"Keep-Alive", L"Proxy-Connection", L"Proxy-Authorization", L"TE", L"Trailer", L"Upgrade", L"Expect",
};

}  // namespace

bool IsReservedName(const std::wstring& name) {
    // Letter case is ignored, so "host" is as reserved as "Host".
    for (const wchar_t* reserved : kReservedNames)
        if (stringutils::EqualsNoCase(name, reserved)) return true;
    return HttpLogText::IsTokenHeader(name);
}

std::wstring CheckHeader(const std::wstring& name, const std::wstring& value, Origin origin) {
    // The metering check is the one rule for characters: what it refuses in a pair is refused in
    // every header.
    if (!CTvPPMeteringRequest::IsSafeHeaderName(name))
        return L"header name '" + Printable(name) + L"' is not a token";
    // The name has passed its check by now, so the refusal can quote it without Printable.
    if (!CTvPPMeteringRequest::IsSafeHeaderValue(value))
        return L"value of header '" + name + L"' holds a control or line-separator character";
    // Origin::Service skips this test, which is how the service can write "QEL-Version" itself.
    if (origin == Origin::Added && IsReservedName(name))
        return L"header '" + name + L"' may only be written by the service";
    return {};
}

std::wstring CheckOutgoing(const std::vector<OutgoingHeader>& headers) {
    for (const OutgoingHeader& header : headers)
        if (std::wstring refusal = CheckHeader(header.name, header.value, header.origin); !refusal.empty())
            return refusal;
    return {};
}

std::wstring Printable(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(c);
            continue;
        }
        wchar_t escaped[8];
        std::swprintf(escaped, 8, L"\\u%04X", static_cast<unsigned>(c));
        out += escaped;
    }
    return out;
}

}  // namespace Torvan::TVQEL::HttpHeaderRule
