/*
 * Turns a request description into a running WinHTTP request. CreateAsyncRequest checks the
 * headers, lets CreateSession open session and connection, then opens the request, attaches the
 * context value, applies limit and proxy, adds the headers and sends. From there on StatusCallback
 * passes the notifications to the handler behind the context value. A failed start closes the
 * handles it opened and leaves the code in the context's error field.
 */
#include "web/HttpAsyncUtil.h"

#include "web/HttpHeaderRule.h"
#include "web/HttpLogText.h"
#include "web/ResponseLimits.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "web/WinHttpProxyOption.h"

#include <cstring>
#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kUserAgent = L"TorVan";

void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    // The context value is set on the request handle alone, so notifications of session and
    // connection arrive with 0 and are dropped here.
    if (auto* handler = reinterpret_cast<IHttpAsyncHandler*>(context)) handler->AsyncCallback(status, information, length);
}

}  // namespace

// Handles go from the request up to the session, and before the body bytes, which WinHTTP may
// still be reading. completionEvent and contextValue stay, as the client sets them once for all
// its requests.
void HttpAsyncContext::Reset() {
    request.Reset();
    connection.Reset();
    session.Reset();
    error = 0;
    std::memset(readBuffer, 0, sizeof readBuffer);
    bodyBytes.clear();
    requestAnnouncesClosing = false;
}

HttpAsyncUtil::HttpAsyncUtil(const std::wstring& url, const std::wstring& body, const std::wstring& contentType,
                             const std::map<std::wstring, std::wstring>& headers, const std::wstring& verb)
    : body(body), contentType(contentType), headers(headers), verb(verb) {
    SetUrl(url);
}

void HttpAsyncUtil::SetUrl(const std::wstring& newUrl) {
    url = newUrl;
    URL_COMPONENTS components{};
    components.dwStructSize = sizeof components;
    // Lengths of -1 ask WinHttpCrackUrl for pointers into url instead of copies, which is why url
    // is stored first and the parts are copied out below.
    components.dwSchemeLength = static_cast<DWORD>(-1);
    components.dwHostNameLength = static_cast<DWORD>(-1);
    components.dwUrlPathLength = static_cast<DWORD>(-1);
    components.dwExtraInfoLength = static_cast<DWORD>(-1);
    valid = WinHttpCrackUrl(url.c_str(), 0, 0, &components) != FALSE;
    // The parts of an earlier URL stay in the fields; CreateSession goes by valid and refuses the
    // request.
    if (!valid) return;
    host.assign(components.lpszHostName, components.dwHostNameLength);
    port = components.nPort;
    scheme = components.nScheme;
    urlPath.assign(components.lpszUrlPath, components.dwUrlPathLength);
    // The query is kept apart from the path: "/a/b?x=1" gives "/a/b" and "?x=1".
    extraInfo.assign(components.lpszExtraInfo ? components.lpszExtraInfo : L"", components.dwExtraInfoLength);
}

void HttpAsyncUtil::SetHeader(const std::wstring& name, std::int64_t value) {
    // A value already stored under the same name is replaced; an empty name is ignored.
    if (!name.empty()) headers[name] = std::to_wstring(value);
}

std::wstring HttpAsyncUtil::BuildHeaders() const {
    std::map<std::wstring, std::wstring> all = headers;
    // Counts UTF-8 bytes, not characters: "é" adds 2. CreateAsyncRequest sends the result of the
    // same conversion, so the header and the sent length agree.
    all[L"Content-Length"] = std::to_wstring(stringutils::ToUtf8(body).size());
    if (!contentType.empty()) all[L"Content-Type"] = contentType;
    std::wstring block;
    for (const auto& [name, value] : all) block += name + L": " + value + L"\r\n";
    return block;
}

std::wstring HttpAsyncUtil::CheckHeaders() const {
    std::vector<HttpHeaderRule::OutgoingHeader> outgoing;
    // The origin separates the owner's headers from the one the service writes itself;
    // Content-Length is left out because BuildHeaders computes it.
    for (const auto& [name, value] : headers) outgoing.push_back({name, value, HttpHeaderRule::Origin::Added});
    if (!contentType.empty())
        outgoing.push_back({L"Content-Type", contentType, HttpHeaderRule::Origin::Service});
    return HttpHeaderRule::CheckOutgoing(outgoing);
}

bool HttpAsyncUtil::CreateSession(HttpAsyncContext& context) {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::HttpAsyncUtil::CreateSession";
    if (!valid) {
        QELLOG_ERROR(kMethod, L"request is invalid for url %s", url.c_str());
        context.error = ERROR_WINHTTP_INVALID_URL;
        return false;
    }
    DWORD error = 0;
    // The session stays in a local until the connection is open too, so a failure releases it here
    // and the context receives both handles or neither.
    WinHttpHandle session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) {
        error = GetLastError();
        QELLOG_ERROR(kMethod, L"WinHttpOpen failed for url:%s error:%d", url.c_str(), static_cast<int>(error));
    } else if (WinHttpSetStatusCallback(session.Get(), &StatusCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
               WINHTTP_INVALID_STATUS_CALLBACK) {
        error = GetLastError();
        QELLOG_ERROR(kMethod, L"WinHttpSetStatusCallback failed for url:%s error:%d", url.c_str(),
                     static_cast<int>(error));
    } else {
        // The callback is already set on the session, and handles created from it from now on
        // inherit it.
        WinHttpHandle connection(WinHttpConnect(session.Get(), host.c_str(), port, 0));
        if (!connection) {
            error = GetLastError();
            QELLOG_ERROR(kMethod, L"WinHttpConnect failed for url:%s error:%d", url.c_str(), static_cast<int>(error));
        } else {
            context.session = std::move(session);
            context.connection = std::move(connection);
        }
    }
    context.error = error;
    return error == 0;
}

bool HttpAsyncUtil::CreateAsyncRequest(HttpAsyncContext& context) {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::HttpAsyncUtil::CreateAsyncRequest";
    // Checked before any handle is opened: a refused request never reaches the network.
    if (const std::wstring refusal = CheckHeaders(); !refusal.empty()) {
        QELLOG_ERROR(kMethod, L"Request to %s refused: %s", url.c_str(), refusal.c_str());
        context.error = ERROR_WINHTTP_INVALID_HEADER;
        return false;
    }
    if (!CreateSession(context)) return false;

    const std::wstring object = urlPath + extraInfo;
    // Kept in the context because WinHTTP may still read these bytes after WinHttpSendRequest has
    // returned.
    context.bodyBytes = stringutils::ToUtf8(body);
    const std::wstring headerBlock = BuildHeaders();
    QELLOG_INFO(kMethod, L"Async Url:%s verb:%s", url.c_str(), verb.c_str());
    QELLOG_INFO(kMethod, L"Async Headers:%s", HttpLogText::MaskTokenHeaders(headerBlock).c_str());
    QELLOG_INFO(kMethod, L"Async Body:%s", HttpLogText::DescribeBody(body).c_str());

    const DWORD secure = scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    context.request.Reset(WinHttpOpenRequest(context.connection.Get(), verb.c_str(), object.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (!context.request) {
        context.error = GetLastError();
        QELLOG_ERROR(kMethod, L"WinHttpOpenRequest failed for url:%s error:%d", url.c_str(),
                     static_cast<int>(context.error));
        context.connection.Reset();
        context.session.Reset();
        return false;
    }

    DWORD error = 0;
    // contextValue is an IHttpAsyncHandler pointer, the very type StatusCallback casts back to; a
    // pointer to the derived class could hold a different address.
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(context.contextValue);
    if (!WinHttpSetOption(context.request.Get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
        error = GetLastError();
        QELLOG_ERROR(kMethod, L"WinHttpSetOption failed for url:%s error:%d", url.c_str(), static_cast<int>(error));
    } else {
        // Set as soon as the handle carries the value: from here on its closing is announced, also
        // on the failure path below, and SendRequest has to wait for that. Had the option failed,
        // the flag would stay false and nobody would wait.
        context.requestAnnouncesClosing = context.contextValue != nullptr;
        // Where WinHTTP does not know this option, the client measures the block itself.
        DWORD headerLimit = ResponseLimits::Current().headerBytes;
        WinHttpSetOption(context.request.Get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit,
                         sizeof headerLimit);
        // The result is not used: the request goes on whether or not a proxy could be applied.
        ApplyProxy(context);
        if (!WinHttpAddRequestHeaders(context.request.Get(), headerBlock.c_str(), static_cast<DWORD>(-1),
                                      WINHTTP_ADDREQ_FLAG_ADD)) {
            error = GetLastError();
            QELLOG_ERROR(kMethod, L"WinHttpAddRequestHeaders failed for url:%s error:%d", url.c_str(),
                         static_cast<int>(error));
        } else {
            // The total length equals the length passed here, so no later write is needed; an
            // empty body passes no data pointer. Success means the sending has started, and its
            // outcome comes as a notification.
            const DWORD length = static_cast<DWORD>(context.bodyBytes.size());
            if (!WinHttpSendRequest(context.request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    length ? context.bodyBytes.data() : WINHTTP_NO_REQUEST_DATA, length, length, 0)) {
                error = GetLastError();
                QELLOG_ERROR(kMethod, L"WinHttpSendRequest failed for url:%s error:%d", url.c_str(),
                             static_cast<int>(error));
            }
        }
    }
    if (error) {
        QELLOG_INFO(kMethod, L"Destroying all handles for url %s", url.c_str());
        context.request.Reset();
        context.connection.Reset();
        context.session.Reset();
    }
    context.error = error;
    return error == 0;
}

// True when the helper reports 0, its code for no error.
bool HttpAsyncUtil::ApplyProxy(HttpAsyncContext& context) {
    return WinHttpProxyOption::ApplyPublishedProxy(context.session.Get(), context.request.Get(), url,
                                                   L"Torvan::TVQEL::HttpAsyncUtil::ApplyProxy") == 0;
}

}  // namespace Torvan::TVQEL
