// The description of one asynchronous WinHTTP request and the steps that start it: an
// asynchronous session with the status callback, the request with its headers, UTF-8 body and
// the published proxy. What happens after the start arrives as notifications (HttpAsyncClient).
#pragma once

#include "web/WinHttpHandle.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <map>
#include <string>

namespace Torvan::TVQEL {

// The target of the status notifications of a request whose context value points at it.
class IHttpAsyncHandler {
public:
    virtual void AsyncCallback(DWORD status, void* information, DWORD length) = 0;

protected:
    ~IHttpAsyncHandler() = default;
};

inline constexpr DWORD kAsyncReadSize = 8192;

// The WinHTTP state of one request.
struct HttpAsyncContext {
    WinHttpHandle session;
    WinHttpHandle connection;
    WinHttpHandle request;
    DWORD error = 0;
    unsigned char readBuffer[kAsyncReadSize] = {};
    HANDLE completionEvent = nullptr;  // not owned
    IHttpAsyncHandler* contextValue = nullptr;
    std::string bodyBytes;
    // The request handle carries the context value, so WinHTTP will still announce its closing
    // to the handler.
    bool requestAnnouncesClosing = false;

    void Reset();
};

class HttpAsyncUtil {
public:
    HttpAsyncUtil() = default;
    HttpAsyncUtil(const std::wstring& url, const std::wstring& body, const std::wstring& contentType,
                  const std::map<std::wstring, std::wstring>& headers, const std::wstring& verb);

    // Replaces the URL and cracks it; `valid` tells whether that worked.
    void SetUrl(const std::wstring& url);

    bool CreateSession(HttpAsyncContext& context);
    bool CreateAsyncRequest(HttpAsyncContext& context);
    bool ApplyProxy(HttpAsyncContext& context);
    // The header block as sent: the owner's headers with "Content-Type" (when there is a content
    // type) and "Content-Length" of the UTF-8 body, in name order. The owner's map is not changed.
    std::wstring BuildHeaders() const;
    // Empty when every header may go out (web/HttpHeaderRule.h), otherwise why not; the owner's
    // headers may not take a name the client or WinHTTP writes.
    std::wstring CheckHeaders() const;
    void SetHeader(const std::wstring& name, std::int64_t value);

    std::wstring url;
    std::wstring body;
    std::wstring contentType;
    std::map<std::wstring, std::wstring> headers;
    std::wstring verb;
    // The cracked URL.
    std::wstring host;
    INTERNET_PORT port = 0;
    INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
    std::wstring urlPath;
    std::wstring extraInfo;
    bool valid = false;
    // A streamed answer (the push session's) has no end and no body limit: its listener bounds
    // what it keeps. Any other answer is held to the body limit (web/ResponseLimits.h).
    bool streamed = false;
};

}  // namespace Torvan::TVQEL
