/*
 * Runs one HTTP request at a time through asynchronous WinHTTP and reports its progress to a
 * listener. SendRequest starts it; from then on the notifications reaching AsyncCallback trigger
 * the next WinHTTP call, until OnReadComplete sees an empty read or Fail records an error, and
 * either of them sets the completion event. Close waits for that event and releases the handles,
 * after which the client can send again. A process-wide registry of clients lets StopAll cancel
 * what is open.
 */
#include "web/HttpAsyncClient.h"

#include "Logging/SaturatingMath.h"
#include "web/HttpLogText.h"
#include "web/ResponseLimits.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace Torvan::TVQEL {

std::mutex HttpAsyncClient::s_lock;
std::set<HttpAsyncClient*> HttpAsyncClient::s_open;
std::atomic<bool> HttpAsyncClient::s_stopped{false};

namespace {

constexpr const wchar_t* kLimitLocation = L"Torvan::TVQEL::HttpAsyncClient::Limits";

// Bounds the wait for WinHTTP's last notification of a closed request handle; WinHTTP sends it
// right after the close, so reaching this means WinHTTP has lost track of the handle.
constexpr DWORD kRequestClosedWaitMs = 30000;

class LockScope {
public:
    explicit LockScope(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
    ~LockScope() { LeaveCriticalSection(&m_lock); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    CRITICAL_SECTION& m_lock;
};

}  // namespace

HttpAsyncClient::HttpAsyncClient(bool saveHeaders, bool partialResponse)
    : m_saveHeaders(saveHeaders), m_partialResponse(partialResponse) {
    InitializeCriticalSection(&m_lock);
    // Both events are manual-reset: once signalled they stay so for later waits, until Close
    // resets this one and SendRequest the other.
    m_completionEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_requestClosedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_context.completionEvent = m_completionEvent;
    m_context.contextValue = this;
}

HttpAsyncClient::~HttpAsyncClient() {
    {
        // Leaving the registry first, under its lock, keeps StopAll from reaching a client that is
        // being destroyed; the lock is given up before the waits below.
        std::lock_guard<std::mutex> registry(s_lock);
        s_open.erase(this);
    }
    Close();
    WaitUntilRequestClosed();
    if (m_completionEvent) CloseHandle(m_completionEvent);
    if (m_requestClosedEvent) CloseHandle(m_requestClosedEvent);
    DeleteCriticalSection(&m_lock);
}

void HttpAsyncClient::StopAll() {
    std::lock_guard<std::mutex> registry(s_lock);
    s_stopped.store(true);
    for (HttpAsyncClient* client : s_open) client->Cancel();
}

bool HttpAsyncClient::SendRequest(HttpAsyncUtil& request, HttpRequestHandler* listener) {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::HttpAsyncClient::SendRequest";
    {
        std::lock_guard<std::mutex> registry(s_lock);
        // The entry stays until the destructor, also between requests; being a set, the registry
        // holds a reused client once.
        if (!s_stopped.load()) s_open.insert(this);
    }
    bool started = false;
    {
        LockScope lock(m_lock);
        // The session handle marks the client as in use: it outlasts Cancel and the end of the
        // response, until Close drops it.
        if (m_context.session) return false;
        // Checked again under the client's lock: a StopAll since the registration found nothing
        // to cancel yet, so it is this check that refuses the request.
        if (s_stopped.load()) {
            QELLOG_INFO(kMethod, L"Rejecting request to server as service is already stopped.");
            m_response = HttpAsyncResponse{};
            m_response.error = ERROR_WINHTTP_OPERATION_CANCELLED;
            return false;
        }
        m_response = HttpAsyncResponse{};
        m_listener = listener;
        m_announcedBytes = -1;
        m_receivedBytes = 0;
        m_bodyLimit = request.streamed ? 0 : ResponseLimits::Current().bodyBytes;
        m_status = 0;
        m_context.Reset();
        // Must come before the start: a signal left from the previous request would end the next
        // wait for the closing at once.
        ResetEvent(m_requestClosedEvent);
        started = request.CreateAsyncRequest(m_context);
        if (started) return true;
    }
    // A start that failed after the request handle took our context value: its closing is
    // still announced to us.
    WaitUntilRequestClosed();
    return false;
}

// Closes just the request handle; connection and session remain, so that Close still goes through
// its full sequence.
bool HttpAsyncClient::Cancel() {
    LockScope lock(m_lock);
    if (!m_context.request) return false;
    m_context.request.Reset();
    return true;
}

bool HttpAsyncClient::Close() {
    {
        LockScope lock(m_lock);
        if (!m_context.session) return false;
    }
    // Waits without the lock, because the notifications that lead to this event need it.
    WaitForSingleObject(m_completionEvent, INFINITE);
    {
        LockScope lock(m_lock);
        m_context.request.Reset();
    }
    WaitUntilRequestClosed();
    LockScope lock(m_lock);
    m_context.connection.Reset();
    m_context.session.Reset();
    // Reset after the wait for the closing notification, so that a late callback of this request
    // does not leave the event set for the next one.
    ResetEvent(m_completionEvent);
    return true;
}

// Call it without holding the client's lock, since a callback still running may need that lock. It
// returns at once when no context value was attached; the flag is cleared even after a timeout, so
// a second call does not wait again.
void HttpAsyncClient::WaitUntilRequestClosed() {
    if (!m_context.requestAnnouncesClosing) return;
    if (WaitForSingleObject(m_requestClosedEvent, kRequestClosedWaitMs) != WAIT_OBJECT_0)
        QELLOG_ERROR(L"Torvan::TVQEL::HttpAsyncClient::WaitUntilRequestClosed",
                     L"no closing notification for the request handle");
    m_context.requestAnnouncesClosing = false;
}

// A normal request passes through SENDREQUEST_COMPLETE and HEADERS_AVAILABLE, then DATA_AVAILABLE
// and READ_COMPLETE in turn until a read brings 0 bytes. Each step issues the next asynchronous
// call, whose result arrives as another notification; a call that fails at once goes to Fail.
void HttpAsyncClient::AsyncCallback(DWORD status, void* information, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // The thread waiting for this event may go on to destroy the client, so no member is
        // touched afterwards.
        SetEvent(m_requestClosedEvent);
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
        if (result && result->dwError) Fail(status, result->dwError);
        return;
    }

    LockScope lock(m_lock);
    DWORD error = 0;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (information) error = *static_cast<const DWORD*>(information);
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            error = OnHeadersAvailable();
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
            // With 20000 bytes announced, 8192 are read now; with 0 announced, the empty read
            // completes with length 0, which OnReadComplete takes as the end.
            const DWORD announced = information ? *static_cast<const DWORD*>(information) : 0;
            std::memset(m_context.readBuffer, 0, sizeof m_context.readBuffer);
            // Bytes beyond one buffer are announced again after this read.
            if (!WinHttpReadData(m_context.request.Get(), m_context.readBuffer, std::min(announced, kAsyncReadSize),
                                 nullptr))
                error = GetLastError();
            break;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            error = OnReadComplete(length);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(m_context.request.Get(), nullptr)) error = GetLastError();
            break;
        default:
            break;
    }
    if (error) Fail(status, error);
}

void HttpAsyncClient::Fail(DWORD status, DWORD error) {
    QELLOG_ERROR(L"Torvan::TVQEL::HttpAsyncClient::AsyncCallback", L"AsyncCallback: Failure in InternetStatus:%lu Error=%lu",
                 status, error);
    m_context.error = error;
    m_response.error = error;
    // The listener is told before the event is set: once it is set, the owner can get out of Close
    // and destroy the listener.
    if (m_listener) m_listener->OnError(&m_response);
    SetEvent(m_completionEvent);
}

// Returns 0, or the error that AsyncCallback hands to Fail. The refusals come before
// WinHttpQueryDataAvailable, so the body of a refused answer is not asked for.
DWORD HttpAsyncClient::OnHeadersAvailable() {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::HttpAsyncClient::OnHeadersAvailable";
    DWORD statusCode = 0, size = sizeof statusCode;
    if (!WinHttpQueryHeaders(m_context.request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &statusCode, &size, WINHTTP_NO_HEADER_INDEX))
        return GetLastError();
    m_response.httpStatus = statusCode;
    // Published before the limit checks, so HttpStatus tells the status even of an answer refused
    // below.
    m_status = statusCode;
    const std::uint32_t headerLimit = ResponseLimits::Current().headerBytes;
    DWORD headerBytes = 0;
    // Asking without a buffer is meant to fail and yields the size in bytes of the UTF-16 text;
    // 3000 bytes therefore count as 1500 against the limit.
    if (!WinHttpQueryHeaders(m_context.request.Get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             WINHTTP_NO_OUTPUT_BUFFER, &headerBytes, WINHTTP_NO_HEADER_INDEX) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && headerBytes / sizeof(wchar_t) > headerLimit) {
        QELLOG_ERROR(kLimitLocation, L"Answer refused: its header block of %u bytes is over the limit of %u bytes",
                     static_cast<unsigned>(headerBytes / sizeof(wchar_t)), headerLimit);
        return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    }
    wchar_t length[32] = {};
    DWORD lengthSize = sizeof length;
    if (WinHttpQueryHeaders(m_context.request.Get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                            &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
        wchar_t* end = nullptr;
        const long long announced = std::wcstoll(length, &end, 10);
        // Text that is not a number leaves -1, which turns off both the announced-size check and
        // the cut-short check.
        if (end != length && announced >= 0) m_announcedBytes = announced;
    }
    if (m_bodyLimit && m_announcedBytes >= 0 && static_cast<std::uint64_t>(m_announcedBytes) > m_bodyLimit) {
        QELLOG_ERROR(kLimitLocation, L"Answer refused: its announced body of %s bytes is over the limit of %s bytes",
                     std::to_wstring(m_announcedBytes).c_str(), std::to_wstring(m_bodyLimit).c_str());
        return ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW;
    }

    if (m_saveHeaders) {
        QELLOG_INFO(kMethod, L"saving response headers");
        DWORD bytes = 0;
        if (!WinHttpQueryHeaders(m_context.request.Get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                 WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
            if (WinHttpQueryHeaders(m_context.request.Get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                    WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
                const std::wstring raw(buffer.data(), bytes / sizeof(wchar_t));
                QELLOG_INFO(kMethod, L"response headers:%s", raw.c_str());
                m_response.headers.clear();
                for (const std::wstring& line : stringutils::Split(stringutils::ReplaceAll(raw, L"\r\n", L"\n"), L'\n')) {
                    const size_t colon = line.find(L':');
                    // The status line, such as "HTTP/1.1 200 OK", has no colon and is skipped; a
                    // name that comes twice keeps its last value.
                    if (colon == std::wstring::npos) continue;
                    m_response.headers[line.substr(0, colon)] = line.substr(colon + 1);
                }
            }
        }
    }
    if (!WinHttpQueryDataAvailable(m_context.request.Get(), nullptr)) return GetLastError();
    return 0;
}

DWORD HttpAsyncClient::OnReadComplete(DWORD count) {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::HttpAsyncClient::OnReadComplete";
    if (count == 0) {
        // A success cut short ends as a failure, never as a complete answer with half a body.
        const bool success = m_response.httpStatus >= 200 && m_response.httpStatus <= 299;
        // With status 200, 600 of 1000 announced bytes end as a failure; with status 404 the same
        // body completes.
        if (success && m_announcedBytes >= 0 && m_receivedBytes < static_cast<std::uint64_t>(m_announcedBytes)) {
            QELLOG_ERROR(kMethod, L"Response body cut short: %s of %s announced bytes arrived",
                         std::to_wstring(m_receivedBytes).c_str(), std::to_wstring(m_announcedBytes).c_str());
            return ERROR_WINHTTP_CONNECTION_ERROR;
        }
        QELLOG_INFO(kMethod, L"read complete");
        if (m_listener) m_listener->OnComplete(&m_response);
        SetEvent(m_completionEvent);
        return 0;
    }
    QELLOG_TRACK(kMethod, L"read progress");
    // Tested before the chunk is counted, collected or passed on: with a limit of 10000 and 9000
    // bytes received, a chunk of 2000 is refused whole. The sum saturates, so it cannot wrap round
    // to a value below the limit.
    const std::uint64_t received = Ostrel::SaturatingAdd<std::uint64_t>(m_receivedBytes, count);
    if (m_bodyLimit && received > m_bodyLimit) {
        QELLOG_ERROR(kLimitLocation, L"Answer refused: its body of %s bytes or more is over the limit of %s bytes",
                     std::to_wstring(received).c_str(), std::to_wstring(m_bodyLimit).c_str());
        return ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW;
    }
    m_receivedBytes = received;
    if (m_partialResponse) {
        const std::wstring text =
            stringutils::FromUtf8(std::string(reinterpret_cast<const char*>(m_context.readBuffer), count));
        QELLOG_INFO(kMethod, L"OnReadComplete: Partial response %s", HttpLogText::DescribeBody(text).c_str());
        m_response.text += text;
    }
    // The pointer leads into the read buffer, which the next DATA_AVAILABLE clears, so a listener
    // must copy what it wants to keep.
    if (m_listener) m_listener->onProgress(reinterpret_cast<const char*>(m_context.readBuffer), count);
    if (!WinHttpQueryDataAvailable(m_context.request.Get(), nullptr)) return GetLastError();
    return 0;
}

}  // namespace Torvan::TVQEL
