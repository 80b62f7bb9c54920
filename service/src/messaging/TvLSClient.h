// The Lightstreamer text protocol over HTTPS for the push session handler: creates or rebinds a
// session through a streaming request, sends control requests, cuts the streamed answer into
// lines and reports each recognised line through ITvLSCallback. The streaming answer arrives on
// the asynchronous client's threads, which only queue lines; everything else runs on the
// messaging thread. A server that goes silent for longer than its keep-alive allows, or that
// sends more than the line and queue bounds, ends the session.
#pragma once

#include "Logging/UniqueHandle.h"
#include "messaging/ITvLSCallback.h"
#include "messaging/LSRequestParams.h"
#include "web/HttpAsyncClient.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvLSClient : public HttpRequestHandler {
public:
    // Longest line kept (characters) and most lines waiting: far beyond any update the service
    // subscribes to.
    static constexpr std::size_t kMaxLineLength = 256 * 1024;
    static constexpr std::size_t kMaxQueuedLines = 4096;
    // Most characters waiting for the event loop, the unfinished line included (4 MiB as UTF-16):
    // a stream faster than the loop is ended before it holds more.
    static constexpr std::size_t kMaxWaitingCharacters = 2 * 1024 * 1024;
    // How long the answer's header phase may take (or the request deadline of the response
    // limits, when shorter), and the keep-alive assumed when the session announces none.
    static constexpr std::uint32_t kHeaderPhaseLimitMs = 60 * 1000;
    static constexpr std::uint32_t kDefaultKeepaliveMs = 30 * 1000;
    // The longest keep-alive period a session may announce; a longer one is taken as this.
    static constexpr std::uint32_t kMaxKeepaliveMs = 60 * 60 * 1000;

    // The groups of a recognised line, numbered from 1 as in the protocol's line table; they view
    // the line being dispatched.
    struct LineGroups {
        static constexpr std::size_t kCount = 5;
        std::wstring_view text[kCount];
        bool matched[kCount] = {};
    };

    CTvLSClient();
    ~CTvLSClient();
    CTvLSClient(const CTvLSClient&) = delete;
    CTvLSClient& operator=(const CTvLSClient&) = delete;

    // `baseUrl` ends in "/". False, changing nothing, for an empty URL or no callback.
    bool Init(const std::wstring& baseUrl, ITvLSCallback* callback);
    bool CreateSessionId(const LSRequestParams& params, std::wstring& sessionId);
    bool BindSessionId(const LSRequestParams& params);
    bool GetSessionId(const std::wstring& path, const LSRequestParams& params, std::wstring& sessionId);
    // The header phase of the open streaming answer: "OK", "Name:Value" lines, an empty line.
    // An answer whose status is not a success is not read.
    bool ReadSessionAnswer(std::wstring& sessionId);
    // One control request; true only for the answer "OK".
    bool Subscribe(const LSRequestParams& params);
    // Dispatches the stream's lines until the session ends or a stop is requested, then Reset.
    void RunEventLoop();
    // Ends the open request; a requested stop stays requested.
    void Reset();
    // Any thread: ends the current waits and the event loop, and every later request and wait of
    // this session, until the next Init.
    void Stop();
    bool IsStopping() const { return m_stop.load(); }
    // How long the stream may stay silent before the session is ended: twice the announced
    // keep-alive and a margin.
    std::uint32_t SilenceLimitMs() const;
    // A control answer other than "OK": reads its further lines through `readLine` and reports it.
    void ParseErrorResponse(const std::wstring& firstLine, const std::function<bool(std::wstring&)>& readLine);

    // The asynchronous client's listener slots.
    void onProgress(const char* bytes, std::uint32_t count) override;
    void OnComplete(HttpAsyncResponse* response) override;
    void OnError(HttpAsyncResponse* response) override;

private:
    enum class Wait { Line, End, Silent };

    // Waits for a line or the end, at most `limitMs`; the end sets the stop flag.
    Wait WaitForEvents(std::uint32_t limitMs);
    bool TakeLine(std::wstring& line);
    void Dispatch(const std::wstring& line);
    // Ends the session from the receiving side (limits exceeded).
    void Abort(const wchar_t* reason);
    void ClearQueue();

    std::atomic<bool> m_stop{false};
    ITvLSCallback* m_callback = nullptr;
    std::wstring m_baseUrl;
    HttpAsyncClient m_http{false, false};
    Ostrel::UniqueKernelHandle m_lineEvent;
    Ostrel::UniqueKernelHandle m_endEvent;
    // Signalled by Stop and reset only by Init: unlike the end event, which belongs to one request,
    // it outlives the Reset of a rebind.
    Ostrel::UniqueKernelHandle m_stopEvent;
    std::map<std::wstring, std::wstring> m_headers;
    std::uint32_t m_keepaliveMs = kDefaultKeepaliveMs;
    // The asynchronous client's error of the last failed request, for the failure event.
    std::atomic<std::uint32_t> m_lastError{0};
    std::deque<std::wstring> m_lines;
    std::size_t m_queuedCharacters = 0;  // of m_lines
    std::mutex m_linesMutex;
    // Only the open request's receiving thread touches these three.
    bool m_statusRefused = false;
    std::wstring m_partialLine;
    std::string m_partialUtf8;

    struct LineKind {
        const wchar_t* name;
        // Whole-line recognition in one pass, so no line costs stack in proportion to its length.
        bool (*recognise)(std::wstring_view line, LineGroups& groups);
        std::function<void(CTvLSClient&, const LineGroups&)> handler;
    };
    std::vector<LineKind> m_lineTable;
};

}  // namespace Torvan::TVQEL
