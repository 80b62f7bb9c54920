// One synchronous HTTP(S) exchange over WinHTTP, sent through the proxy the refresher found;
// the owner then reads the status, the raw response headers and the body, whole or by lines.
// StopAll ends every exchange still open, so no thread waits for a slow server while the
// service stops. Every exchange is held to the response limits (web/ResponseLimits.h): a header
// block or body beyond them, or an exchange that outlives its deadline, ends as a network error
// with nothing of the body handed out.
#pragma once

#include "web/HttpHeaderRule.h"
#include "web/WinHttpHandle.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class CTvWinHTTPClient {
public:
    CTvWinHTTPClient() = default;
    ~CTvWinHTTPClient();
    CTvWinHTTPClient(const CTvWinHTTPClient&) = delete;
    CTvWinHTTPClient& operator=(const CTvWinHTTPClient&) = delete;

    // An owner's header; it may not take the name of one the service or WinHTTP writes.
    void AddHeader(const std::wstring& name, const std::wstring& value);
    void AddHeader(const std::wstring& name, std::int64_t value);
    // One of the service's own headers (standard headers, request tokens).
    void AddServiceHeader(const std::wstring& name, const std::wstring& value);
    // A quiet exchange writes no info lines of its own (its failures are still logged): for
    // requests an owner sends by the hundred and sums up in one line.
    void SetQuiet(bool quiet) { m_quiet = quiet; }

    // 0 when the request went out and its response headers arrived (whatever the status),
    // otherwise the Win32/WinHTTP error of the step that failed. A header that breaks the header
    // rule sends nothing and gives ERROR_WINHTTP_INVALID_HEADER; GetRefusal says why. Once
    // StopAll ran, a request is refused, and one it ended fails, with
    // ERROR_WINHTTP_OPERATION_CANCELLED.
    std::uint32_t Request(const std::wstring& url, const std::wstring& body, const std::wstring& contentType,
                          const std::wstring& verb);
    bool Post(const std::wstring& url, const std::wstring& body, const std::wstring& contentType);

    std::uint32_t GetStatusCode() const;  // 0xFFFFFFFF when it cannot be queried
    std::wstring GetRawHeaders() const;
    std::wstring GetBody();
    // After the body was read to its end: 0 when it arrived whole, otherwise a network error
    // (the read that failed, or fewer bytes than the response's Content-Length announced);
    // ERROR_WINHTTP_OPERATION_CANCELLED when StopAll ended the exchange.
    std::uint32_t GetBodyError() const;
    // Non-zero when the answer broke a response limit, whatever its status: its header block
    // (ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) or body (ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW) was too
    // large, or the exchange outlived its deadline (ERROR_WINHTTP_TIMEOUT). Such an answer is no
    // answer: the body reads give nothing of it.
    std::uint32_t GetLimitError() const;
    std::wstring GetRefusal() const { return m_refusal; }
    // True when StopAll ended this exchange before its body had arrived whole; an exchange read to
    // its end stays as it was answered.
    bool EndedByStop() const;
    bool ReadAvailable(std::wstring& chunk);
    bool TakeLine(std::wstring& line);
    std::wstring ReadLine(bool& gotLine);

    std::uint32_t ApplyProxy(const std::wstring& url);

    // Makes every client of the process refuse new work, for good, and ends the exchanges in
    // flight: their handles are closed (a blocked call returns at once on Windows) after their
    // time-outs were cut to the minimum (so a blocked call returns with the server's next bytes
    // where closing alone does not wake it).
    static bool StopAll();
    static bool IsStopped();

    void Close();

private:
    // Request's steps; the deadline runs from the first.
    std::uint32_t Exchange(const std::wstring& url, const std::wstring& body, const std::wstring& contentType,
                           const std::wstring& verb);
    // Takes `handle` into `slot` unless StopAll ended this exchange meanwhile (then it is closed).
    bool Keep(WinHttpHandle& slot, HINTERNET handle);
    HINTERNET Current(const WinHttpHandle& slot) const;
    // The error a failed step reports: the cancellation when StopAll caused it.
    std::uint32_t Failure(std::uint32_t error) const;
    void CancelLocked();
    // Closes the handles (see StopAll) unless the body was read to its end.
    void EndLocked();
    // The deadline's timer ends the exchange when it is still open.
    static void CALLBACK OnDeadline(void* client, BOOLEAN);
    void ArmDeadline(std::uint32_t milliseconds);
    void DisarmDeadline();
    // Ends the exchange for an answer beyond a size limit, with one log line giving its size.
    std::uint32_t OverLimit(std::uint32_t error, const wchar_t* what, std::uint64_t bytes, std::uint64_t limit);

    // Guards the handles against StopAll, which closes them from another thread, and the set of
    // open exchanges.
    static std::mutex s_lock;
    static std::set<CTvWinHTTPClient*> s_open;
    bool m_cancelled = false;
    bool m_finished = false;  // the body was read to its end
    bool m_expired = false;   // the deadline ended the exchange
    bool m_quiet = false;
    HANDLE m_deadlineTimer = nullptr;
    std::uint32_t m_deadlineMs = 0;
    std::uint64_t m_bodyLimit = 0;
    std::uint32_t m_sizeError = 0;  // a size limit the answer broke
    std::wstring m_loggedUrl;

    WinHttpHandle m_connection;
    WinHttpHandle m_session;
    WinHttpHandle m_request;
    std::wstring m_readBuffer;
    std::vector<HttpHeaderRule::OutgoingHeader> m_pendingHeaders;
    std::wstring m_refusal;
    std::uint64_t m_bodyBytes = 0;
    std::uint32_t m_readError = 0;
    // Bytes of a UTF-8 character that the last read cut in two, decoded with the next read.
    std::string m_partialUtf8;

    static std::atomic<bool> s_stopped;
};

}  // namespace Torvan::TVQEL
