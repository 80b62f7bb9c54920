/*
 * Drives an external simulator process that plays the cloud for the tests. Simulator opens a
 * loopback listener, launches the host's Python with that port, and takes the connection that
 * comes back as its control channel. Over it, commands and replies travel as single lines of JSON,
 * strictly one reply per command, so nothing may put a raw newline into a command. Answer objects
 * collect ready-made JSON members for the routes, and recorded traffic comes back as Request
 * objects. Start or StartByName must succeed before other commands can work; Stop, also run by the
 * destructor, ends the process and forgets its ports.
 */
#include "CloudSim.h"

#include "base/JsonUtils.h"
#include "base/StringUtils.h"

#include <windows.h>
#include <wincrypt.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef QEL_CLOUDSIM_NAMES_FILE
#error "QEL_CLOUDSIM_NAMES_FILE (the list of the test cloud's names) must be defined by the build"
#endif
#ifndef QEL_HOST_PYTHON3
#error "QEL_HOST_PYTHON3 (the host's python3) must be defined by the build"
#endif

namespace cloudsim {

namespace {

// How long the simulator may take to start and to answer one command.
constexpr int kStartTimeoutMs = 30000;
// Applied as the receive timeout of the control socket, so it also limits the greeting and the
// farewell.
constexpr int kCommandTimeoutMs = 60000;

std::wstring HostPathToWine(const std::string& unixPath) {
    std::wstring path = L"Z:" + stringutils::FromUtf8(unixPath);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

// A value that is not a string gives an empty text. The stored length is used, so an embedded null
// character does not cut the text short.
std::string Utf8(const jsonutils::Value& value) {
    if (!value.IsString()) return {};
    return stringutils::ToUtf8(std::wstring(value.GetString(), value.GetStringLength()));
}

// Accepts a value that is no object and then returns null, as for a missing name. The pointer
// leads into the document and is valid only as long as that document is.
const jsonutils::Value* Member(const jsonutils::Value& object, const wchar_t* name) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Asks for the size first, then decodes. Empty input and undecodable input both give an empty
// string, so callers cannot tell them apart.
std::string Base64Decode(const std::string& text) {
    if (text.empty()) return {};
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return {};
    std::string bytes(size, '\0');
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr))
        return {};
    bytes.resize(size);
    return bytes;
}

std::string Base64Encode(const std::string& bytes) {
    if (bytes.empty()) return {};
    DWORD size = 0;
    // NOCRLF keeps the text in one piece; by default line breaks would be added to it.
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags,
                         nullptr, &size);
    std::string text(size, '\0');
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags,
                         text.data(), &size);
    // The first call's size counts the terminating null, the second call's does not, so this drops
    // it: three bytes give 5 at first and 4 in the end.
    text.resize(size);
    return text;
}

// Sizes are compared first because std::equal reads as many characters from b as a has.
bool IEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// True only for a JSON object whose ok member is the boolean true. An empty reply, which is what
// Command returns when the channel fails, counts as a failure. The parsed reply stays in doc for
// callers that need its other members.
bool ReplyOk(const std::string& reply, jsonutils::Document& doc) {
    if (reply.empty() || !jsonutils::Parse(doc, stringutils::FromUtf8(reply))) return false;
    const jsonutils::Value* ok = Member(doc, L"ok");
    return ok && ok->IsBool() && ok->GetBool();
}

}  // namespace

// Also protects the line protocol: a newline in the text leaves as the two characters \n and so
// cannot end a command early.
std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned, so that UTF-8 bytes from 0x80 up do not look negative and fall under the
    // control characters; they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// ---- Answer ----------------------------------------------------------------------------------

Answer& Answer::Status(int status) {
    // Values are stored as finished JSON, so numbers go in bare and texts are quoted by the
    // setter. Setting the same thing twice adds a second member instead of replacing the first.
    m_members.emplace_back("status", std::to_string(status));
    return *this;
}
Answer& Answer::Header(const std::string& name, const std::string& value) {
    // Kept apart from the other members as a list of pairs, so that order and repeated names
    // survive.
    m_headers.emplace_back(name, value);
    return *this;
}
Answer& Answer::Body(const std::string& bytes) {
    // Base64 lets the body hold any bytes, including ones that are not valid UTF-8.
    m_members.emplace_back("body_b64", JsonQuote(Base64Encode(bytes)));
    return *this;
}
Answer& Answer::Json(const std::string& json) {
    // Inserted as it stands: the caller must pass valid JSON without raw line breaks.
    m_members.emplace_back("json", json);
    return *this;
}
Answer& Answer::ETag(const std::string& etag) {
    m_members.emplace_back("etag", JsonQuote(etag));
    return *this;
}
Answer& Answer::MaxAge(int seconds) {
    m_members.emplace_back("max_age", std::to_string(seconds));
    return *this;
}
Answer& Answer::DelayMs(int ms) {
    m_members.emplace_back("delay_ms", std::to_string(ms));
    return *this;
}
Answer& Answer::Cut(const std::string& where) {
    m_members.emplace_back("cut", JsonQuote(where));
    return *this;
}
// Each fragment is encoded on its own, so its boundaries are kept. The fragments ab and c with a
// delay of 100 give chunks_b64 as ["YWI=","Yw=="] and chunk_delay_ms as 100.
Answer& Answer::Chunks(const std::vector<std::string>& fragments, int delayMs) {
    std::string list = "[";
    for (size_t i = 0; i < fragments.size(); ++i) list += (i ? "," : "") + JsonQuote(Base64Encode(fragments[i]));
    m_members.emplace_back("chunks_b64", list + "]");
    m_members.emplace_back("chunk_delay_ms", std::to_string(delayMs));
    return *this;
}
Answer& Answer::Repeat(const std::string& text, int count) {
    // Sends the text once with its count, so the command stays short however large the resulting
    // body is.
    m_members.emplace_back("repeat", "{\"text\":" + JsonQuote(text) + ",\"count\":" + std::to_string(count) + "}");
    return *this;
}
Answer& Answer::Hostile(const std::string& kind, const std::string& prefix, const std::string& filler,
                        int intervalMs) {
    // The four settings travel as one nested object; nothing is interpreted on this side.
    m_members.emplace_back("hostile", "{\"kind\":" + JsonQuote(kind) + ",\"prefix\":" + JsonQuote(prefix) +
                                          ",\"filler\":" + JsonQuote(filler) +
                                          ",\"interval_ms\":" + std::to_string(intervalMs) + "}");
    return *this;
}

Answer& Answer::Close() {
    m_members.emplace_back("close", "true");
    return *this;
}

// Joins the stored members in the order they were set, then the headers. Status 200 with header A:
// b gives {"status":200,"headers":[["A","b"]]}. The headers member is left out when there are
// none.
std::string Answer::ToJson() const {
    std::string out = "{";
    // A size above 1 means something already follows the opening brace, so a comma is due.
    for (const auto& [name, value] : m_members) out += (out.size() > 1 ? "," : "") + JsonQuote(name) + ":" + value;
    if (!m_headers.empty()) {
        out += std::string(out.size() > 1 ? "," : "") + "\"headers\":[";
        for (size_t i = 0; i < m_headers.size(); ++i)
            out += (i ? ",[" : "[") + JsonQuote(m_headers[i].first) + "," + JsonQuote(m_headers[i].second) + "]";
        out += "]";
    }
    return out + "}";
}

// ---- Request ---------------------------------------------------------------------------------

std::vector<std::string> Request::Names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

// Header names are compared without regard to case, and repeated headers come back in their
// recorded order.
std::vector<std::string> Request::Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& h : headers)
        if (IEquals(h.first, name)) values.push_back(h.second);
    return values;
}

// Gives the first match. An absent header and one with an empty value both yield an empty string;
// Has tells them apart.
std::string Request::Value(const std::string& name) const {
    auto values = Values(name);
    return values.empty() ? std::string() : values.front();
}

bool Request::Has(const std::string& name) const { return !Values(name).empty(); }

// ---- Simulator -------------------------------------------------------------------------------

Simulator::Simulator() {
    WSADATA data;
    // Remembered because only a successful WSAStartup may be paired with a WSACleanup; Launch
    // refuses to run without it.
    m_wsaStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Simulator::~Simulator() {
    // Must come before WSACleanup, as it still sends and receives on the control socket.
    Stop();
    if (m_wsaStarted) WSACleanup();
}

bool Simulator::Start(std::string* error) { return Launch(false, error); }

bool Simulator::StartByName(std::string* error) {
    // Checked before anything is sent: a name that resolved elsewhere would take a test's request
    // off this machine.
    const std::string problem = CheckCloudNamesResolveLocally();
    if (!problem.empty()) {
        if (error)
            *error = problem + "; the tests that use the cloud's names run inside `./qel test` (or `./qel ctest ...`)";
        return false;
    }
    return Launch(true, error);
}

// One name per line, with trailing spaces and carriage returns removed and blank lines skipped. A
// file that cannot be opened gives an empty list, which the check below reports as a problem.
std::vector<std::string> Simulator::CloudHostNames() {
    std::vector<std::string> names;
    std::ifstream in(std::filesystem::path(HostPathToWine(QEL_CLOUDSIM_NAMES_FILE)));
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

// Returns an empty string when all is well, otherwise the first problem found. It starts Winsock
// for itself, so it does not depend on a Simulator having done so.
std::string Simulator::CheckCloudNamesResolveLocally() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "WSAStartup failed";
    std::string problem;
    const auto names = CloudHostNames();
    if (names.empty()) problem = std::string("no cloud names in ") + QEL_CLOUDSIM_NAMES_FILE;
    for (const std::string& name : names) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(name.c_str(), "443", &hints, &found) != 0 || !found) {
            problem = name + " does not resolve";
            break;
        }
        for (addrinfo* a = found; a && problem.empty(); a = a->ai_next) {
            const bool local = a->ai_family == AF_INET &&
                               reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
            if (!local) problem = name + " resolves to an address other than 127.0.0.1";
        }
        freeaddrinfo(found);
        if (!problem.empty()) break;
    }
    WSACleanup();
    return problem;
}

bool Simulator::Launch(bool byName, std::string* error) {
    // Common way out for failures: the error codes are read before Stop, whose own socket calls
    // could change them. Stop does nothing until a control connection exists. Sockets held only in
    // local variables must be closed before calling this.
    auto fail = [&](const std::string& what) {
        if (error) *error = what + " (error " + std::to_string(WSAGetLastError()) + "/" + std::to_string(GetLastError()) + ")";
        Stop();
        return false;
    };
    if (!m_wsaStarted) return fail("WSAStartup");

    // The simulator connects back to this one-shot listener: the connection is the control
    // channel, and its end (this process gone) is what ends the simulator.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname reads it back. The
    // backlog is 1 because a single connection is expected.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(listener);
        return fail("control listener");
    }
    const unsigned short controlPort = ntohs(address.sin_port);

    const std::string dir = QEL_CLOUDSIM_DIR, pki = QEL_TEST_PKI_DIR, untrusted = QEL_CLOUDSIM_UNTRUSTED_DIR;
    // Paths stay in Unix form here because the host's Python reads them. They are joined with
    // spaces and not quoted, so the directories set by the build must not contain spaces.
    std::string args = std::string(QEL_HOST_PYTHON3) + " " + dir + "/cloudsim.py --control " +
                       std::to_string(controlPort) + " --cert " + pki + "/server.pem --key " + pki +
                       "/server.key --untrusted-cert " + untrusted + "/untrusted.pem --untrusted-key " + untrusted +
                       "/untrusted.key";
    // Only a start by name asks for port 443, the port that requests to the cloud's real names
    // will use.
    if (byName) {
        const std::string named = QEL_CLOUDSIM_NAMED_CERT_DIR;
        args += " --named-port 443 --named-cert " + named + "/cloud.pem --named-key " + named + "/cloud.key";
    }
    if (const char* logFile = std::getenv("QEL_CLOUDSIM_LOG")) args += std::string(" --log ") + logFile;
    std::wstring program = HostPathToWine(QEL_HOST_PYTHON3);
    // A separate, modifiable string: CreateProcessW may write to its command line argument. The
    // program is passed in Wine's path form, unlike the arguments.
    std::wstring commandLine = stringutils::FromUtf8(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Wine runs a Unix executable directly; it hands back no process handle to wait on.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        closesocket(listener);
        return fail("CreateProcess " + stringutils::ToUtf8(program));
    }
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);

    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    // Whole seconds only: 30000 ms gives 30 s, and a limit below 1000 ms would become 0. With no
    // process to watch, the connection is the one sign that the start worked.
    timeval wait{kStartTimeoutMs / 1000, 0};
    if (select(0, &ready, nullptr, nullptr, &wait) != 1) {
        closesocket(listener);
        return fail("the simulator did not connect back");
    }
    m_control = accept(listener, nullptr, nullptr);
    // Closed whether or not accept worked, so no second connection can be made.
    closesocket(listener);
    if (m_control == INVALID_SOCKET) return fail("accept");
    DWORD timeout = kCommandTimeoutMs;
    // Without a limit, a simulator that hangs would block the tests for good. When the time is up,
    // recv fails and ReadLine returns false.
    setsockopt(m_control, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);

    std::string hello;
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!ReadLine(hello) || !jsonutils::Parse(doc, stringutils::FromUtf8(hello)) || !doc.IsObject())
        return fail("no greeting from the simulator");
    // Every integer member of the greeting is taken as a listener's name with its port, for Port
    // to look up later.
    for (const auto& member : doc.GetObject())
        if (member.value.IsInt())
            m_ports[Utf8(member.name)] = static_cast<unsigned short>(member.value.GetInt());
    // Checked after the ports are stored, which does no harm: fail calls Stop, and Stop clears
    // them again.
    if (const jsonutils::Value* problem = Member(doc, L"error")) return fail("the simulator: " + Utf8(*problem));
    return true;
}

// Can be called repeatedly; without a connection it returns at once.
void Simulator::Stop() {
    if (m_control == INVALID_SOCKET) return;
    const std::string bye = "{\"cmd\":\"shutdown\"}\n";
    send(m_control, bye.data(), static_cast<int>(bye.size()), 0);
    std::string reply;
    // Waits for the reply, the end of the connection or the timeout. Which one it was makes no
    // difference, as the socket is closed next.
    ReadLine(reply);
    closesocket(m_control);
    m_control = INVALID_SOCKET;
    // Leftover bytes and old ports must not be seen by a later start of the same object.
    m_pending.clear();
    m_ports.clear();
}

// One recv may bring part of a line or more than one. Bytes after the first newline stay in
// m_pending for the next call, and an incomplete line stays there too until the rest arrives.
// False means the connection ended, failed or timed out.
bool Simulator::ReadLine(std::string& line) {
    for (;;) {
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        char buffer[65536];
        const int got = recv(m_control, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        m_pending.append(buffer, got);
    }
}

// The newline is added here, so json must be a single line. Every failure gives an empty string,
// which ReplyOk turns into false.
std::string Simulator::Command(const std::string& json) {
    if (m_control == INVALID_SOCKET) return {};
    const std::string line = json + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the data, so the rest is offered again until the whole line
        // is out.
        const int n = send(m_control, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (n <= 0) return {};
        sent += n;
    }
    std::string reply;
    return ReadLine(reply) ? reply : std::string();
}

// The answers keep their order in the list. An empty method is left out of the command rather than
// sent as an empty text. The closing brace is added last, after the optional member.
bool Simulator::Route(const std::string& path, const std::vector<Answer>& answers, const std::string& method) {
    std::string list = "[";
    for (size_t i = 0; i < answers.size(); ++i) list += (i ? "," : "") + answers[i].ToJson();
    list += "]";
    std::string command = "{\"cmd\":\"route\",\"path\":" + JsonQuote(path) + ",\"answers\":" + list;
    if (!method.empty()) command += ",\"method\":" + JsonQuote(method);
    jsonutils::Document doc = jsonutils::NewDocument();
    return ReplyOk(Command(command + "}"), doc);
}

bool Simulator::Route(const std::string& path, const Answer& answer, const std::string& method) {
    return Route(path, std::vector<Answer>{answer}, method);
}

bool Simulator::FailNth(int n, const Answer& answer) {
    jsonutils::Document doc = jsonutils::NewDocument();
    return ReplyOk(Command("{\"cmd\":\"fail_nth\",\"n\":" + std::to_string(n) + ",\"answer\":" + answer.ToJson() + "}"),
                   doc);
}

// A failed command and an empty record both give an empty vector, so a test that expects no
// requests cannot tell the two apart from this result alone.
std::vector<Request> Simulator::Requests(const std::string& listener) {
    std::string command = "{\"cmd\":\"requests\"";
    if (!listener.empty()) command += ",\"listener\":" + JsonQuote(listener);
    jsonutils::Document doc = jsonutils::NewDocument();
    std::vector<Request> out;
    if (!ReplyOk(Command(command + "}"), doc)) return out;
    const jsonutils::Value* list = Member(doc, L"requests");
    if (!list || !list->IsArray()) return out;
    for (const auto& item : list->GetArray()) {
        Request r;
        // A member that is missing or not a string becomes an empty text, so one odd field does
        // not lose the whole request.
        auto text = [&](const wchar_t* name) {
            const jsonutils::Value* v = Member(item, name);
            return v ? Utf8(*v) : std::string();
        };
        r.listener = text(L"listener");
        r.method = text(L"method");
        r.target = text(L"target");
        r.path = text(L"path");
        r.route = text(L"route");
        r.query = text(L"query");
        r.version = text(L"version");
        // Body and head arrive in Base64, so they are restored byte for byte rather than as
        // converted text.
        r.body = Base64Decode(text(L"body_b64"));
        r.head = Base64Decode(text(L"head_b64"));
        const jsonutils::Value* via = Member(item, L"via_proxy");
        r.viaProxy = via && via->IsBool() && via->GetBool();
        if (const jsonutils::Value* headers = Member(item, L"headers"); headers && headers->IsArray())
            for (const auto& pair : headers->GetArray())
                if (pair.IsArray() && pair.Size() == 2) r.headers.emplace_back(Utf8(pair[0]), Utf8(pair[1]));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Secret> Simulator::Secrets() {
    jsonutils::Document doc = jsonutils::NewDocument();
    std::vector<Secret> out;
    if (!ReplyOk(Command("{\"cmd\":\"secrets\"}"), doc)) return out;
    const jsonutils::Value* list = Member(doc, L"secrets");
    if (!list || !list->IsArray()) return out;
    for (const auto& item : list->GetArray()) {
        const jsonutils::Value* kind = Member(item, L"kind");
        const jsonutils::Value* value = Member(item, L"value");
        // An entry lacking either member is dropped.
        if (kind && value) out.push_back({Utf8(*kind), Utf8(*value)});
    }
    return out;
}

// The waiting is done by the simulator, and this call blocks until it replies. Keep timeoutMs
// below kCommandTimeoutMs: otherwise recv can give up first, and the late reply would be read as
// the answer to the next command.
bool Simulator::WaitForRequests(size_t count, int timeoutMs, const std::string& path) {
    jsonutils::Document doc = jsonutils::NewDocument();
    const std::string onPath = path.empty() ? "" : ",\"path\":" + JsonQuote(path);
    return ReplyOk(Command("{\"cmd\":\"wait\",\"count\":" + std::to_string(count) +
                           ",\"timeout_ms\":" + std::to_string(timeoutMs) + onPath + "}"),
                   doc);
}

// Splits by bytes, not characters: {"a":1} gives 7 chunks. A character of several bytes is divided
// too, which works because Chunks encodes each piece in Base64.
Answer OneByteASecond(const std::string& json) {
    std::vector<std::string> bytes;
    for (char c : json) bytes.emplace_back(1, c);
    return Answer().Header("Content-Type", "application/json").Chunks(bytes, 1000);
}

// jsonValue is inserted unquoted, so a text has to go through JsonQuote first, while numbers and
// objects can be passed directly.
bool Simulator::State(const std::string& key, const std::string& jsonValue) {
    jsonutils::Document doc = jsonutils::NewDocument();
    return ReplyOk(Command("{\"cmd\":\"state\",\"key\":" + JsonQuote(key) + ",\"value\":" + jsonValue + "}"), doc);
}

bool Simulator::Clear() {
    jsonutils::Document doc = jsonutils::NewDocument();
    return ReplyOk(Command("{\"cmd\":\"clear\"}"), doc);
}

// Gives 0 for an unknown name, and for every name before a start or after Stop.
unsigned short Simulator::Port(const std::string& listener) const {
    auto it = m_ports.find(listener);
    return it == m_ports.end() ? 0 : it->second;
}

std::wstring Simulator::Url(const std::wstring& pathAndQuery, const std::string& listener) const {
    // The scheme follows from the listener's name: any name that begins with https gets TLS.
    // pathAndQuery is appended as it is and should begin with a slash.
    const bool tls = listener.rfind("https", 0) == 0;
    return std::wstring(tls ? L"https" : L"http") + L"://127.0.0.1:" + std::to_wstring(Port(listener)) + pathAndQuery;
}

// Host and port without a scheme. It depends on the greeting having named a listener proxy;
// otherwise the port is 0.
std::wstring Simulator::ProxyAddress() const { return L"127.0.0.1:" + std::to_wstring(Port("proxy")); }

}  // namespace cloudsim
