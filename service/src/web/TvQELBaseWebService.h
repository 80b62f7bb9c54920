// The request object of every cloud call: standard headers, the application's metering pairs
// and the request tokens added in a fixed order, one exchange over WinHTTP, one instrumentation
// session, and every failure turned into a thrown error record.
#pragma once

#include "runtime/TvComponent.h"
#include "base/TvErrorInfo.h"
#include "web/TvWinHTTPClient.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct WebResponse {
    std::wstring body;
    std::wstring rawHeaders;
    std::wstring etag;
    std::wstring maxAge;
    std::wstring extra;  // carried along by owners; the web layer never writes it
};

enum WebResponseOption : std::uint32_t {
    ExtractETag = 1,
    ExtractMaxAge = 2,
};

class CTvQELBaseWebService : public TvComponent {
public:
    // An empty application id signs with the core application's keys.
    CTvQELBaseWebService(std::wstring trackAppId, std::wstring serviceName, std::wstring appId);
    ~CTvQELBaseWebService();

    // Owner headers go out before the standard ones. One that breaks the header rule
    // (web/HttpHeaderRule.h) makes Get and Post throw without sending anything.
    void AddHeader(const std::wstring& name, const std::wstring& value);
    // "application/json" unless an owner sets another.
    void SetContentType(std::wstring contentType) { m_contentType = std::move(contentType); }
    void SetResponseReportCodes(std::vector<std::int32_t> statuses);
    void SetResponseOptions(std::uint32_t options) { m_responseOptions = options; }
    void SuppressTelemetry(bool suppressed) { m_telemetrySuppressed = suppressed; }
    // No info lines for this request (failures are still logged): see CTvWinHTTPClient::SetQuiet.
    void SetQuiet(bool quiet) {
        m_quiet = quiet;
        m_client.SetQuiet(quiet);
    }
    // What Get and Post hand back; an owner may prepare it (a 304 answer leaves it as prepared).
    WebResponse& Response() { return m_response; }
    // Revalidates the owner's stored copy: adds "If-None-Match" and prepares the response with the
    // copy and its tag, so that a 304 answer hands both back. A copy that could not be read or does
    // not load (`copyUsable` false) is asked for whole, with an empty tag: the server would
    // otherwise confirm a copy that can never be served, on every request.
    void PrepareRevalidation(const std::wstring& storedCopy, const std::wstring& storedEtag, bool copyUsable);

    // Throw CTvErrorInfo on a network or HTTP failure. After StopAll they send nothing and throw
    // a network error of their own; one StopAll ends in flight throws it too. A request answered
    // before the stop is reported as answered.
    WebResponse& Get(const std::wstring& url);
    WebResponse& Post(const std::wstring& url, const std::wstring& body);

    CTvErrorInfo GetLastError() const { return m_lastError; }

    // Makes every later request of the process fail at once, for good, and ends those in flight,
    // synchronous (CTvWinHTTPClient) and asynchronous (HttpAsyncClient) alike.
    static bool StopAll();
    // Whether StopAll has run: long work made of many requests stops between them.
    static bool IsStopped() { return s_stopped.load(); }

private:
    void _Request(const std::wstring& verb, const std::wstring& url, const std::wstring& body);
    void AddStandardHeaders(const std::wstring& verb, const std::wstring& body);
    void ReadParamsFromResponseHeaders();

    CTvWinHTTPClient m_client;
    std::wstring m_trackAppId;
    std::wstring m_appId;
    std::wstring m_serviceName;
    std::wstring m_contentType = L"application/json";
    std::wstring m_responseText;
    CTvErrorInfo m_lastError;
    std::vector<std::int32_t> m_reportStatuses;
    bool m_telemetrySuppressed = false;
    bool m_quiet = false;
    std::uint32_t m_responseOptions = 0;
    WebResponse m_response;

    static std::atomic<bool> s_stopped;
};

}  // namespace Torvan::TVQEL
