/*
 * Produces the tokens that identify an application and machine for a request, as name and value
 * pairs. GenerateTokens gathers machine name, IP address and client id through Initialize, loads
 * the application's keys, and lets Compute build the encrypted token in one of two formats chosen
 * by IsNewApi; GetTokens then pairs the results with their names. The steps hand data on through
 * the object's members and so depend on that order. Time, random bytes and IP address come from a
 * replaceable environment, and deterministic mode skips the request date, message id, client id
 * and padding.
 */
#include "security/TvSecurityContext.h"

#include "base/Crypto.h"
#include "security/DeviceEnrollmentStore.h"
#include "base/ITvQELStore.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "telemetrysession/SessionWrap.h"
#include "etwlogging/TvQELLogger.h"
#include "security/TvTokenKeyStore.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <ctime>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGenerateTokens = L"Torvan::TVQEL::CTvSecurityContext::GenerateTokens";
constexpr const wchar_t* kCompute1 = L"Torvan::TVQEL::CTvSecurityContext::Compute1";
constexpr const wchar_t* kComputeV1 = L"Torvan::TVQEL::CTvSecurityContext::ComputeV1";
constexpr const wchar_t* kCreateAESKey = L"Torvan::TVQEL::CTvSecurityContext::CreateAESKey";
constexpr const wchar_t* kCreateAESIV = L"Torvan::TVQEL::CTvSecurityContext::CreateAES_IV";
constexpr const wchar_t* kGetClientId = L"Torvan::TVQEL::CTvSecurityContext::GetClientId";
constexpr const wchar_t* kSetHashIterations = L"Torvan::TVQEL::CTvSecurityContext::SetHashIterations";
constexpr const wchar_t* kNewMessageId = L"Torvan::TVQEL::CTvSecurityContext::NewMessageId";

// Number of bytes taken from the front of the application key as salt; both formats refuse a
// shorter key.
constexpr std::size_t kSaltLength = 12;
// Fixed for the old format, which ignores m_hashIterations; only ComputeV1 uses that member.
constexpr std::int32_t kOldApiIterations = 1000;

class SystemEnvironment : public ITvTokenEnvironment {
public:
    std::int64_t NowTicks() override {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // FILETIME counts 100-nanosecond units from 1601. Subtracting the distance to 1970 gives
        // ticks from the Unix epoch, which FormatRequestDate needs for gmtime_s.
        const std::uint64_t since1601 = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        return static_cast<std::int64_t>(since1601 - 116444736000000000ull);
    }
    bool RandomBytes(unsigned char* buffer, std::size_t size) override {
        return BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    }
    std::wstring IPAddress() override { return CTvSecurityContext::GetIPAddress(); }
};

// Secrets never reach the log whole: a short prefix tells entries apart.
std::wstring Masked(const std::wstring& text) {
    constexpr std::size_t kShown = 4;
    return text.size() <= kShown ? text : text.substr(0, kShown) + L"***";
}

Crypto::Bytes ToBytes(const std::string& text) { return Crypto::Bytes(text.begin(), text.end()); }

// The Base64 is taken over what ComputeHex returns as it stands, without turning it back into raw
// digest bytes.
std::wstring HashTextToBase64(const std::wstring& text) {
    const std::string utf8 = stringutils::ToUtf8(text);
    Crypto::Hash hash;
    return stringutils::ToBase64(hash.ComputeHex(ToBytes(utf8)));
}

// Four hexadecimal digit groups of 8, lower case, filled on the left with 'G' rather than '0'.
std::wstring GroupHex(std::uint32_t value) {
    // A 32-bit value has at most 8 hex digits, so the fill count cannot go below zero. 0x1A2B
    // becomes "GGGG1a2b", and zero becomes "GGGGGGG0".
    std::wstring digits = stringutils::Format(L"%x", value);
    return std::wstring(8 - digits.size(), L'G') + digits;
}

std::uint32_t ReadLittleEndian32(const unsigned char* p) {
    // The bytes 78 56 34 12 give 0x12345678. Each byte is widened to unsigned before its shift, so
    // a high top byte cannot run into a sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

ITvTokenEnvironment& SystemTokenEnvironment() {
    // Created on first use and kept until the program ends, so contexts can share it without
    // owning it.
    static SystemEnvironment environment;
    return environment;
}

std::wstring GetMachineName() {
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    // The name is copied while the lock is held, so the caller gets its own string and needs no
    // lock.
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return config.m_computerName;
}

WinsockScope::WinsockScope() {
    WSADATA data{};
    // Winsock counts its startups, so each successful one needs exactly one cleanup; m_started
    // records whether this scope owes it.
    m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

WinsockScope::~WinsockScope() {
    if (m_started) {
        // WSACleanup may change the thread's last error, so the code is saved and restored around
        // it.
        const DWORD error = GetLastError();
        WSACleanup();
        SetLastError(error);
    }
}

// A null environment selects the shared system one. The deterministic flag is read by Initialize,
// GetClientId, FormatRequestDate, NewMessageId and AppendPadding.
CTvSecurityContext::CTvSecurityContext(bool deterministic, ITvTokenEnvironment* environment)
    : m_deterministic(deterministic), m_environment(environment ? *environment : SystemTokenEnvironment()) {}

CTvSecurityContext::~CTvSecurityContext() {
    // SecureZeroMemory is not optimised away, unlike a plain fill just before destruction. The
    // sizes are multiplied because size() counts characters, not bytes.
    SecureZeroMemory(m_appKey.data(), m_appKey.size() * sizeof(wchar_t));
    SecureZeroMemory(m_sharedKey.data(), m_sharedKey.size() * sizeof(wchar_t));
}

// Returns an empty list when the keys cannot be loaded or the token cannot be computed, so callers
// must check for that. The loaded keys and settings replace whatever the setters stored before.
TokenPairs CTvSecurityContext::GenerateTokens(const std::wstring& appId, const std::wstring& method,
                                              const std::wstring& body) {
    Initialize();
    Telemetry::SessionWrap session;
    session.SetOrigin(appId, L"core", L"securitycontext", kGenerateTokens);
    CTvTokenKeyStore keys;
    if (!keys.Load(appId)) {
        session.AddEvent(L"error", stringutils::Format(L"security keys not found for %s", appId.c_str()), {});
        return {};
    }
    m_appKey = keys.m_appKey;
    m_sharedKey = keys.m_sharedKey;
    m_vendorId = keys.m_vendorId;
    m_hashIterations = keys.m_hashIterations;
    m_paddingLength = keys.m_securePaddingLength;
    m_securityType = keys.m_securityType;
    m_securityVersion = keys.m_securityVersion;
    if (!Compute(method, body)) {
        // The checksum passes the device id and nonce as its method: only a prefix goes to the log.
        QELLOG_ERROR(kGenerateTokens, L"compute failed for %s", Masked(method).c_str());
        return {};
    }
    return GetTokens();
}

// In deterministic mode this leaves the members as they are. Otherwise it fills the values that
// ComputeV1 signs but does not fetch itself, so it has to run before that method.
CTvSecurityContext& CTvSecurityContext::Initialize() {
    if (m_deterministic) return *this;
    // Has to be alive during the IPAddress call, because host lookups fail without a started
    // Winsock.
    WinsockScope winsock;
    m_machineName = GetMachineName();
    m_ipAddress = m_environment.IPAddress();
    GetClientId();
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetAppKey(const std::wstring& value) {
    m_appKey = value;
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetSharedKey(const std::wstring& value) {
    m_sharedKey = value;
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetVendorId(const std::wstring& value) {
    m_vendorId = value;
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetSecurityType(const std::wstring& value) {
    m_securityType = value;
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetSecurityVersion(const std::wstring& value) {
    m_securityVersion = value;
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetHashIterations(const std::wstring& value) {
    // A value outside the range is only logged and still stored, so 500 would be used as 500.
    m_hashIterations = ToInt(value);
    if (m_hashIterations < 1000 || m_hashIterations > 1500)
        QELLOG_WARN(kSetHashIterations, L"Secure hash count value is not in the range 1000-1500");
    return *this;
}

CTvSecurityContext& CTvSecurityContext::SetPaddingLength(const std::wstring& value) {
    // Zero or a negative length means no padding, since the loop in AppendPadding then does not
    // run.
    m_paddingLength = ToInt(value);
    return *this;
}

// Returns the first IPv4 address that the host's own name resolves to, or empty text on failure.
// Callers need a started Winsock, as Initialize and Compute1 provide. With several network
// adapters, the resolver's order decides which address is taken.
std::wstring CTvSecurityContext::GetIPAddress() {
    char host[64] = {};
    if (gethostname(host, sizeof(host)) != 0) return {};
    host[sizeof(host) - 1] = '\0';
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, nullptr, &list) != 0 || !list) return {};
    std::wstring address;
    for (const addrinfo* entry = list; entry && address.empty(); entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        char text[22] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text))) address = ToWStringByRef(text);
    }
    // The loop stops through its condition and not by returning, so the list is freed on each path
    // that obtained one.
    freeaddrinfo(list);
    return address;
}

// Looks the id up once and keeps it, so the signature, the JSON and the token list carry the same
// value. The enrolled device id is preferred, with the store's "clid" entry as fallback. An empty
// result is remembered too, and this object does not look again.
std::wstring CTvSecurityContext::GetClientId() {
    if (m_deterministic) return {};
    if (m_clientIdKnown) return m_clientId;

    std::wstring clientId;
    DeviceInfo identity;
    // Both ids must be present; a device id without a tempid is passed over in favour of the
    // store.
    if (identity.Load() && !identity.deviceid.empty() && !identity.tempid.empty()) {
        clientId = identity.deviceid;
    } else {
        QELLOG_WARN(kGetClientId, L"deviceId not found in cache, trying to get from Registry");
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        ITvQELStore* store = nullptr;
        {
            // The lock covers only the copying of the pointer, so other users of the configuration
            // do not wait for the store access below.
            std::lock_guard<std::mutex> lock(config.m_recordLock);
            store = config.m_pStore;
        }
        if (!store) {
            QELLOG_ERROR(kGetClientId, L"p or m_pqelStore is empty");
        } else if (store->Get(L"clid", clientId)) {
            QELLOG_INFO(kGetClientId, L"ClientId is %s", Masked(clientId).c_str());
        } else {
            // Drops anything a failed Get may have left behind, so that no partial id is signed.
            clientId.clear();
            QELLOG_INFO(kGetClientId, L"Failed to get ClientID from Registry,defaulting to empty.");
        }
    }
    m_clientId = clientId;
    m_clientIdKnown = true;
    return m_clientId;
}

// Both texts come from one clock reading, so the date sent and the date signed mean the same
// instant. For 5 March 2024, 07:08:09.045 UTC, they are "2024/03/05 07:08:09.045" and
// "2024045$03#,05.0708-09".
void CTvSecurityContext::FormatRequestDate() {
    if (m_deterministic) return;
    const std::int64_t ticks = m_environment.NowTicks();
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
    // A millisecond has 10,000 ticks; the remainder by 1000 drops the whole seconds.
    const int millis = static_cast<int>((ticks / 10000) % 1000);
    std::tm utc{};
    gmtime_s(&utc, &seconds);
    const int year = utc.tm_year + 1900, month = utc.tm_mon + 1;
    m_requestDate = stringutils::Format(L"%04d/%02d/%02d %02d:%02d:%02d.%03d", year, month, utc.tm_mday, utc.tm_hour,
                                        utc.tm_min, utc.tm_sec, millis);
    m_requestDateSigning = stringutils::Format(L"%04d%03d$%02d#,%02d.%02d%02d-%02d", year, millis, month, utc.tm_mday,
                                               utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Compute and GetTokens both ask this, so type and version must not change between the two calls,
// or the token would be sent under the names of the other format.
bool CTvSecurityContext::IsNewApi() const { return m_securityType == L"1" && m_securityVersion == L"V1"; }

bool CTvSecurityContext::Compute(const std::wstring& method, const std::wstring& body) {
    return IsNewApi() ? ComputeV1(method, body) : Compute1(method, body);
}

bool CTvSecurityContext::AppendRandomDigits(std::string& text, int count) {
    // One value of 0..32767, the range the peers expect, right-aligned in `count` places.
    unsigned char bytes[2] = {};
    if (!m_environment.RandomBytes(bytes, sizeof(bytes))) return false;
    // Keeping 15 of the 16 random bits leaves each value equally likely. The bytes 2A 80 give
    // 0x802A, masked to 42, and with a count of 6 the text gains "000042".
    const unsigned value = (bytes[0] | (static_cast<unsigned>(bytes[1]) << 8)) & 0x7FFFu;
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < count) digits.insert(0, static_cast<std::size_t>(count) - digits.size(), '0');
    text += digits;
    return true;
}

bool CTvSecurityContext::AppendPadding(std::string& text) {
    if (m_deterministic) return true;
    for (std::int32_t i = 0; i < m_paddingLength; ++i) {
        // One of the 24 characters '0'..'G'; bytes from 240 up are drawn again so that each is
        // equally likely.
        unsigned char byte = 0;
        do {
            // On failure the characters already added stay in text; ComputeV1 then gives up the
            // whole token.
            if (!m_environment.RandomBytes(&byte, 1)) return false;
        } while (byte >= 240);
        // The limit of 240 is ten times 24, so the remainder favours no character. Byte 50 leaves
        // 2 and gives '2'; byte 23 gives 'G'.
        text.push_back(static_cast<char>(byte % 24 + 48));
    }
    return true;
}

// Draws 16 random bytes and writes them as four groups, 32 characters in all. Deterministic mode
// succeeds with an empty id, while a false result means that no random bytes were available.
bool CTvSecurityContext::NewMessageId(std::wstring& id) {
    id.clear();
    if (m_deterministic) return true;
    unsigned char bytes[16] = {};
    if (!m_environment.RandomBytes(bytes, sizeof(bytes))) {
        QELLOG_ERROR(kNewMessageId, L"Failed to draw random bytes for the message id");
        return false;
    }
    const std::uint32_t a = ReadLittleEndian32(bytes);
    // The version-4 and variant bits of a UUID.
    const std::uint32_t b = (ReadLittleEndian32(bytes + 4) & ~0xF000u) | 0x4000u;
    // The two top bits become 10, so this group has 8 real digits and needs no 'G' fill:
    // 0xFFFFFFFF turns into 0xBFFFFFFF.
    const std::uint32_t c = (ReadLittleEndian32(bytes + 8) & 0x3FFFFFFFu) | 0x80000000u;
    const std::uint32_t d = ReadLittleEndian32(bytes + 12);
    id = GroupHex(a) + GroupHex(b) + GroupHex(c) + GroupHex(d);
    return true;
}

// Old format: hashes the request data with both keys, adds six random digits, encrypts with AES
// and encodes as Base64. It fetches address and machine name itself, so unlike ComputeV1 it does
// not rely on Initialize for them.
bool CTvSecurityContext::Compute1(const std::wstring& method, const std::wstring& body) {
    if (m_appKey.empty() || m_sharedKey.empty()) return false;
    WinsockScope winsock;
    m_ipAddress = m_environment.IPAddress();
    m_machineName = GetMachineName();
    FormatRequestDate();
    try {
        // The parts are joined without separators, so their order and exact text decide the hash.
        // The values that GetTokens sends beside the token must be the same ones used here.
        const std::wstring signing =
            m_machineName + m_requestDateSigning + m_ipAddress + m_appKey + m_sharedKey + method + body + m_vendorId;
        Crypto::Bytes hex;
        {
            Crypto::Hash hash;
            hex = hash.ComputeHex(ToBytes(stringutils::ToUtf8(signing)));
        }
        std::string plaintext(hex.begin(), hex.end());
        if (!AppendRandomDigits(plaintext, 6)) {
            QELLOG_ERROR(kCompute1, L"Failed to draw random digits");
            return false;
        }
        const std::string appKey = stringutils::ToUtf8(m_appKey);
        // Checked on the UTF-8 bytes before the salt is cut, since the iterator range would
        // otherwise run past the end of the key.
        if (appKey.size() < kSaltLength) return false;
        const Crypto::Bytes salt(appKey.begin(), appKey.begin() + kSaltLength);
        Crypto::Bytes key, iv;
        // The application key yields the 32-byte AES-256 key and the shared key the 16-byte IV,
        // one AES block long. Both use the same salt.
        if (!Crypto::Rfc2898DeriveBytes(appKey, salt, kOldApiIterations, 32, key) ||
            !Crypto::Rfc2898DeriveBytes(stringutils::ToUtf8(m_sharedKey), salt, kOldApiIterations, 16, iv))
            throw Crypto::Error(L"Rfc2898DeriveBytes");
        const Crypto::AesKey aes(key, iv);
        // The cipher object has been built from the key by now, so the local copy can be wiped.
        SecureZeroMemory(key.data(), key.size());
        m_token = stringutils::ToBase64(Crypto::Encryptor(aes).Encrypt(ToBytes(plaintext)));
    } catch (const Crypto::Error& e) {
        QELLOG_ERROR(kCompute1, L"Token computation failed: %s", e.Message().c_str());
        return false;
    }
    QELLOG_INFO(kCompute1, L"Verification token generated with the old API");
    return true;
}

// Binds the request data, the message id and both keys into one value. Machine name, date,
// address, method, message id and client id must equal the members that ComputeV1 writes to the
// JSON; the body enters only through its hash.
std::wstring CTvSecurityContext::ComputeSignatureHash(const std::wstring& method, const std::wstring& msgUniqueId,
                                                      const std::wstring& body) {
    const std::wstring bodyHash = stringutils::Sha256Hex(body);  // empty for an empty body
    const std::wstring signing = m_machineName + m_requestDateSigning + m_ipAddress + m_appKey + m_sharedKey + method +
                                 msgUniqueId + GetClientId() + bodyHash;
    return HashTextToBase64(signing);
}

bool CTvSecurityContext::ComputeV1(const std::wstring& method, const std::wstring& body) {
    // Each UTF-16 unit gives at least one UTF-8 byte, so 12 characters are enough for the 12 salt
    // bytes taken below.
    if (m_appKey.size() < kSaltLength || m_sharedKey.empty()) return false;
    FormatRequestDate();
    std::wstring messageId;
    if (!NewMessageId(messageId)) return false;
    // The application key is part of the message id. In deterministic mode nothing follows the
    // hyphen.
    const std::wstring msgUniqueId = L"W@" + m_appKey + L"-" + messageId;
    try {
        const std::wstring signature = ComputeSignatureHash(method, msgUniqueId, body);
        // The peers read these members in this order; values go in as they are.
        const std::pair<const wchar_t*, std::wstring> members[] = {
            {L"MachineName", m_machineName}, {L"RequestDate", m_requestDateSigning}, {L"IPAddress", m_ipAddress},
            {L"MsgUniqueId", msgUniqueId},   {L"HttpMethod", method},                {L"ClientId", GetClientId()},
            {L"SignatureHash", signature},
        };
        std::wstring json = L"{";
        for (const auto& [name, value] : members) {
            // At the first member the text holds only the opening brace, so no comma is written
            // before it.
            if (json.size() > 1) json += L",";
            json += L"\"";
            json += name;
            json += L"\":\"" + value + L"\"";
        }
        json += L"}";

        const std::string appKey = stringutils::ToUtf8(m_appKey);
        const Crypto::Bytes salt(appKey.begin(), appKey.begin() + kSaltLength);
        Crypto::Bytes key, iv;
        // Both derivations are tried before giving up, so the log can name either or both; the
        // test on empty buffers then stops the method.
        if (!Crypto::Rfc2898DeriveBytes(appKey, salt, m_hashIterations, 32, key))
            QELLOG_ERROR(kCreateAESKey, L"Could not create AES key");
        if (!Crypto::Rfc2898DeriveBytes(stringutils::ToUtf8(m_sharedKey), salt, m_hashIterations, 16, iv))
            QELLOG_ERROR(kCreateAESIV, L"Could not create AES IV");
        if (key.empty() || iv.empty()) return false;
        const Crypto::AesKey aes(key, iv);
        SecureZeroMemory(key.data(), key.size());
        const std::wstring inner =
            stringutils::ToBase64(Crypto::Encryptor(aes).Encrypt(ToBytes(stringutils::ToUtf8(json))));
        // Base64 is plain ASCII, so narrowing each character loses nothing. The padding goes
        // behind the encrypted text, and a second Base64 pass covers both.
        std::string padded(inner.begin(), inner.end());
        if (!AppendPadding(padded)) {
            QELLOG_ERROR(kComputeV1, L"Failed to draw random padding");
            return false;
        }
        m_token = stringutils::ToBase64(ToBytes(padded));
    } catch (const Crypto::Error& e) {
        QELLOG_ERROR(kComputeV1, L"Token computation failed: %s", e.Message().c_str());
        return false;
    }
    return true;
}

// Relies on a successful Compute for m_token and pairs values with names by position, so a change
// to either name table has to be matched here. The new format keeps date, machine name and address
// inside the encrypted token.
TokenPairs CTvSecurityContext::GetTokens() {
    if (IsNewApi()) {
        const auto& names = Constants::kV1TokenNames;
        return {{names[0], m_appKey},
                {names[1], GetClientId()},
                {names[2], m_token},
                {names[3], m_securityType},
                {names[4], m_securityVersion}};
    }
    // The old token holds only a hash of these values, so date, vendor id, machine name,
    // application key and address travel beside it in readable form.
    const auto& names = Constants::kOldTokenNames;
    return {{names[0], m_requestDate}, {names[1], m_token},   {names[2], m_vendorId},
            {names[3], m_machineName}, {names[4], m_appKey}, {names[5], m_ipAddress}};
}

}  // namespace Torvan::TVQEL
