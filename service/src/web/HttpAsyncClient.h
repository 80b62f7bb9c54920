// One streaming request over asynchronous WinHTTP: the response is read in chunks of at most
// 8192 bytes on WinHTTP's threads and handed to a listener, chunk by chunk, then its end or its
// failure. The owner may cancel at any time and closes the client once the request has ended.
// A header block beyond the response limit (web/ResponseLimits.h), and a body beyond it unless
// the request is streamed, end the request as a failure. StopAll ends every request in flight
// and refuses new ones, for good.
#pragma once

#include "web/HttpAsyncUtil.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Torvan::TVQEL {

struct HttpAsyncResponse {
    std::uint32_t error = 0;
    std::uint32_t httpStatus = 0;
    std::wstring text;  // decoded chunks, when partial-response collection is on
    std::map<std::wstring, std::wstring> headers;
};

// Called on WinHTTP's threads; must not call back into the client.
class HttpRequestHandler {
public:
    virtual void onProgress(const char* bytes, std::uint32_t count) = 0;
    virtual void OnComplete(HttpAsyncResponse* response) = 0;
    virtual void OnError(HttpAsyncResponse* response) = 0;

protected:
    ~HttpRequestHandler() = default;
};

class HttpAsyncClient : public IHttpAsyncHandler {
public:
    HttpAsyncClient(bool saveHeaders, bool partialResponse);
    virtual ~HttpAsyncClient();
    HttpAsyncClient(const HttpAsyncClient&) = delete;
    HttpAsyncClient& operator=(const HttpAsyncClient&) = delete;

    // Starts the request; false when it could not be started, one is still open or StopAll ran.
    bool SendRequest(HttpAsyncUtil& request, HttpRequestHandler* listener);
    // The open request's HTTP status once its headers arrived, else 0; any thread.
    std::uint32_t HttpStatus() const { return m_status.load(); }

    // Cancels every request of the process in flight and refuses every later one.
    static void StopAll();
    static bool IsStopped() { return s_stopped.load(); }
    bool Cancel();
    // Waits for the end of the request, then closes its handles; false when none was open.
    bool Close();

    void AsyncCallback(DWORD status, void* information, DWORD length) override;

private:
    DWORD OnHeadersAvailable();
    DWORD OnReadComplete(DWORD count);
    void Fail(DWORD status, DWORD error);
    // WinHTTP still calls the handler until it announced that the request handle is closing.
    void WaitUntilRequestClosed();

    HttpAsyncResponse m_response;
    HttpAsyncContext m_context;
    HANDLE m_completionEvent = nullptr;
    HANDLE m_requestClosedEvent = nullptr;
    CRITICAL_SECTION m_lock;
    HttpRequestHandler* m_listener = nullptr;
    // The body's length as the response announced it (-1: none) and what arrived of it.
    std::int64_t m_announcedBytes = -1;
    std::uint64_t m_receivedBytes = 0;
    std::uint64_t m_bodyLimit = 0;  // 0: streamed, no limit
    std::atomic<std::uint32_t> m_status{0};
    const bool m_saveHeaders;
    const bool m_partialResponse;

    // The clients StopAll reaches. Taken before a client's own lock, never while holding it.
    static std::mutex s_lock;
    static std::set<HttpAsyncClient*> s_open;
    static std::atomic<bool> s_stopped;
};

}  // namespace Torvan::TVQEL
