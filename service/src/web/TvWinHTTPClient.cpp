/*
 * Runs one HTTP exchange over blocking WinHTTP calls, then hands out the body in decoded chunks.
 * Request sends the headers and body and waits for the response headers; the caller then reads the
 * status, the headers and the body, through GetBody or ReadLine. Meanwhile StopAll or the deadline
 * timer may end the exchange from another thread by closing its handles. The blocked call then
 * fails, and Failure replaces its raw error with the recorded cause. One static lock guards the
 * handles, the flags and the set of open clients.
 */
#include "web/TvWinHTTPClient.h"

#include "Logging/SaturatingMath.h"
#include "web/HttpLogText.h"
#include "base/LogText.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "web/ResponseLimits.h"
#include "web/WinHttpProxyOption.h"

#include <algorithm>
#include <cwchar>
#include <vector>

namespace Torvan::TVQEL {

// Nothing here clears it: a stop holds for the life of the process.
std::atomic<bool> CTvWinHTTPClient::s_stopped{false};
// Shared by all clients, because StopAll reaches into each open one. It is not recursive: methods
// ending in Locked expect it held, while Current, Failure, GetLimitError and Keep take it
// themselves.
std::mutex CTvWinHTTPClient::s_lock;
// Exchange adds a client and Close, which the destructor runs, removes it, so StopAll can follow
// each pointer while it holds the lock.
std::set<CTvWinHTTPClient*> CTvWinHTTPClient::s_open;

namespace {

constexpr const wchar_t* kUserAgent = L"Torvan";
constexpr const wchar_t* kLimitLocation = L"Torvan::TVQEL::CTvWinHTTPClient::Limits";
// WinHTTP's own time-outs of one connect and of one send or receive.
constexpr DWORD kConnectTimeoutMs = 60000;
constexpr DWORD kSendReceiveTimeoutMs = 30000;

// The body length the response announced, or -1.
long long AnnouncedLength(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    // Read as text because WinHTTP's numeric form is 32 bits wide and could not hold a length of 4
    // GiB or more.
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return -1;
    wchar_t* end = nullptr;
    const long long announced = std::wcstoll(text, &end, 10);
    // A text without digits and a negative number both count as no announcement.
    return end == text || announced < 0 ? -1 : announced;
}

// The size of the raw response header block in characters (one a byte on the wire), 0 when unknown.
std::uint64_t HeaderBlockSize(HINTERNET request) {
    DWORD size = 0;
    // A query without a buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER and leave the
    // needed size in bytes. Any other outcome gives 0, which passes the caller's limit check.
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return 0;
    return size / sizeof(wchar_t);
}

// How many trailing bytes of `bytes` start a UTF-8 sequence that is not complete yet.
size_t IncompleteUtf8Tail(const std::string& bytes) {
    const size_t size = bytes.size();
    // Three bytes back are enough: the longest sequence has four, and with all four present
    // nothing is missing.
    for (size_t back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        size_t needed = 1;
        if ((c & 0xE0) == 0xC0)
            needed = 2;
        else if ((c & 0xF0) == 0xE0)
            needed = 3;
        else if ((c & 0xF8) == 0xF0)
            needed = 4;
        // The bytes E2 82 begin a three-byte character: the lead is found at back 2, 3 > 2, so 2
        // bytes are held back. With E2 82 AC the lead is at back 3 and nothing is held back.
        return needed > back ? back : 0;
    }
    // No lead byte within reach: the bytes go to the decoder as they are.
    return 0;
}

}  // namespace

CTvWinHTTPClient::~CTvWinHTTPClient() { Close(); }

// Only queues the header. The rule is applied when Exchange takes the whole list, so a bad header
// shows up as a failed request, not here.
void CTvWinHTTPClient::AddHeader(const std::wstring& name, const std::wstring& value) {
    m_pendingHeaders.push_back({name, value, HttpHeaderRule::Origin::Added});
}

void CTvWinHTTPClient::AddHeader(const std::wstring& name, std::int64_t value) {
    m_pendingHeaders.push_back({name, std::to_wstring(value), HttpHeaderRule::Origin::Added});
}

// The Service origin lifts only the ban on reserved names; the character checks still apply.
void CTvWinHTTPClient::AddServiceHeader(const std::wstring& name, const std::wstring& value) {
    m_pendingHeaders.push_back({name, value, HttpHeaderRule::Origin::Service});
}

bool CTvWinHTTPClient::StopAll() {
    std::lock_guard<std::mutex> lock(s_lock);
    s_stopped.store(true);
    // Closes handles without waiting: each request returns on its own thread once its call fails.
    for (CTvWinHTTPClient* client : s_open) client->CancelLocked();
    return true;
}

void CTvWinHTTPClient::CancelLocked() {
    // An answer read to its end stays an answer; a later stop does not turn it into a failure.
    if (m_finished) return;
    // Recorded under the same lock that closes the handles, so the thread whose call fails finds
    // the cause.
    m_cancelled = true;
    EndLocked();
}

void CTvWinHTTPClient::EndLocked() {
    if (m_finished) return;
    // Wine's WinHTTP does not wake a call blocked in a socket read when its handle closes, but
    // it does apply new time-outs to the reads that follow.
    if (m_request) WinHttpSetTimeouts(m_request.Get(), 1, 1, 1, 1);
    // Closed in the reverse of the order they were opened in, each handle before the one it was
    // made from.
    m_request.Reset();
    m_connection.Reset();
    m_session.Reset();
}

void CALLBACK CTvWinHTTPClient::OnDeadline(void* context, BOOLEAN) {
    auto* client = static_cast<CTvWinHTTPClient*>(context);
    std::lock_guard<std::mutex> lock(s_lock);
    // The first ending wins: a finished, stopped or expired exchange keeps its outcome.
    if (client->m_finished || client->m_cancelled || client->m_expired) return;
    client->m_expired = true;
    QELLOG_ERROR(kLimitLocation, L"Request to %s ended: no whole answer within its deadline of %u ms",
                 client->m_loggedUrl.c_str(), client->m_deadlineMs);
    client->EndLocked();
}

void CTvWinHTTPClient::ArmDeadline(std::uint32_t milliseconds) {
    // Stored before the timer exists, because the callback logs it from another thread.
    m_deadlineMs = milliseconds;
    if (!CreateTimerQueueTimer(&m_deadlineTimer, nullptr, &CTvWinHTTPClient::OnDeadline, this, milliseconds, 0,
                               WT_EXECUTEONLYONCE)) {
        // Leaves DisarmDeadline nothing to delete.
        m_deadlineTimer = nullptr;
        QELLOG_ERROR(kLimitLocation, L"No deadline timer (error %u): WinHTTP's time-outs alone bound the request",
                     static_cast<unsigned>(GetLastError()));
    }
}

void CTvWinHTTPClient::DisarmDeadline() {
    // Waits for a callback under way, which takes the lock: never called with the lock held.
    if (m_deadlineTimer) DeleteTimerQueueTimer(nullptr, m_deadlineTimer, INVALID_HANDLE_VALUE);
    // Makes a second call harmless: Request, Exchange and Close may each disarm the same timer.
    m_deadlineTimer = nullptr;
}

// Records that the answer is too large, closes the exchange and returns the error to report. A
// stop outranks the deadline, and the deadline outranks the size, the same order as in Failure.
std::uint32_t CTvWinHTTPClient::OverLimit(std::uint32_t error, const wchar_t* what, std::uint64_t bytes,
                                          std::uint64_t limit) {
    QELLOG_ERROR(kLimitLocation, L"Answer of %s refused: its %s of %s bytes or more is over the limit of %s bytes",
                 m_loggedUrl.c_str(), what, std::to_wstring(bytes).c_str(), std::to_wstring(limit).c_str());
    std::lock_guard<std::mutex> lock(s_lock);
    m_sizeError = error;
    EndLocked();
    return m_cancelled ? ERROR_WINHTTP_OPERATION_CANCELLED : m_expired ? ERROR_WINHTTP_TIMEOUT : error;
}

std::uint32_t CTvWinHTTPClient::GetLimitError() const {
    std::lock_guard<std::mutex> lock(s_lock);
    // A stop is not a limit; callers learn of it from EndedByStop.
    if (m_cancelled) return 0;
    return m_expired ? ERROR_WINHTTP_TIMEOUT : m_sizeError;
}

bool CTvWinHTTPClient::Keep(WinHttpHandle& slot, HINTERNET handle) {
    // Saved before anything else, since taking the lock may change the thread's last error. It is
    // put back below because callers read GetLastError right after a false.
    const DWORD error = GetLastError();
    std::lock_guard<std::mutex> lock(s_lock);
    // The stop may have come while this handle was being opened. StopAll could not close a handle
    // that was not in its slot yet, so it is closed here.
    if (m_cancelled) {
        if (handle) WinHttpCloseHandle(handle);
        SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
        return false;
    }
    if (!handle) {
        SetLastError(error);
        return false;
    }
    slot.Reset(handle);
    return true;
}

// The slot keeps ownership. Another thread may close the handle after this returns; the WinHTTP
// call using it then fails, and Failure tells why.
HINTERNET CTvWinHTTPClient::Current(const WinHttpHandle& slot) const {
    std::lock_guard<std::mutex> lock(s_lock);
    return slot.Get();
}

bool CTvWinHTTPClient::EndedByStop() const {
    std::lock_guard<std::mutex> lock(s_lock);
    return m_cancelled;
}

// Turns a raw error into the cause of the ending: with m_expired set, whatever error the closed
// handle produced becomes ERROR_WINHTTP_TIMEOUT. Passing 0 asks only whether something has ended
// the exchange.
std::uint32_t CTvWinHTTPClient::Failure(std::uint32_t error) const {
    std::lock_guard<std::mutex> lock(s_lock);
    if (m_cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (m_expired) return ERROR_WINHTTP_TIMEOUT;
    return m_sizeError ? m_sizeError : error;
}

bool CTvWinHTTPClient::IsStopped() { return s_stopped.load(); }

std::uint32_t CTvWinHTTPClient::Request(const std::wstring& url, const std::wstring& body,
                                        const std::wstring& contentType, const std::wstring& verb) {
    // After a success the timer stays armed, since the body is still to be read; Close or the next
    // request disarms it.
    const std::uint32_t error = Exchange(url, body, contentType, verb);
    // A request that failed has no body to read: its deadline has nothing left to end.
    if (error) DisarmDeadline();
    return error;
}

// On success the handles stay open with the response headers received and the body unread. Each
// failure returns a WinHTTP or system error code, passed through Failure once handles are being
// opened.
std::uint32_t CTvWinHTTPClient::Exchange(const std::wstring& url, const std::wstring& body,
                                         const std::wstring& contentType, const std::wstring& verb) {
    static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvWinHTTPClient::Request";
    bool refused = false;
    // The previous deadline must be gone before the flags below are reset, or its late callback
    // would end the new exchange.
    DisarmDeadline();
    {
        // Checked and registered in one step, so that StopAll either refuses this request or ends it.
        std::lock_guard<std::mutex> lock(s_lock);
        refused = s_stopped.load();
        if (!refused) s_open.insert(this);
        m_finished = false;
        m_expired = false;
        m_sizeError = 0;
    }
    if (refused) {
        QELLOG_INFO(kMethod, L"Rejecting request to server: %s as service is already stopped.",
                    MaskedUrl(url).c_str());
        return ERROR_WINHTTP_OPERATION_CANCELLED;
    }
    // Set before the timer is armed, because OnDeadline reads it from another thread.
    m_loggedUrl = MaskedUrl(url);
    if (!m_quiet) QELLOG_INFO(kMethod, L"Making request to %s", m_loggedUrl.c_str());
    // Read once, so that a change of the limits midway does not affect this request.
    const ResponseLimits limits = ResponseLimits::Current();
    m_bodyLimit = limits.bodyBytes;
    // From here to the end of the body, however slowly the server answers.
    ArmDeadline(limits.deadlineMs);
    m_refusal.clear();
    m_bodyBytes = 0;
    m_readError = 0;

    // Checked before anything is opened: a refused request never reaches the network.
    if (!contentType.empty())
        m_pendingHeaders.push_back({L"Content-Type", contentType, HttpHeaderRule::Origin::Service});
    // Empties the queue: headers belong to one request, and a refused request uses them up too.
    std::vector<HttpHeaderRule::OutgoingHeader> pending = std::exchange(m_pendingHeaders, {});
    m_refusal = HttpHeaderRule::CheckOutgoing(pending);
    if (!m_refusal.empty()) {
        QELLOG_ERROR(kMethod, L"Request to %s refused: %s", MaskedUrl(url).c_str(), m_refusal.c_str());
        // WinHTTP has this error code as well; a non-empty m_refusal tells the caller that the
        // header rule refused.
        return ERROR_WINHTTP_INVALID_HEADER;
    }

    URL_COMPONENTS components{};
    components.dwStructSize = sizeof components;
    // A length of -1 with a null pointer asks for a pointer into the URL text instead of a copy.
    components.dwSchemeLength = static_cast<DWORD>(-1);
    components.dwHostNameLength = static_cast<DWORD>(-1);
    components.dwUrlPathLength = static_cast<DWORD>(-1);
    components.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &components)) {
        const DWORD error = GetLastError();
        QELLOG_WARN(kMethod, L"The URI supplied could not be cracked, last_err=%d", static_cast<int>(error));
        return error;
    }
    // The parts are not null-terminated, so they are copied by length.
    const std::wstring host(components.lpszHostName, components.dwHostNameLength);
    std::wstring object(components.lpszUrlPath, components.dwUrlPathLength);
    // The extra part begins with its own "?": "/v1/a" and "?x=1" join to "/v1/a?x=1".
    if (components.dwExtraInfoLength) object.append(components.lpszExtraInfo, components.dwExtraInfoLength);

    // The session starts without a proxy; ApplyProxy runs later, when the request handle exists
    // too.
    if (!Keep(m_session, WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0))) {
        const DWORD error = GetLastError();
        QELLOG_ERROR(kMethod, L"Failed in WinHttpOpen with Error %u", error);
        return Failure(error);
    }
    if (!Keep(m_connection, WinHttpConnect(Current(m_session), host.c_str(), components.nPort, 0))) {
        const DWORD error = GetLastError();
        QELLOG_ERROR(kMethod, L"Failed in WinHttpConnect with Error %u", error);
        return Failure(error);
    }
    const DWORD secure = components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    if (!Keep(m_request, WinHttpOpenRequest(Current(m_connection), verb.c_str(), object.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure))) {
        const DWORD error = GetLastError();
        QELLOG_ERROR(kMethod, L"Failed in WinHttpOpenRequest Error %u", error);
        return Failure(error);
    }
    const HINTERNET request = Current(m_request);
    // No single wait may outlast the deadline either. Where WinHTTP does not know the header
    // limit, the block is measured once it arrived.
    const DWORD connectMs = std::min<DWORD>(kConnectTimeoutMs, limits.deadlineMs);
    // With a deadline of 10000 ms both waits shrink to 10000; with 120000 they stay at 60000 and
    // 30000.
    const DWORD waitMs = std::min<DWORD>(kSendReceiveTimeoutMs, limits.deadlineMs);
    // The first 0 puts no limit of WinHTTP's own on name resolution, which leaves that step to the
    // deadline.
    WinHttpSetTimeouts(request, 0, static_cast<int>(connectMs), static_cast<int>(waitMs), static_cast<int>(waitMs));
    DWORD headerLimit = limits.headerBytes;
    WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof headerLimit);

    std::wstring headers;
    // Every pair passed CheckOutgoing, so a value cannot bring a line end of its own into the
    // block.
    for (const auto& header : pending) headers += header.name + L": " + header.value + L"\r\n";
    if (!headers.empty()) {
        if (!m_quiet) QELLOG_INFO(kMethod, L"Request headers to send: %s", HttpLogText::MaskTokenHeaders(headers).c_str());
        // ADD rather than REPLACE: a name the owner gave twice goes out twice.
        if (!WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
            const DWORD error = GetLastError();
            QELLOG_ERROR(kMethod, L"Failed in WinHttpAddRequestHeaders Error %u", error);
            return Failure(error);
        }
    }

    if (const std::uint32_t error = ApplyProxy(url)) {
        QELLOG_ERROR(kMethod, L"Failed to apply proxy");
        return Failure(error);
    }

    if (!m_quiet) QELLOG_INFO(kMethod, L"Sending body: %s", HttpLogText::DescribeBody(body).c_str());
    std::string bytes = stringutils::ToUtf8(body);
    // Counted in UTF-8 bytes, not characters: an accented letter can be one character and two
    // bytes.
    const DWORD length = static_cast<DWORD>(bytes.size());
    // WinHTTP writes "Content-Length" from the total length when there is a body.
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, length ? bytes.data() : WINHTTP_NO_REQUEST_DATA,
                            length, length, 0)) {
        const DWORD error = GetLastError();
        QELLOG_ERROR(kMethod, L"Failed in sending body Error %u", error);
        return Failure(error);
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
        const DWORD error = GetLastError();
        QELLOG_ERROR(kMethod, L"Failed in WinHttpReceiveResponse Error %u", error);
        // The real size is not known here, so the limit plus one is reported as the least it can
        // be; 1ull widens the sum so that it cannot wrap at 32 bits.
        if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW)
            return OverLimit(error, L"header block", limits.headerBytes + 1ull, limits.headerBytes);
        return Failure(error);
    }
    // An unknown size comes back as 0 and passes.
    if (const std::uint64_t headerBytes = HeaderBlockSize(request); headerBytes > limits.headerBytes)
        return OverLimit(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, L"header block", headerBytes, limits.headerBytes);
    // An announced body beyond the limit is not read at all.
    if (const long long announced = AnnouncedLength(request);
        announced >= 0 && static_cast<std::uint64_t>(announced) > m_bodyLimit)
        return OverLimit(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, L"announced body", static_cast<std::uint64_t>(announced),
                         m_bodyLimit);
    // A stop that came after the last step still ends the exchange: its body is not read.
    return Failure(0);
}

bool CTvWinHTTPClient::Post(const std::wstring& url, const std::wstring& body, const std::wstring& contentType) {
    // True means that an answer arrived within the limits, whatever its status: a 404 is true as
    // well.
    return Request(url, body, contentType, L"POST") == 0;
}

std::uint32_t CTvWinHTTPClient::ApplyProxy(const std::wstring& url) {
    return WinHttpProxyOption::ApplyPublishedProxy(Current(m_session), Current(m_request), url,
                                                   L"Torvan::TVQEL::CTvWinHTTPClient::ApplyProxy");
}

std::uint32_t CTvWinHTTPClient::GetStatusCode() const {
    DWORD status = 0, size = sizeof status;
    const HINTERNET request = Current(m_request);
    // A closed request or a failed query gives 0xFFFFFFFF, which is -1 as a signed number and so
    // lies outside every success range.
    if (!request || !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                         WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return 0xFFFFFFFF;
    return status;
}

std::wstring CTvWinHTTPClient::GetRawHeaders() const {
    const HINTERNET request = Current(m_request);
    if (!request) return {};
    DWORD size = 0;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    // After a successful query the size no longer counts the terminator, so the string ends with
    // the last header character.
    return std::wstring(buffer.data(), size / sizeof(wchar_t));
}

// Returns true with the next decoded piece, false at the end or after an error. A true may come
// with an empty chunk, when only part of a character arrived, so callers must loop on the result
// and not on the text.
bool CTvWinHTTPClient::ReadAvailable(std::wstring& chunk) {
    DWORD available = 0;
    std::string bytes;
    const HINTERNET request = Current(m_request);
    if (!request && !m_readError) m_readError = Failure(0);
    // After a read error nothing more is read; later calls only hand out the bytes still held
    // back.
    if (request && !m_readError) {
        if (!WinHttpQueryDataAvailable(request, &available)) {
            m_readError = Failure(GetLastError());
        } else if (available > 0 && Ostrel::SaturatingAdd<std::uint64_t>(m_bodyBytes, available) > m_bodyLimit) {
            // What already arrived is dropped with the rest: the answer as a whole is refused.
            m_readError = OverLimit(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, L"body",
                                    Ostrel::SaturatingAdd<std::uint64_t>(m_bodyBytes, available), m_bodyLimit);
        } else if (available > 0) {
            // The limit check above also bounds this allocation.
            bytes.assign(available, '\0');
            DWORD read = 0;
            if (!WinHttpReadData(request, bytes.data(), available, &read)) {
                m_readError = Failure(GetLastError());
                read = 0;
            }
            // A read may deliver fewer bytes than were announced as available.
            bytes.resize(read);
            m_bodyBytes = Ostrel::SaturatingAdd<std::uint64_t>(m_bodyBytes, read);
        } else {
            // Zero available bytes mean the body is complete. Set under the lock, so a stop or
            // deadline either came first or finds the exchange finished.
            std::lock_guard<std::mutex> lock(s_lock);
            m_finished = true;
        }
    }
    if (bytes.empty()) {
        if (GetLimitError()) {
            m_partialUtf8.clear();
            return false;
        }
        // End of data: a character cut off at the very end decodes to replacement characters.
        if (m_partialUtf8.empty()) return false;
        // The exchange empties the held-back bytes, so the next call returns false and the
        // caller's loop ends.
        chunk = stringutils::FromUtf8(std::exchange(m_partialUtf8, std::string()));
        return true;
    }
    // Bytes held back last time go in front: after E2 82, a read of AC 41 makes E2 82 AC 41, which
    // decodes to the euro sign and "A".
    bytes.insert(0, std::exchange(m_partialUtf8, std::string()));
    const size_t tail = IncompleteUtf8Tail(bytes);
    m_partialUtf8 = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
    chunk = stringutils::FromUtf8(bytes);
    return true;
}

// After a plain read error this returns what had arrived, so a caller that needs the whole body
// must also ask GetBodyError and EndedByStop.
std::wstring CTvWinHTTPClient::GetBody() {
    std::wstring body, chunk;
    while (ReadAvailable(chunk)) body += chunk;
    // The limit or the deadline may strike after some chunks were collected; none of them is
    // handed on.
    if (GetLimitError()) body.clear();
    if (!m_quiet)
        QELLOG_INFO(L"Torvan::TVQEL::CTvWinHTTPClient::GetBody", L"Data received: %s",
                    HttpLogText::DescribeBody(body).c_str());
    return body;
}

// Meaningful only once the body has been read: before that m_bodyBytes is 0 and an announced body
// would look cut short.
std::uint32_t CTvWinHTTPClient::GetBodyError() const {
    if (m_readError) return m_readError;
    const HINTERNET request = Current(m_request);
    if (!request) return 0;
    const long long length = AnnouncedLength(request);
    if (length < 0) return 0;  // no length announced: the body ends where the connection does
    const auto announced = static_cast<unsigned long long>(length);
    // Both sides count bytes on the wire, not decoded characters: 700 of 1000 announced bytes is
    // an error.
    if (m_bodyBytes >= announced) return 0;
    QELLOG_ERROR(L"Torvan::TVQEL::CTvWinHTTPClient::GetBodyError",
                 L"Response body cut short: %s of %s announced bytes arrived", std::to_wstring(m_bodyBytes).c_str(),
                 std::to_wstring(announced).c_str());
    return ERROR_WINHTTP_CONNECTION_ERROR;
}

bool CTvWinHTTPClient::TakeLine(std::wstring& line) {
    const size_t end = m_readBuffer.find(L"\r\n");
    if (end == std::wstring::npos) return false;
    line = m_readBuffer.substr(0, end);
    // Drops the line with its two-character end; "a\r\nb" yields "a" and leaves "b" for the next
    // call.
    m_readBuffer.erase(0, end + 2);
    return true;
}

// gotLine tells an empty line from the end of the data: both return an empty string, but only the
// line sets it to true.
std::wstring CTvWinHTTPClient::ReadLine(bool& gotLine) {
    gotLine = false;
    if (s_stopped.load()) return {};
    std::wstring line;
    // One chunk may hold several lines, so buffered ones are served before the network is read
    // again.
    if (!m_readBuffer.empty() && TakeLine(line)) {
        gotLine = true;
        return line;
    }
    for (;;) {
        std::wstring chunk;
        if (!ReadAvailable(chunk)) {
            // A last line without a line end is still returned; an empty rest means the data is
            // over.
            line = std::exchange(m_readBuffer, std::wstring());
            if (GetLimitError()) return {};  // no line of a refused answer
            gotLine = !line.empty();
            return line;
        }
        m_readBuffer += chunk;
        if (TakeLine(line)) {
            gotLine = true;
            return line;
        }
    }
}

void CTvWinHTTPClient::Close() {
    // Comes first: once it returns, no deadline callback can touch this object, which the
    // destructor depends on.
    DisarmDeadline();
    m_pendingHeaders.clear();
    m_bodyBytes = 0;
    m_readError = 0;
    // Drops what is left of one answer, so it does not run into the next when the client is used
    // again.
    m_readBuffer.clear();
    m_partialUtf8.clear();
    // Needed because StopAll may be walking s_open and closing these same handles.
    std::lock_guard<std::mutex> lock(s_lock);
    s_open.erase(this);
    m_cancelled = false;
    m_finished = false;
    m_expired = false;
    m_sizeError = 0;
    m_request.Reset();
    m_connection.Reset();
    m_session.Reset();
}

}  // namespace Torvan::TVQEL
