// Test-side handle of the cloud simulator (cloudsim.py): starts it on the host through Wine's
// ability to run Unix programs, scripts its answers and reads back what it received.
#pragma once

#include <winsock2.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

// One scripted answer. Texts are UTF-8 (bytes on the wire).
class Answer {
public:
    Answer& Status(int status);
    Answer& Header(const std::string& name, const std::string& value);
    Answer& Body(const std::string& bytes);
    // `json` is JSON text; it goes out compact with "Content-Type: application/json".
    Answer& Json(const std::string& json);
    Answer& ETag(const std::string& etag);   // and 304 when the request's If-None-Match equals it
    Answer& MaxAge(int seconds);              // Cache-Control: max-age=N
    Answer& DelayMs(int ms);                  // before the status line
    Answer& Cut(const std::string& where);    // "before_response", "after_headers", "mid_body"
    // A chunked body, one chunk per fragment, with a pause between fragments.
    Answer& Chunks(const std::vector<std::string>& fragments, int delayMs = 0);
    Answer& Repeat(const std::string& text, int count);  // body: text repeated
    Answer& Close();                                     // Connection: close
    // An answer that never ends well, after an optional `prefix` of its body: "large" (a 64 MiB
    // body of `filler`, its length announced), "endless" (chunks of filler until the client
    // leaves), "trickle" (one filler byte a chunk every `intervalMs` until the client leaves),
    // "large_headers" (a 1 MiB header block, then the prefix as the whole body) or
    // "trickle_headers" (the header block one byte every `intervalMs`, never ended).
    Answer& Hostile(const std::string& kind, const std::string& prefix = "", const std::string& filler = "x",
                    int intervalMs = 2000);

    std::string ToJson() const;

private:
    std::vector<std::pair<std::string, std::string>> m_members;  // name -> JSON value text
    std::vector<std::pair<std::string, std::string>> m_headers;
};

// A 200 answer whose JSON body comes one byte a second (a chunk each): a server that takes its
// time, for as long as a test needs.
Answer OneByteASecond(const std::string& json);

struct Request {
    std::string listener;  // "https", "http", "proxy", "https_untrusted", "named"
    std::string method, target, path, query, version;
    std::string route;  // the path with repeated slashes merged, as the simulator routed it
    std::vector<std::pair<std::string, std::string>> headers;  // wire order
    std::string body;                                          // raw bytes
    std::string head;  // the request line and header lines as they arrived, line ends included
    bool viaProxy = false;                                     // came through the proxy's tunnel

    std::vector<std::string> Names() const;
    std::vector<std::string> Values(const std::string& name) const;  // case-insensitive name
    std::string Value(const std::string& name) const;                // first, or empty
    bool Has(const std::string& name) const;
};

// A secret of the device that the simulator handed out or received: a client id, nonce, token,
// application key or shared key ("kind"), by its full value (UTF-8).
struct Secret {
    std::string kind;
    std::string value;
};

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts the simulator and waits for its ports; false (with `error` filled) when it cannot.
    bool Start(std::string* error = nullptr);
    // The same, and a listener on 127.0.0.1:443 under a certificate of the cloud's names (the
    // "named" listener): for code that builds its URLs from those names. Refused unless every name
    // resolves to 127.0.0.1 only, which holds inside the namespace of `./qel test`; test programs
    // that use it are added with CLOUD_NAMES.
    bool StartByName(std::string* error = nullptr);
    void Stop();

    // The names of the test cloud, as the hosts file of `./qel test` lists them.
    static std::vector<std::string> CloudHostNames();
    // Empty when every name resolves to 127.0.0.1 only, else what does not.
    static std::string CheckCloudNamesResolveLocally();

    bool Route(const std::string& path, const std::vector<Answer>& answers, const std::string& method = "");
    bool Route(const std::string& path, const Answer& answer, const std::string& method = "");
    // The `n`-th request from now, whatever its path, gets `answer` (once); 0 takes it back.
    bool FailNth(int n, const Answer& answer);
    std::vector<Request> Requests(const std::string& listener = "");
    // Waits until at least `count` requests were recorded in all, or to `path` when one is given.
    bool WaitForRequests(size_t count, int timeoutMs = 20000, const std::string& path = "");
    bool Clear();
    // Every secret handed out in an answer or received in a request so far (empty when the channel
    // failed, which the caller cannot tell from none: scans check that they got some).
    std::vector<Secret> Secrets();
    // Sets a switch of the endpoint modules (`jsonValue` is JSON text), e.g. "applicationurls".
    bool State(const std::string& key, const std::string& jsonValue);

    unsigned short Port(const std::string& listener) const;
    std::wstring Url(const std::wstring& pathAndQuery, const std::string& listener = "https") const;
    std::wstring HttpsUrl(const std::wstring& pathAndQuery) const { return Url(pathAndQuery, "https"); }
    std::wstring HttpUrl(const std::wstring& pathAndQuery) const { return Url(pathAndQuery, "http"); }
    std::wstring UntrustedUrl(const std::wstring& pathAndQuery) const { return Url(pathAndQuery, "https_untrusted"); }
    // "127.0.0.1:port" of the proxy listener.
    std::wstring ProxyAddress() const;

    // One raw JSON command; the raw JSON reply, empty when the channel failed.
    std::string Command(const std::string& json);

private:
    bool Launch(bool byName, std::string* error);
    bool ReadLine(std::string& line);

    SOCKET m_control = INVALID_SOCKET;
    std::string m_pending;
    std::map<std::string, unsigned short> m_ports;
    bool m_wsaStarted = false;
};

// JSON string literal of a UTF-8 text, quotes included.
std::string JsonQuote(const std::string& text);

}  // namespace cloudsim
