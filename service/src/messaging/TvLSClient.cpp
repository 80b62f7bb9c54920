/*
 * Speaks a line-based push protocol over HTTP: it opens or binds a session with a POST whose
 * answer goes on as a stream, and subscribes through separate control posts. Incoming bytes pass
 * through onProgress, which decodes them, cuts them at CR LF and queues whole lines under a mutex.
 * ReadSessionAnswer takes the header lines from that queue, and RunEventLoop takes the later ones
 * and matches each against a table of patterns whose handlers call the callback. Events for line,
 * end and stop join the receiving side to the reading side. Init comes first, then creating or
 * binding a session, then RunEventLoop; once a stream has ended or been stopped, Init must run
 * again.
 */
#include "messaging/TvLSClient.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/CommandMessageRecord.h"
#include "messaging/MessagingSupport.h"
#include "telemetrysession/SessionWrap.h"
#include "web/ResponseLimits.h"
#include "web/TvWinHTTPClient.h"

#include <algorithm>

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
    // Three bytes back are enough: a four-byte character whose first byte lies four back is
    // already complete.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = 1;
        if ((c & 0xE0) == 0xC0) length = 2;
        else if ((c & 0xF0) == 0xE0) length = 3;
        else if ((c & 0xF8) == 0xF0) length = 4;
        // For the bytes 61 E2 82 the first byte of the cut character is found at back = 2 and
        // announces three bytes, so the result is 3 - 2 = 1 and E2 82 waits. A character that is
        // all there gives the full size.
        return length > back ? size - back : size;
    }
    // Reached for empty input, for a complete four-byte character, or when the last bytes are all
    // continuation bytes; nothing is held back then, so malformed input cannot pile up waiting for
    // a first byte.
    return size;
}

// Reads a line left to right, one element of a line-table pattern at a time. The patterns need no
// backtracking: every run of digits is followed by a literal that is not a digit, and only the last
// group takes the rest of the line.
class LineReader {
public:
    // Keeps only a view, so the line's text must outlive the reader.
    explicit LineReader(std::wstring_view line) : m_line(line) {}

    bool Literal(std::wstring_view text) {
        // The position never passes the end of the line, so substr cannot throw; at the end it
        // gives an empty view, which fails to match. A failed match leaves the position where it
        // was, and Optional relies on that.
        if (m_line.substr(m_pos, text.size()) != text) return false;
        m_pos += text.size();
        return true;
    }
    bool Optional(wchar_t c) { return Literal(std::wstring_view(&c, 1)) || true; }
    // "[0-9]+" into the group.
    bool Digits(CTvLSClient::LineGroups& groups, std::size_t group) {
        const std::size_t start = m_pos;
        while (m_pos < m_line.size() && m_line[m_pos] >= L'0' && m_line[m_pos] <= L'9') ++m_pos;
        // With no digit the position and the group stay untouched, so OptionalDigits can ignore
        // the failure and leave the group unmatched.
        if (m_pos == start) return false;
        Set(groups, group, start);
        return true;
    }
    // "([0-9]+)?" into the group.
    bool OptionalDigits(CTvLSClient::LineGroups& groups, std::size_t group) { return Digits(groups, group) || true; }
    // "(.*)" into the group: ECMAScript's "." takes every character but the line terminators.
    bool Rest(CTvLSClient::LineGroups& groups, std::size_t group) {
        // An empty rest is accepted: "5," matches the update pattern with an empty second group.
        const std::wstring_view rest = m_line.substr(m_pos);
        if (rest.find_first_of(L"\n\r\u2028\u2029") != std::wstring_view::npos) return false;
        const std::size_t start = m_pos;
        m_pos = m_line.size();
        Set(groups, group, start);
        return true;
    }
    bool AtEnd() const { return m_pos == m_line.size(); }
    std::size_t Position() const { return m_pos; }

private:
    void Set(CTvLSClient::LineGroups& groups, std::size_t group, std::size_t start) const {
        // Groups count from 1, as in the patterns quoted above the recognisers, while the arrays
        // count from 0.
        groups.text[group - 1] = m_line.substr(start, m_pos - start);
        groups.matched[group - 1] = true;
    }

    std::wstring_view m_line;
    std::size_t m_pos = 0;
};

// The line table's patterns, each matching the whole line.
bool IsProbe(std::wstring_view line, CTvLSClient::LineGroups&) { return line == L"PROBE"; }

// "([0-9]+),([0-9]+),EOS"
bool IsEndOfSnapshot(std::wstring_view line, CTvLSClient::LineGroups& g) {
    LineReader r(line);
    return r.Digits(g, 1) && r.Literal(L",") && r.Digits(g, 2) && r.Literal(L",EOS") && r.AtEnd();
}

// "([0-9]+),([0-9]+),OV([0-9]+)"
bool IsOverflow(std::wstring_view line, CTvLSClient::LineGroups& g) {
    LineReader r(line);
    return r.Digits(g, 1) && r.Literal(L",") && r.Digits(g, 2) && r.Literal(L",OV") && r.Digits(g, 3) && r.AtEnd();
}

// "([0-9]+),(.*)"
bool IsUpdate(std::wstring_view line, CTvLSClient::LineGroups& g) {
    // This pattern also fits "3,1,EOS" and "3,1,OV12", so the table must try the end of snapshot
    // and the overflow before it.
    LineReader r(line);
    return r.Digits(g, 1) && r.Literal(L",") && r.Rest(g, 2);
}

// "LOOP ?([0-9]+)?" and "END ?([0-9]+)?"
bool IsWordWithNumber(std::wstring_view word, std::wstring_view line, CTvLSClient::LineGroups& g) {
    LineReader r(line);
    // "LOOP 500", "LOOP500" and "LOOP" all match; the last leaves group 1 unmatched, which
    // GroupNumber turns into -1.
    return r.Literal(word) && r.Optional(L' ') && r.OptionalDigits(g, 1) && r.AtEnd();
}
bool IsLoop(std::wstring_view line, CTvLSClient::LineGroups& g) { return IsWordWithNumber(L"LOOP", line, g); }
bool IsEnd(std::wstring_view line, CTvLSClient::LineGroups& g) { return IsWordWithNumber(L"END", line, g); }

// "MSG,([0-9]+),([0-9]+),(DONE|ERR,([0-9]+),(.*))"
bool IsMessageOutcome(std::wstring_view line, CTvLSClient::LineGroups& g) {
    LineReader r(line);
    if (!(r.Literal(L"MSG,") && r.Digits(g, 1) && r.Literal(L",") && r.Digits(g, 2) && r.Literal(L","))) return false;
    const std::size_t outcome = r.Position();
    // DONE is tried on a copy, so that a failed try leaves r at the start of the outcome for the
    // ERR form.
    LineReader done = r;
    if (!(done.Literal(L"DONE") && done.AtEnd()) &&
        !(r.Literal(L"ERR,") && r.Digits(g, 4) && r.Literal(L",") && r.Rest(g, 5)))
        return false;
    // Group 3 spans the whole outcome, as the outer brackets of the pattern do.
    // "MSG,7,2,ERR,33,bad" gives 7, 2, "ERR,33,bad", 33 and "bad"; with DONE, groups 4 and 5 stay
    // unmatched.
    g.text[2] = line.substr(outcome);
    g.matched[2] = true;
    return true;
}

// A push server's session id: letters, digits, "-", "_" and ".", as its servers write them.
bool IsSessionIdForm(const std::wstring& id) {
    constexpr std::size_t kMaxLength = 128;
    if (id.empty() || id.size() > kMaxLength) return false;
    // The ranges are compared directly, without the locale, so accented letters are refused, and
    // so are "&", "=" and "%", which have a meaning in a form-encoded body.
    for (const wchar_t c : id)
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'_' || c == L'.'))
            return false;
    return true;
}

int GroupNumber(const CTvLSClient::LineGroups& groups, std::size_t group) {
    return groups.matched[group - 1] ? ToInt(std::wstring(groups.text[group - 1])) : -1;
}

std::wstring GroupText(const CTvLSClient::LineGroups& groups, std::size_t group) {
    return std::wstring(groups.text[group - 1]);
}

void AddErrorEvent(const wchar_t* method, const std::wstring& name) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", method);
    session.AddEvent(L"error", name, {});
}

}  // namespace

// The events are manual-reset and start unsignalled. A stop or an end therefore stays visible to
// every later wait until it is reset explicitly.
CTvLSClient::CTvLSClient()
    : m_lineEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_endEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    using Groups = const LineGroups&;
    // Dispatch takes the first entry that matches, so the order of the table matters. The handlers
    // use m_callback unchecked; Init refuses a null one and RunEventLoop returns early without
    // one.
    m_lineTable.push_back({L"PROBE", IsProbe, [](CTvLSClient& c, Groups) { c.m_callback->OnLS_Probe(); }});
    m_lineTable.push_back({L"end of snapshot", IsEndOfSnapshot, [](CTvLSClient& c, Groups g) {
                               c.m_callback->OnLS_EndOfSnapshot(GroupNumber(g, 1), GroupNumber(g, 2));
                           }});
    m_lineTable.push_back({L"overflow", IsOverflow, [](CTvLSClient& c, Groups g) {
                               c.m_callback->OnLS_MessageOverflow(GroupNumber(g, 1), GroupNumber(g, 2),
                                                                  GroupNumber(g, 3));
                           }});
    m_lineTable.push_back({L"update", IsUpdate, [](CTvLSClient& c, Groups g) {
                               // The split comes before the unescaping, so a "|" that an escape
                               // sequence yields stays inside its field instead of starting a new
                               // one.
                               std::vector<std::wstring> fields = stringutils::Split(GroupText(g, 2), L'|');
                               for (auto& field : fields) field = UnescapeToken(field);
                               c.m_callback->OnLS_Update(GroupNumber(g, 1), fields);
                           }});
    m_lineTable.push_back(
        {L"LOOP", IsLoop, [](CTvLSClient& c, Groups g) { c.m_callback->OnLS_Loop(GroupNumber(g, 1)); }});
    m_lineTable.push_back({L"END", IsEnd, [](CTvLSClient& c, Groups g) { c.m_callback->OnLS_End(GroupNumber(g, 1)); }});
    // For a DONE outcome the callback gets -1 as the error code and an empty message, because
    // groups 4 and 5 are unmatched.
    m_lineTable.push_back({L"message outcome", IsMessageOutcome, [](CTvLSClient& c, Groups g) {
                               c.m_callback->OnLS_AsynchronousSendMessageOutcome(GroupNumber(g, 1), GroupNumber(g, 2),
                                                                                 GroupNumber(g, 4), GroupText(g, 5));
                           }});
}

CTvLSClient::~CTvLSClient() {
    // The asynchronous client is destroyed before the events, and waits for its request.
    m_http.Cancel();
    m_http.Close();
}

bool CTvLSClient::Init(const std::wstring& baseUrl, ITvLSCallback* callback) {
    // Refused arguments leave the earlier state untouched, including a stop that is still in
    // force.
    if (baseUrl.empty() || !callback) return false;
    m_stop = false;
    // The request paths are appended as they stand, so the base URL has to end with a slash.
    m_baseUrl = baseUrl;
    m_callback = callback;
    ResetEvent(m_lineEvent.Get());
    ResetEvent(m_endEvent.Get());
    // Without this reset a client stopped earlier would refuse each new session in GetSessionId.
    ResetEvent(m_stopEvent.Get());
    return true;
}

bool CTvLSClient::CreateSessionId(const LSRequestParams& params, std::wstring& sessionId) {
    if (GetSessionId(L"lightstreamer/create_session.txt", params, sessionId)) return true;
    // The code is the one OnError stored. It is 0 when no transport error was reported, for
    // instance when the answer itself was refused.
    AddErrorEvent(L"Torvan::TVQEL::CTvLSClient::CreateSessionId",
                  L"CreateSessionId failed error code :" + std::to_wstring(static_cast<int>(m_lastError.load())));
    return false;
}

// Succeeds only if the answer again carries a session id of the accepted form; the id itself is
// not handed to the caller.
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
    // A zero timeout only polls the event, so a stop that came before the request keeps it from
    // being sent.
    if (WaitForSingleObject(m_stopEvent.Get(), 0) == WAIT_OBJECT_0) {
        m_stop = true;
        QELLOG_INFO(kGetSessionId, L"stop is signalled");
        return false;
    }
    HttpAsyncUtil request(m_baseUrl + path, params.Encode(), kContentType, {}, L"POST");
    // The answer goes on as the session's stream: this client bounds what of it waits.
    request.streamed = true;
    // Cleared before sending, because onProgress may run as soon as the request is on its way.
    m_statusRefused = false;
    if (!m_http.SendRequest(request, this)) {
        QELLOG_ERROR(kGetSessionId, L"Failed to retrieve session id. Failed in request");
        return false;
    }
    return ReadSessionAnswer(sessionId);
}

// Reads "OK", then "name:value" lines up to an empty line, and takes the session id and the
// keep-alive period from them. Success depends only on an acceptable id having been read.
bool CTvLSClient::ReadSessionAnswer(std::wstring& sessionId) {
    sessionId.clear();
    m_headers.clear();
    const std::uint32_t limitMs = std::min(kHeaderPhaseLimitMs, ResponseLimits::Current().deadlineMs);
    // One deadline covers the whole header phase, so a server that sends a line now and then
    // cannot stretch it. With a limit of 10,000 ms and 4,000 ms gone, the next wait lasts at most
    // 6,000 ms.
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    bool first = true, done = false;
    while (!done) {
        const ULONGLONG now = GetTickCount64();
        const Wait wait = WaitForEvents(now < deadline ? static_cast<std::uint32_t>(deadline - now) : 0);
        if (wait == Wait::End) break;
        if (wait == Wait::Silent) {
            QELLOG_ERROR(kGetSessionId, L"No session answer within %u ms", limitMs);
            break;
        }
        std::wstring line;
        // Stops at the empty line that closes the headers, so that the stream's own lines are not
        // read as headers.
        while (!done && !m_stop && TakeLine(line)) {
            if (line.empty()) {
                QELLOG_INFO(kGetSessionId, L"reached an empty line");
                done = true;
            } else if (first) {
                first = false;
                // Any other first line ends the reading with no headers stored, so the search
                // below finds no session id and the call fails.
                if (line != L"OK") {
                    QELLOG_ERROR(kGetSessionId, L"First line is not Ok It is:%s", Messaging::ForLog(line).c_str());
                    done = true;
                }
            } else {
                const std::vector<std::wstring> parts = stringutils::Split(line, L':');
                // Only the name: the values include the session id.
                QELLOG_INFO(kGetSessionId, L"Parsing line :%s", Messaging::ForLog(parts.empty() ? L"" : parts[0]).c_str());
                // Lines that do not split into exactly a name and a value are skipped;
                // "Name:host:8080" gives three parts and is not stored.
                if (parts.size() == 2) m_headers.emplace(parts[0], parts[1]);
            }
        }
    }
    // Also reached after a timeout or an end of the stream, with whatever headers had arrived by
    // then.
    const auto found = m_headers.find(L"SessionId");
    if (found == m_headers.end()) {
        QELLOG_ERROR(kGetSessionId, L"Unable to locate sessionid ");
    } else if (!IsSessionIdForm(found->second)) {
        // It goes into every later request of the session.
        QELLOG_ERROR(kGetSessionId, L"Refusing a session id that is not of the protocol's form (%u characters)",
                     static_cast<unsigned>(found->second.size()));
    } else {
        sessionId = found->second;
        QELLOG_INFO(kGetSessionId, L"Found session (%u characters)", static_cast<unsigned>(sessionId.size()));
    }
    const auto keepalive = m_headers.find(L"KeepaliveMillis");
    const int announced = keepalive == m_headers.end() ? -1 : ToInt(keepalive->second);
    // A missing, zero or negative period falls back to the default, and a large one is capped,
    // because the silence limit of the event loop is worked out from it.
    m_keepaliveMs = announced <= 0 ? kDefaultKeepaliveMs : std::min(static_cast<std::uint32_t>(announced), kMaxKeepaliveMs);
    return !sessionId.empty();
}

bool CTvLSClient::Subscribe(const LSRequestParams& params) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", kSubscribe);
    const std::wstring body = params.Encode();
    // The body names the session and the device, so only its size goes to the log.
    QELLOG_INFO(kSubscribe, L"Subscribing to LS (%u characters)", static_cast<unsigned>(body.size()));
    // The control post has a client of its own, so the stream open on m_http goes on undisturbed.
    CTvWinHTTPClient client;
    const bool posted = client.Post(m_baseUrl + L"lightstreamer/control.txt", body, kContentType);
    const std::uint32_t status = client.GetStatusCode();
    // Only a successful status carries a control answer; any other body is not read as one.
    if (!posted || status < 200 || status > 299) {
        // The all-ones status is reported as -1, so that the event text does not show a huge
        // number.
        const int code = status == 0xFFFFFFFFu ? -1 : static_cast<int>(status);
        session.AddEvent(L"error", L"Subscription to LS failed, HttpCode: " + std::to_wstring(code), {});
        return false;
    }
    // Holds the local client by reference, so it may be used only during this call;
    // ParseErrorResponse runs within it and reads on in the same answer.
    auto readLine = [&client](std::wstring& line) {
        bool got = false;
        std::wstring text = client.ReadLine(got);
        if (!got) {
            QELLOG_ERROR(kSubscribe, L"%s: Failed to read response.", kSubscribe);
            return false;
        }
        QELLOG_INFO(kSubscribe, L"ReadLine Response:%s", Messaging::ForLog(text).c_str());
        line = std::move(text);
        return true;
    };
    std::wstring first;
    if (!readLine(first)) return false;
    // A first line other than "OK" starts an error answer, whose remaining lines
    // ParseErrorResponse fetches as it needs them.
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
        // Code and message stand on lines of their own and are read in separate statements,
        // because the order in which function arguments are evaluated is not fixed. "ERROR", "21",
        // "Bad" leads to OnError_LSError(21, "Bad").
        const int code = ToInt(next());
        const std::wstring message = next();
        QELLOG_ERROR(kParseError, L"LS_error: err_code=%d, err_msg=%s", code, Messaging::ForLog(message).c_str());
        if (m_callback) m_callback->OnError_LSError(code, message);
    } else {
        QELLOG_ERROR(kParseError, L"Unknown Response: %s", Messaging::ForLog(firstLine).c_str());
    }
}

// Blocks its caller until a stop, the end of the stream or too long a silence, and then closes the
// request through Reset.
void CTvLSClient::RunEventLoop() {
    if (!m_callback) return;
    while (!m_stop) {
        // The server sends at least a keep-alive line within its announced period.
        const std::uint32_t silenceLimit = SilenceLimitMs();
        const Wait wait = WaitForEvents(silenceLimit);
        if (wait == Wait::Silent) {
            QELLOG_ERROR(kRunEventLoop, L"Nothing received for %u ms: ending the session", silenceLimit);
            Stop();
            break;
        }
        if (m_stop) break;
        // The stop flag is checked before each line, so a handler that calls Stop keeps the lines
        // still queued from being dispatched.
        std::wstring line;
        while (!m_stop && TakeLine(line)) Dispatch(line);
    }
    Reset();
}

std::uint32_t CTvLSClient::SilenceLimitMs() const {
    // At most twice the ceiling and the margin, which a 32-bit wait still takes.
    const std::uint64_t limit = std::uint64_t{std::min(m_keepaliveMs, kMaxKeepaliveMs)} * 2 + 5000;
    return static_cast<std::uint32_t>(limit);
}

CTvLSClient::Wait CTvLSClient::WaitForEvents(std::uint32_t limitMs) {
    // The stop comes first, so that a stream that never pauses cannot hold it off.
    const HANDLE events[] = {m_stopEvent.Get(), m_lineEvent.Get(), m_endEvent.Get()};
    // When several events are signalled the lowest index wins. The line event stands before the
    // end event, so lines queued before the stream closed are read before the end is acted on.
    const DWORD result = WaitForMultipleObjects(3, events, FALSE, limitMs);
    if (result == WAIT_OBJECT_0 + 1) {
        // Reset before the caller empties the queue: a line that arrives meanwhile signals again.
        // Resetting after the emptying could wipe out the signal of a line just added.
        ResetEvent(m_lineEvent.Get());
        return Wait::Line;
    }
    if (result == WAIT_TIMEOUT) return Wait::Silent;
    // Stop, end of stream and a failed wait all come here and set the flag, which also makes
    // onProgress ignore further bytes.
    m_stop = true;
    QELLOG_INFO(L"Torvan::TVQEL::CTvLSClient::WaitForEvents", L"stop is signalled");
    return Wait::End;
}

bool CTvLSClient::TakeLine(std::wstring& line) {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    if (m_lines.empty()) return false;
    line = std::move(m_lines.front());
    m_lines.pop_front();
    // Measured on the line that received the text, since the moved-from string has no dependable
    // length. The count must stay equal to the summed length of the queued lines, so both change
    // under the same lock.
    m_queuedCharacters -= line.size();
    return true;
}

void CTvLSClient::ClearQueue() {
    std::lock_guard<std::mutex> lock(m_linesMutex);
    m_lines.clear();
    m_queuedCharacters = 0;
}

void CTvLSClient::Dispatch(const std::wstring& line) {
    for (const LineKind& kind : m_lineTable) {
        // Fresh groups for each kind, because a recogniser that fails may already have filled
        // some: "12,abc" sets group 1 in IsEndOfSnapshot before it fails there.
        LineGroups groups;
        if (!kind.recognise(line, groups)) continue;
        QELLOG_INFO(kRunEventLoop, L"Received %s line (%u characters)", kind.name, static_cast<unsigned>(line.size()));
        // A stop may have come since the line was taken, and then the callback is not called.
        // Lines that no kind recognises are dropped without a log entry.
        if (!m_stop) kind.handler(*this, groups);
        return;
    }
}

void CTvLSClient::Reset() {
    // The request ends before the partial buffers are cleared, because onProgress changes them
    // without the mutex. The stop flag and event are left alone, so a stop holds until Init.
    m_http.Cancel();
    m_http.Close();
    ResetEvent(m_lineEvent.Get());
    ResetEvent(m_endEvent.Get());
    m_partialLine.clear();
    m_partialUtf8.clear();
}

void CTvLSClient::Stop() {
    // The flag serves the code that checks between lines and chunks; the event wakes a thread that
    // is waiting.
    m_stop = true;
    SetEvent(m_stopEvent.Get());
}

// onProgress calls this while holding m_linesMutex in places, so neither this method nor Stop may
// lock that mutex.
void CTvLSClient::Abort(const wchar_t* reason) {
    QELLOG_ERROR(kOnProgress, L"%s: ending the session", reason);
    Stop();
}

void CTvLSClient::onProgress(const char* bytes, std::uint32_t count) {
    // A stop or a refused status makes later chunks of the same request drop out here.
    if (!bytes || count == 0 || m_stop || m_statusRefused) return;
    // Only a successful answer carries a session answer or a stream; no other body is read.
    if (const std::uint32_t status = m_http.HttpStatus(); status != 0 && (status < 200 || status > 299)) {
        m_statusRefused = true;
        QELLOG_ERROR(kOnProgress, L"Answer with HTTP status %u not read", status);
        // Wakes the waiting reader at once, so it need not sit out its time limit for an answer
        // that will not be read.
        SetEvent(m_endEvent.Get());
        return;
    }
    m_partialUtf8.append(bytes, count);
    // A chunk can end inside a character, so only whole characters are decoded and the rest stays
    // for the next chunk.
    const std::size_t whole = CompleteUtf8Prefix(m_partialUtf8);
    const std::wstring text = stringutils::FromUtf8(m_partialUtf8.substr(0, whole));
    m_partialUtf8.erase(0, whole);
    QELLOG_INFO(kOnProgress, L"Received %u bytes", count);

    m_partialLine += text;
    bool queued = false;
    std::size_t start = 0;
    for (;;) {
        // A CR at the end of a chunk stays in the buffer and is matched once its LF arrives.
        const std::size_t end = m_partialLine.find(L"\r\n", start);
        if (end == std::wstring::npos) break;
        if (end - start > kMaxLineLength) {
            Abort(L"Line too long");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            // Limits are checked before the line is added. With 100 characters queued and
            // "abc\r\nde" in the buffer, the text check counts 100 + 3 + 2 = 105, leaving out this
            // line's own CR LF.
            if (m_lines.size() >= kMaxQueuedLines) {
                Abort(L"Too many lines waiting");
                return;
            }
            // This line, those queued before it and the text after it.
            if (m_queuedCharacters + (end - start) + (m_partialLine.size() - end - 2) > kMaxWaitingCharacters) {
                Abort(L"Too much text waiting");
                return;
            }
            // Empty lines are queued as well: ReadSessionAnswer needs one to see the end of the
            // headers.
            m_lines.emplace_back(m_partialLine, start, end - start);
            m_queuedCharacters += end - start;
        }
        queued = true;
        start = end + 2;
    }
    // Erased once after the loop, so the unfinished tail moves a single time however many lines
    // the chunk held.
    m_partialLine.erase(0, start);
    // The loop measures finished lines only; this bounds a stream that never sends a line end.
    if (m_partialLine.size() > kMaxLineLength) {
        Abort(L"Line too long");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        // Checked again for chunks that complete no line and so never reach the check in the loop.
        if (m_queuedCharacters + m_partialLine.size() > kMaxWaitingCharacters) {
            Abort(L"Too much text waiting");
            return;
        }
    }
    // Signalled once, after all lines of the chunk are queued, since the reader empties the queue
    // on each wake.
    if (queued) SetEvent(m_lineEvent.Get());
}

void CTvLSClient::OnComplete(HttpAsyncResponse* response) {
    if (response)
        QELLOG_INFO(L"Torvan::TVQEL::CTvLSClient::OnComplete", L"ErrorCode:%lu httpcode:%lu",
                    static_cast<unsigned long>(response->error), static_cast<unsigned long>(response->httpStatus));
    // Set even without a response object, so that a waiting reader learns of the end in either
    // case.
    SetEvent(m_endEvent.Get());
}

void CTvLSClient::OnError(HttpAsyncResponse* response) {
    if (response) {
        // Stored before the end event is set, so that the thread it wakes finds the code when it
        // reports the failure.
        m_lastError = response->error;
        QELLOG_ERROR(L"Torvan::TVQEL::CTvLSClient::OnError", L"ErrorCode:%lu httpcode:%lu",
                     static_cast<unsigned long>(response->error), static_cast<unsigned long>(response->httpStatus));
    }
    SetEvent(m_endEvent.Get());
}

}  // namespace Torvan::TVQEL
