// The request security tokens: name/value pairs that prove a cloud request comes from a holder of
// the requesting application's keys and bind it to the machine, the time, the method and the body.
// Two algorithms: the old API and the new one (security type "1", version "V1"). A deterministic
// context uses nothing that varies between runs, which the client-info checksum relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

using TokenPairs = std::vector<std::pair<std::wstring, std::wstring>>;

// The clock, the random parts of a token and the host's IPv4 address. The system one is the real
// clock, the system's cryptographic generator and the resolver; tests give fixed ones.
class ITvTokenEnvironment {
public:
    virtual ~ITvTokenEnvironment() = default;
    // 100-nanosecond ticks since 1970-01-01 UTC.
    virtual std::int64_t NowTicks() = 0;
    // False when the generator fails; the token is then not made.
    virtual bool RandomBytes(unsigned char* buffer, std::size_t size) = 0;
    virtual std::wstring IPAddress() = 0;
};

ITvTokenEnvironment& SystemTokenEnvironment();

class CTvSecurityContext {
public:
    // The environment, when given, must outlive the context.
    explicit CTvSecurityContext(bool deterministic, ITvTokenEnvironment* environment = nullptr);
    ~CTvSecurityContext();
    CTvSecurityContext(const CTvSecurityContext&) = delete;
    CTvSecurityContext& operator=(const CTvSecurityContext&) = delete;

    // Keys of the application, then the tokens over the method and body; empty on any failure.
    TokenPairs GenerateTokens(const std::wstring& appId, const std::wstring& method, const std::wstring& body);

    // Machine name, IP address and client id (nothing in deterministic mode).
    CTvSecurityContext& Initialize();
    CTvSecurityContext& SetAppKey(const std::wstring& value);
    CTvSecurityContext& SetSharedKey(const std::wstring& value);
    CTvSecurityContext& SetVendorId(const std::wstring& value);
    CTvSecurityContext& SetSecurityType(const std::wstring& value);
    CTvSecurityContext& SetSecurityVersion(const std::wstring& value);
    // Decimal texts; the count warns outside 1000-1500 and is kept all the same.
    CTvSecurityContext& SetHashIterations(const std::wstring& value);
    CTvSecurityContext& SetPaddingLength(const std::wstring& value);

    bool Compute(const std::wstring& method, const std::wstring& body);
    // The pairs of the algorithm the security type and version select, in their fixed order.
    TokenPairs GetTokens();
    // Empty in deterministic mode; otherwise the stored identity's, else the stored "clid" value,
    // else empty. Kept after the first call.
    std::wstring GetClientId();

    // The first IPv4 address the host name resolves to, empty when there is none.
    static std::wstring GetIPAddress();

    bool IsNewApi() const;

private:
    bool Compute1(const std::wstring& method, const std::wstring& body);
    bool ComputeV1(const std::wstring& method, const std::wstring& body);
    void FormatRequestDate();
    bool NewMessageId(std::wstring& id);
    bool AppendRandomDigits(std::string& text, int count);
    bool AppendPadding(std::string& text);
    std::wstring ComputeSignatureHash(const std::wstring& method, const std::wstring& msgUniqueId,
                                      const std::wstring& body);

    std::wstring m_ipAddress;
    std::wstring m_clientId;
    bool m_clientIdKnown = false;
    std::wstring m_machineName;
    std::wstring m_requestDate;         // display form
    std::wstring m_requestDateSigning;  // signing form
    std::wstring m_token;
    std::wstring m_appKey;
    std::wstring m_sharedKey;
    std::wstring m_vendorId;
    std::wstring m_securityType;
    std::wstring m_securityVersion;
    std::int32_t m_hashIterations = 0;
    std::int32_t m_paddingLength = 0;
    const bool m_deterministic;
    ITvTokenEnvironment& m_environment;
};

// The computer name kept in the active module configuration.
std::wstring GetMachineName();

// Winsock 2.2 for the length of a scope.
class WinsockScope {
public:
    WinsockScope();
    ~WinsockScope();
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;

private:
    bool m_started = false;
};

}  // namespace Torvan::TVQEL
