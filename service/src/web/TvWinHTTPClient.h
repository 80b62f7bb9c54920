// One synchronous HTTP(S) exchange over WinHTTP, sent through the proxy the refresher found;
// the owner then reads the status, the raw response headers and the body, whole or by lines.
#pragma once

#include "web/WinHttpHandle.h"

#include <atomic>
#include <cstdint>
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

    void AddHeader(const std::wstring& name, const std::wstring& value);
    void AddHeader(const std::wstring& name, std::int64_t value);

    // 0 when the request went out and its response headers arrived (whatever the status),
    // otherwise the Win32/WinHTTP error of the step that failed.
    std::uint32_t Request(const std::wstring& url, const std::wstring& body, const std::wstring& contentType,
                          const std::wstring& verb);
    bool Post(const std::wstring& url, const std::wstring& body, const std::wstring& contentType);

    std::uint32_t GetStatusCode() const;  // 0xFFFFFFFF when it cannot be queried
    std::wstring GetRawHeaders() const;
    std::wstring GetBody();
    bool ReadAvailable(std::wstring& chunk);
    bool TakeLine(std::wstring& line);
    std::wstring ReadLine(bool& gotLine);

    std::uint32_t ApplyProxy(const std::wstring& url);

    // Makes every client of the process refuse new work, for good.
    static bool StopAll();
    static bool IsStopped();

    void Close();

private:
    WinHttpHandle m_connection;
    WinHttpHandle m_session;
    WinHttpHandle m_request;
    std::wstring m_readBuffer;
    std::vector<std::pair<std::wstring, std::wstring>> m_pendingHeaders;
    // Bytes of a UTF-8 character that the last read cut in two, decoded with the next read.
    std::string m_partialUtf8;

    static std::atomic<bool> s_stopped;
};

}  // namespace Torvan::TVQEL
