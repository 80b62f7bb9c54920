#include "messaging/TvLSClient.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/CommandMessageRecord.h"
#include "telemetrysession/SessionWrap.h"
#include "web/TvWinHTTPClient.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kContentType[] = L"application/x-www-form-urlencoded";
constexpr const wchar_t kGetSessionId[] = L"Torvan::TVQEL::CTvLSClient::GetSessionId";
constexpr const wchar_t kRunEventLoop[] = L"Torvan::TVQEL::CTvLSClient::RunEventLoop";
constexpr const wchar_t kOnProgress[] = L"Torvan::TVQEL::CTvLSClient::onProgress";
constexpr const wchar_t kSubscribe[] = L"Torvan::TVQEL::CTvLSClient::Subscribe";
constexpr const wchar_t kParseError[] = L"Torvan::TVQEL::CTvLSClient::ParseErrorResponse";

// How many leading bytes form whole UTF-8 characters; the rest is a character that the next
// chunk completes.
std::size_t CompleteUtf8Prefix(const std::string& bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = 1;
        if ((c & 0xE0) == 0xC0) length = 2;
        else if ((c & 0xF0) == 0xE0) length = 3;
        else if ((c & 0xF8) == 0xF0) length = 4;
        return length > back ? size - back : size;
    }
    return size;
}

int GroupNumber(const std::wsmatch& match, std::size_t group) {
    return match[group].matched ? ToInt(match[group].str()) : -1;
}

void AddErrorEvent(const wchar_t* method, const std::wstring& name) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", method);
    session.AddEvent(L"error", name, {});
}

}  // namespace

CTvLSClient::CTvLSClient()
    : m_lineEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_endEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    using Match = const std::wsmatch&;
    m_lineTable.push_back({L"PROBE", std::wregex(L"PROBE"), [](CTvLSClient& c, Match) { c.m_callback->OnLS_Probe(); }});
    m_lineTable.push_back({L"end of snapshot", std::wregex(L"([0-9]+),([0-9]+),EOS"), [](CTvLSClient& c, Match m) {
                               c.m_callback->OnLS_EndOfSnapshot(GroupNumber(m, 1), GroupNumber(m, 2));
                           }});
    m_lineTable.push_back({L"overflow", std::wregex(L"([0-9]+),([0-9]+),OV([0-9]+)"), [](CTvLSClient& c, Match m) {
                               c.m_callback->OnLS_MessageOverflow(GroupNumber(m, 1), GroupNumber(m, 2),
                                                                  GroupNumber(m, 3));
                           }});
    m_lineTable.push_back({L"update", std::wregex(L"([0-9]+),(.*)"), [](CTvLSClient& c, Match m) {
                               std::vector<std::wstring> fields = stringutils::Split(m[2].str(), L'|');
                               for (auto& field : fields) field = UnescapeToken(field);
                               c.m_callback->OnLS_Update(GroupNumber(m, 1), fields);
                           }});
    m_lineTable.push_back({L"LOOP", std::wregex(L"LOOP ?([0-9]+)?"),
                           [](CTvLSClient& c, Match m) { c.m_callback->OnLS_Loop(GroupNumber(m, 1)); }});
    m_lineTable.push_back({L"END", std::wregex(L"END ?([0-9]+)?"),
                           [](CTvLSClient& c, Match m) { c.m_callback->OnLS_End(GroupNumber(m, 1)); }});
    m_lineTable.push_back({L"message outcome", std::wregex(L"MSG,([0-9]+),([0-9]+),(DONE|ERR,([0-9]+),(.*))"),
                           [](CTvLSClient& c, Match m) {
                               c.m_callback->OnLS_AsynchronousSendMessageOutcome(
                                   GroupNumber(m, 1), GroupNumber(m, 2), GroupNumber(m, 4),
                                   m[5].matched ? m[5].str() : std::wstring());
                           }});
}

CTvLSClient::~CTvLSClient() {
    // The asynchronous client is destroyed before the events, and waits for its request.
    m_http.Cancel();
    m_http.Close();
}

bool CTvLSClient::Init(const std::wstring& baseUrl, ITvLSCallback* callback) {
    if (baseUrl.empty() || !callback) return false;
    m_stop = false;
    m_baseUrl = baseUrl;
    m_callback = callback;
    ResetEvent(m_lineEvent.Get());
    ResetEvent(m_endEvent.Get());
    return true;
}

bool CTvLSClient::CreateSessionId(const LSRequestParams& params, std::wstring& sessionId) {
    if (GetSessionId(L"lightstreamer/create_session.txt", params, sessionId)) return true;
    AddErrorEvent(L"Torvan::TVQEL::CTvLSClient::CreateSessionId",
                  L"CreateSessionId failed error code :" + std::to_wstring(static_cast<int>(m_lastError.load())));
    return false;
}

bool CTvLSClient::BindSessionId(const LSRequestParams& params) {
    std::wstring sessionId;
    if (GetSessionId(L"lightstreamer/bind_session.txt", params, sessionId)) return true;
    AddErrorEvent(L"Torvan::TVQEL::CTvLSClient::BindSessionId",
                  L"BindSessionId failed error code :" + std::to_wstring(static_cast<int>(m_lastError.load())));
    return false;
}

bool CTvLSClient::GetSessionId(const std::wstring& path, const LSRequestParams& params, std::wstring& sessionId) {
    sessionId.clear();
    m_lastError = 0;
    // Lines left from an earlier stream must never be read as this answer's.
    ClearQueue();
    HttpAsyncUtil request(m_baseUrl + path, params.Encode(), kContentType, {}, L"POST");
    if (!m_http.SendRequest(request, this)) {
        QELLOG_ERROR(kGetSessionId, L"Failed to retrieve session id. Failed in request");
        return false;
    }
    return ReadSessionAnswer(sessionId);
}

bool CTvLSClient::ReadSessionAnswer(std::wstring& sessionId) {
    sessionId.clear();
    m_headers.clear();
    const ULONGLONG deadline = GetTickCount64() + kHeaderPhaseLimitMs;
    bool first = true, done = false;
    while (!done) {
        const ULONGLONG now = GetTickCount64();
        const Wait wait = WaitForEvents(now < deadline ? static_cast<std::uint32_t>(deadline - now) : 0);
        if (wait == Wait::End) break;
        if (wait == Wait::Silent) {
            QELLOG_ERROR(kGetSessionId, L"No session answer within %u ms", kHeaderPhaseLimitMs);
            break;
        }
        std::wstring line;
        while (!done && !m_stop && TakeLine(line)) {
            if (line.empty()) {
                QELLOG_INFO(kGetSessionId, L"reached an empty line");
                done = true;
            } else if (first) {
                first = false;
                if (line != L"OK") {
                    QELLOG_ERROR(kGetSessionId, L"First line is not Ok It is:%s", line.c_str());
                    done = true;
                }
            } else {
                const std::vector<std::wstring> parts = stringutils::Split(line, L':');
                // Only the name: the values include the session id.
                QELLOG_INFO(kGetSessionId, L"Parsing line :%s", parts.empty() ? L"" : parts[0].c_str());
                if (parts.size() == 2) m_headers.emplace(parts[0], parts[1]);
            }
        }
    }
    const auto found = m_headers.find(L"SessionId");
    if (found == m_headers.end()) {
        QELLOG_ERROR(kGetSessionId, L"Unable to locate sessionid ");
    } else {
        sessionId = found->second;
        QELLOG_INFO(kGetSessionId, L"Found session (%u characters)", static_cast<unsigned>(sessionId.size()));
    }
    const auto keepalive = m_headers.find(L"KeepaliveMillis");
    const int announced = keepalive == m_headers.end() ? -1 : ToInt(keepalive->second);
    m_keepaliveMs = announced > 0 ? static_cast<std::uint32_t>(announced) : kDefaultKeepaliveMs;
    return !sessionId.empty();
}

bool CTvLSClient::Subscribe(const LSRequestParams& params) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", kSubscribe);
    const std::wstring body = params.Encode();
    // The body names the session and the device, so only its size goes to the log.
    QELLOG_INFO(kSubscribe, L"Subscribing to LS (%u characters)", static_cast<unsigned>(body.size()));
    CTvWinHTTPClient client;
    if (!client.Post(m_baseUrl + L"lightstreamer/control.txt", body, kContentType)) {
        const std::uint32_t status = client.GetStatusCode();
        const int code = status == 0xFFFFFFFFu ? -1 : static_cast<int>(status);
        session.AddEvent(L"error", L"Subscription to LS failed, HttpCode: " + std::to_wstring(code), {});
        return false;
    }
    auto readLine = [&client](std::wstring& line) {
        bool got = false;
        std::wstring text = client.ReadLine(got);
        if (!got) {
            QELLOG_ERROR(kSubscribe, L"%s: Failed to read response.", kSubscribe);
            return false;
        }
        QELLOG_INFO(kSubscribe, L"ReadLine Response:%s", text.c_str());
        line = std::move(text);
        return true;
    };
    std::wstring first;
    if (!readLine(first)) return false;
    if (first == L"OK") return true;
    ParseErrorResponse(first, readLine);
    return false;
}

void CTvLSClient::ParseErrorResponse(const std::wstring& firstLine,
                                     const std::function<bool(std::wstring&)>& readLine) {
    // A line that cannot be read counts as empty, and an empty number as -1.
    auto next = [&readLine]() {
        std::wstring line;
        if (!readLine(line)) line.clear();
        return line;
    };
    if (firstLine == L"END") {
        QELLOG_ERROR(kParseError, L"LS_end");
        const int cause = ToInt(next());
        if (m_callback) m_callback->OnError_LSEnd(cause);
    } else if (firstLine == L"SYNC ERROR") {
        QELLOG_ERROR(kParseError, L"LS_sync_error");
        if (m_callback) m_callback->OnError_LSSyncError();
    } else if (firstLine == L"ERROR") {
        const int code = ToInt(next());
        const std::wstring message = next();
        QELLOG_ERROR(kParseError, L"LS_error: err_code=%d, err_msg=%s", code, message.c_str());
        if (m_callback) m_callback->OnError_LSError(code, message);
    } else {
        QELLOG_ERROR(kParseError, L"Unknown Response: %s", firstLine.c_str());
    }
}

void CTvLSClient::RunEventLoop() {
    if (!m_callback) return;
    while (!m_stop) {
        // The server sends at least a keep-alive line within its announced period.
        const std::uint32_t silenceLimit = m_keepaliveMs * 2 + 5000;
        const Wait wait = WaitForEvents(silenceLimit);
        if (wait == Wait::Silent) {
            QELLOG_ERROR(kRunEventLoop, L"Nothing received for %u ms: ending the session", silenceLimit);
            Stop();
            break;
        }
        if (m_stop) break;
        std::wstring line;
        while (!m_stop && TakeLine(line)) Dispatch(line);
    }
    Reset();
}

CTvLSClient::Wait CTvLSClient::WaitForEvents(std::uint32_t limitMs) {
    const HANDLE events[] = {m_lineEvent.Get(), m_endEvent.Get()};
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, limitMs);
    if (result == WAIT_OBJECT_0) {
        ResetEvent(m_lineEvent.Get());
        return Wait::Line;
    }
    if (result == WAIT_TIMEOUT) return Wait::Silent;
    m_stop = true;
    QELLOG_INFO(L"Torvan::TVQEL::CTvLSClient::WaitForEvents", L"stop is signalled");
    return Wait::End;
}

bool CTvLSClient::TakeLine(std::wstring& line) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    if (m_lines.empty()) return false;
    line = std::move(m_lines.front());
    m_lines.pop_front();
    return true;
}

void CTvLSClient::ClearQueue() {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    m_lines.clear();
}

void CTvLSClient::Dispatch(const std::wstring& line) {
    for (const LineKind& kind : m_lineTable) {
        std::wsmatch match;
        if (!std::regex_match(line, match, kind.pattern)) continue;
        QELLOG_INFO(kRunEventLoop, L"Received %s line (%u characters)", kind.name, static_cast<unsigned>(line.size()));
        if (!m_stop) kind.handler(*this, match);
        return;
    }
}

void CTvLSClient::Reset() {
    m_http.Cancel();
    m_http.Close();
    ResetEvent(m_lineEvent.Get());
    ResetEvent(m_endEvent.Get());
    m_partialLine.clear();
    m_partialUtf8.clear();
}

void CTvLSClient::Stop() {
    m_stop = true;
    SetEvent(m_endEvent.Get());
}

void CTvLSClient::Abort(const wchar_t* reason) {
    QELLOG_ERROR(kOnProgress, L"%s: ending the session", reason);
    Stop();
}

void CTvLSClient::onProgress(const char* bytes, std::uint32_t count) {
    if (!bytes || count == 0 || m_stop) return;
    m_partialUtf8.append(bytes, count);
    const std::size_t whole = CompleteUtf8Prefix(m_partialUtf8);
    const std::wstring text = stringutils::FromUtf8(m_partialUtf8.substr(0, whole));
    m_partialUtf8.erase(0, whole);
    QELLOG_INFO(kOnProgress, L"Received %u bytes", count);

    m_partialLine += text;
    bool queued = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = m_partialLine.find(L"\r\n", start);
        if (end == std::wstring::npos) break;
        {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            if (m_lines.size() >= kMaxQueuedLines) {
                Abort(L"Too many lines waiting");
                return;
            }
            m_lines.emplace_back(m_partialLine, start, end - start);
        }
        queued = true;
        start = end + 2;
    }
    m_partialLine.erase(0, start);
    if (m_partialLine.size() > kMaxLineLength) {
        Abort(L"Line too long");
        return;
    }
    if (queued) SetEvent(m_lineEvent.Get());
}

void CTvLSClient::OnComplete(HttpAsyncResponse* response) {
    if (response)
        QELLOG_INFO(L"Torvan::TVQEL::CTvLSClient::OnComplete", L"ErrorCode:%lu httpcode:%lu",
                    static_cast<unsigned long>(response->error), static_cast<unsigned long>(response->httpStatus));
    SetEvent(m_endEvent.Get());
}

void CTvLSClient::OnError(HttpAsyncResponse* response) {
    if (response) {
        m_lastError = response->error;
        QELLOG_ERROR(L"Torvan::TVQEL::CTvLSClient::OnError", L"ErrorCode:%lu httpcode:%lu",
                     static_cast<unsigned long>(response->error), static_cast<unsigned long>(response->httpStatus));
    }
    SetEvent(m_endEvent.Get());
}

}  // namespace Torvan::TVQEL
