// Request security tokens: fixed vectors of both algorithms, the choice between them, the
// deterministic mode, the client id's sources, the setters' rules and the failures.
#include "security/TvSecurityContext.h"

#include "SharedWithQELSparrow/ClientInfoChecksum.h"
#include "security/DeviceEnrollmentStore.h"
#include "base/ITvQELStore.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "service/src/storage/StorageTestSupport.h"
#include "base/StringUtils.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <deque>
#include <regex>

using namespace Torvan::TVQEL;

namespace {

// The key checks further down accept an app key of twelve characters and refuse one of eleven;
// this one has 32.
constexpr const wchar_t* kAppKey = L"5F0E84AF4498940B1BA7FE4AA54454BA";
constexpr const wchar_t* kSharedKey = L"Wq3Lr8Tz0XpKd5Hy2Gm9Va7Ns4Ju1Fc6Eb8Ro3Yk0Lk=";
constexpr const wchar_t* kVendorId = L"8943a890-c513-11e3-be43-ef8523d0c858";
constexpr std::int64_t kTicksA = 17096221890120000;  // 2024-03-05 07:03:09.012 UTC
constexpr std::int64_t kTicksB = 9466848000000000;   // 2000-01-01 00:00:00.000 UTC

// Replaces the clock, the random generator and the address lookup, so that a live token can be
// compared with a fixed text. A test must supply at least as many random bytes as the computation
// draws.
class FixedEnvironment : public ITvTokenEnvironment {
public:
    std::int64_t ticks = kTicksA;
    std::deque<unsigned char> bytes;
    std::wstring ip;
    bool randomFails = false;

    std::int64_t NowTicks() override { return ticks; }
    // Hands out the queued bytes in order. A request larger than the queue fails without taking
    // anything, so a computation that draws more than a vector provides ends in a failed Compute
    // instead of a wrong token.
    bool RandomBytes(unsigned char* buffer, std::size_t size) override {
        if (randomFails || bytes.size() < size) return false;
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = bytes.front();
            bytes.pop_front();
        }
        return true;
    }
    std::wstring IPAddress() override { return ip; }

    // Appends behind the bytes still waiting.
    void Give(const std::vector<unsigned char>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
};

// An in-memory store from which the client id is read under the name clid.
class FakeStore : public ITvQELStore {
public:
    std::map<std::wstring, std::wstring> values;
    // Counts Get calls, including those that find nothing, so that a test can tell a remembered
    // client id from one read again.
    int reads = 0;
    bool Set(std::wstring name, std::wstring value) override {
        if (name.empty()) return false;
        values[name] = value;
        return true;
    }
    bool Get(std::wstring name, std::wstring& value) override {
        ++reads;
        // Searches with find, since operator[] would insert an empty entry and turn a name that
        // was never set into one that exists.
        auto it = values.find(name);
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
};

// Gives each test its own data folder, store and telemetry. The global holder receives the address
// of m_config, so a test can change a field such as the computer name later and the code under
// test sees it.
class SecurityContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache belongs to the process, not to the data folder, so an identity saved by an
        // earlier test could otherwise be found here and supply the client id.
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        m_config.m_computerName = L"TESTPC";
        m_config.m_pStore = &m_store;
        m_config.m_dataFolder = m_folder.Path();
        m_config.m_pTelemetrySdk = &m_telemetry;
        ModuleConfigHolder::Instance().Set(&m_config, true);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the holder does not keep a pointer to a config
        // that is gone.
        ModuleConfigHolder::Instance().Clear();
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
    }

    storagetest::TempFolder m_folder;
    storagetest::FakeTelemetrySdk m_telemetry;
    ModuleConfig m_config;
    FakeStore m_store;
};

using storagetest::LogCapture;

std::string Narrow(const std::wstring& text) { return stringutils::ToUtf8(text); }

// The first call has no buffer and reports the size needed; the second decodes and sets size to
// the bytes written, to which the vector is then cut.
std::vector<unsigned char> FromBase64(const std::wstring& text) {
    DWORD size = 0;
    CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr);
    std::vector<unsigned char> out(size);
    CryptStringToBinaryW(text.c_str(), 0, CRYPT_STRING_BASE64, out.data(), &size, nullptr, nullptr);
    out.resize(size);
    return out;
}

// Reads two digits per byte. A single digit left at the end is ignored, and a pair that does not
// start with a hex digit makes stoi throw.
std::vector<unsigned char> Hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Returns the first match. The marker text keeps an absent pair distinct from one that is present
// with an empty value.
std::wstring TokenValue(const TokenPairs& pairs, const std::wstring& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return L"<missing>";
}

}  // namespace

// The expected "ac" values come from tests/service/src/vectors/make_token_vectors.py: Python's own
// SHA-256, PBKDF2 and Base64 and the OpenSSL command line's AES-256-CBC, over the same inputs.
TEST_F(SecurityContextTest, NewApiVectors) {
    struct Case {
        const char* name;
        bool deterministic;
        std::wstring appKey, sharedKey, method, body, iterations, padding;
        std::wstring machine, ip, clientId;
        std::int64_t ticks;
        // The bytes for the message id and then the padding. The id takes 16 bytes as four
        // little-endian numbers: cdab0000 is 0x0000abcd, 0x12345678 appears as 12344678 and
        // 0xffffffff as bfffffff, since the version and variant digits of a random UUID are
        // forced. A padding byte picks a character by its remainder modulo 24, so 100 gives 4 and
        // both 47 and 239 give 23. A byte of 240 or more, such as 245, is drawn again, because 240
        // is the last multiple of 24 that fits and the rest would favour low remainders.
        std::vector<unsigned char> random;
        const wchar_t* ac;
    };
    const Case cases[] = {
        {"checksum form", true, kAppKey, kSharedKey, L"device-1.nonce-1", kSharedKey, L"1000", L"6", L"TESTPC",
         L"192.0.2.10", L"client-42", kTicksA, {},
         L"a1BQaTQ0RGJCVUdiNXR3OXdmdUloVThTT2R2VDBxS0c1SFRRcjIvYTkwQTI0eHR2VHJnT1krWHhIaTRURCtiV3RWdkUwVnB5YUhBMldKRDd5VXpJ"
         L"dlA1SGhJMUtrUkU3d09QdGdLMmk2Wk03WjlHeDRLV2ZKaTUyQzdER0k2dFJQYXVjQVRaOTBnTDdHMldWU3loUDJFbjFIVi9EVlNQdVllWUJmUzdZ"
         L"czBDSnVxZmdlV2g0TVdvN2JNZFRDS0txa0tLclZuNXZuaWIxV1RGZUJhc2VpZUFIcEc3RDNhMG1UdnpFOU1mWjBrWUFmZ29OOUJaK1VXeWVTRklk"
         L"QzNma0NRRjRHaTZpOXk1aStiTlRQbnZoVHNqQVM0VmlYM2NLNjh6M0NhTG1RUTRkMUUzSUZTc21RNHRabXp3amlwREp0bUp4THYxejUvUCtUSVIr"
         L"bmc2WHN3PT0="},
        {"deterministic POST", true, kAppKey, kSharedKey, L"POST", L"{\"k\":\"v\"}", L"1200", L"6", L"", L"", L"",
         kTicksA, {},
         L"OWJIdlZkMG11aW9PQmF1VDhmV0o0a0VrNW8vd0tyYlJ5c3JwVzJzY1V4WXN5SHpsbU9ST1FvbG1RZ1Btc3pKckFqTWIyOUg0bXlQejRJVGtyQ2w0"
         L"MHNYdit4RWVVVk95emE5WmFTcXIvaUZxRHg1VVYxMFdJY2tBSjlPWnBzMllkUE1ySVdHRFJ2WE96VFpTWG5GZVk5WXo1YVlHRHJEYkxhZWRuWUN6"
         L"V1Q4VkI2ZWpQZTFuMVRrc1FLWGt5NFpSZFo2VXQ1dGFYMGd3NXJ1VkpueUp3aHZ1TE5qVUFJMWVoM3JEaUhpUXZiQURSdjFSRVVoUWFlWjlHYU1F"
         L"cGVWUm14WkVlUlU0dGppRDdwWUoySTFJNmtLVW43bFl3VjVGZWNoL01zNTFJZ1Y0YllkY3JBRmlDMTJxWUlrcEJxU1NOakJ2V3RKdnhRSjI1RndV"
         L"d2k4VDdnPT0="},
        // An empty body leaves the body hash out: the signing text ends with the (empty) client id.
        {"deterministic empty body", true, L"ABCDEFGHIJKL", L"s", L"GET", L"", L"1000", L"0", L"", L"", L"", kTicksA,
         {},
         L"TTRKYm15bU54M2lmVExzQlVTbFFBQjdxWUplRmZBRGNBbTR3aEsySElkL3ZlVkRQOC9IV3JXekFETVRsYVhKM0hHcXptaWRIeU5YSHhjSmNrRG9K"
         L"WFJ1ME9NK1VuYU9OVm11UW9sU09aUmRMU2EyOFFyZnU3cFNzQzJOWTlLT0pIZUgxU3E5ejgvVFk0aUsrdThDeUxobFdtamNBQ0VmRmxUOUpkMWNY"
         L"M0V1K3MzRmRuSFFTL0ZaSnRkeVhkWHhUNUtFY2VEQmVnakVKMFJDT3pYdXJpUjBuK0xlem0yOUtJdnJoMmhXaWx5YithSERubDJVRUdXU3FoZ2Nl"
         L"cmxpczlGcE1HRjFlTnI1SXM2RzZnR09aRFljRUZ5cnZRd3Z6SEFPS2s2d0gyMHM9"},
        // Message id "GGGGabcd12344678bfffffffGGGGGGG1": the first value is below 0x10000000; the
        // padding draws 0, 23, 24, (245 drawn again), 47, 239, 100 -> "0G0GG4".
        {"live", false, kAppKey, kSharedKey, L"POST", L"{\"a\":1}", L"1000", L"6", L"TESTPC", L"192.0.2.10",
         L"client-42", kTicksA, Hex("cdab000078563412ffffffff01000000" "0017" "18f52fef64"),
         L"a1BQaTQ0RGJCVUdiNXR3OXdmdUloUTNVTHBpbXRpTnF5eXpJSnpUMWhJTVJMYldTSVdnWmk4RHJDaVFScDJtams0UytDMnNONlhMVURJK1VUbWU1"
         L"d1BzaU1qN3Fvd0pCRWdGekdGajc2OE9GV2pwREYwbXVFVThCUzFzelVMSG1UOW82K0g2bjdlS05xVWNYeExMK1RmazBWQzhvRXF1OHBRTXN0REhi"
         L"MnRVZlFsb3M5WGJVMXhpWVpmSkJ2bGV3Z2xaYUI0ZkFMRE01cmhXZVdUNEhTZFpDcWZPVGNXTlR4UWJibzdxM09IaEt1MEUxazNPU2NrZjdSMkVR"
         L"VDkrcVEyQWJ3anFjYzBVWTNlRGhVZVUxWTFiSEZqNnpUY1dtemh5VlFRU3Bzdk40VVBUOW01eGlZcFpUODErM1JkZFJtN0VSL0NRaGx3OW9BbFhv"
         L"NEt6c2JzQm9rVHJSM0d3YkJXaFpqeDBYdUJ5cWtVajdhSHZ1MVd0eHZidzJMYmRCSGVvUzZoMHJjb1ViV1dDN2xwSXd4SFp6eDVPWmxYc3ZSNDFL"
         L"czhRNHlkUEJjeFpCVFEwbjA2aVp5OFY3SnhLOTBHMEdHNA=="},
        // Padding from an empty text (-1) adds nothing; 999 iterations are used as given; no IPv4
        // address and no client id leave their places empty; a non-ASCII machine name goes in as UTF-8.
        {"live, no padding", false, kAppKey, kSharedKey, L"GET", L"", L"999", L"", L"PC-\u00e9", L"", L"", kTicksB,
         Hex("000102030405060708090a0b0c0d0e0f"),
         L"RHUzWnlJUDhZaUFKUEI0SFNTSDNPUHhBaldsekdNRmw4dlBQZDlWSjVDMjNxMkZ3eENsNWVYUjgyMkxzZnBZM3ZKZ2ppd1hQWERvZk1DMHBnWkhu"
         L"RDM5ZU9PeVJ3STFaWEFqd1hjV04zeXJId0pQNWtpbC9XbnczOVc3K3RIdnJxZms4TTJtMlk0L2pZdjRvRXdkak90T1VGQVByeXNuTHVpZ1RkOS9u"
         L"SzJUQ1dYMFdCQXVNOEhQN1Z0Z3hQN2ZkM3VocFA4RFFoOGh4R3dzSWtPckxwMWRyUEVyRkp3YmR6ZVE1aHE2dk5FenZxNzUxTjhBcmQxWWorVWJi"
         L"cjE0YkU3L1ZxTEp6Q3grYU9VT3JqQlg1NXYwRWNmVmkwaDdzZHR2cnhya1VFTFlaNmRaRTFvZXR2dUtQaWpaUWtXUmdwblRTb0Q1TVh5cWhOTkRU"
         L"V0c1OCt5S3RwTE5NY2FjQzZYb0dUbkZlMUhTQUJFeTFZbjMrbFJ1VHZEYXAwZ1hxei9JU3g0dzE0VVArWmdjSVJFbHFIQT09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_config.m_computerName = c.machine;
        // Removes the previous case's client id, so that a case with an empty one finds no entry
        // at all instead of an empty value.
        m_store.values.clear();
        if (!c.clientId.empty()) m_store.values[L"clid"] = c.clientId;
        FixedEnvironment env;
        env.ticks = c.ticks;
        env.ip = c.ip;
        env.Give(c.random);

        // A new context for each case: a context remembers the client id after reading it once and
        // would carry it into the next case.
        CTvSecurityContext context(c.deterministic, &env);
        context.Initialize()
            .SetAppKey(c.appKey)
            .SetSharedKey(c.sharedKey)
            .SetVendorId(kVendorId)
            .SetSecurityType(L"1")
            .SetSecurityVersion(L"V1")
            .SetHashIterations(c.iterations)
            .SetPaddingLength(c.padding);
        ASSERT_TRUE(context.Compute(c.method, c.body));
        // The pairs are compared with their order. In deterministic mode cd is empty even in the
        // first case, where the store does hold client-42.
        const TokenPairs expected = {{L"ak", c.appKey},
                                     {L"cd", c.deterministic ? L"" : c.clientId},
                                     {L"ac", c.ac},
                                     {L"st", L"1"},
                                     {L"sv", L"V1"}};
        EXPECT_EQ(context.GetTokens(), expected);
        // Too few bytes would already have failed Compute, so an empty queue proves the exact
        // number drawn: 16 for the id and 7 for the padding in the live case, the redrawn byte
        // included.
        EXPECT_TRUE(env.bytes.empty()) << env.bytes.size() << " random bytes left";
    }
}

TEST_F(SecurityContextTest, OldApiVectors) {
    struct Case {
        const char* name;
        std::wstring type, version, appKey, sharedKey, vendor, method, body, machine, ip;
        std::int64_t ticks;
        // Two bytes form a little-endian number of which 15 bits are used, written with six
        // digits: 0x39, 0x30 is 0x3039, or 12345, and 0xFF, 0xFF is 65535, cut to 32767.
        std::vector<unsigned char> random;
        // The ticks as UTC with milliseconds. The fraction .012 in kTicksA shows that the zero in
        // front is kept.
        const wchar_t* date;
        const wchar_t* token;
    };
    const Case cases[] = {
        // "v1" in lower case is not the new API. The digits are 12345.
        {"type 1 version v1", L"1", L"v1", kAppKey, kSharedKey, kVendorId, L"POST", L"{\"a\":1}", L"TESTPC",
         L"192.0.2.10", kTicksA, {0x39, 0x30}, L"2024/03/05 07:03:09.012",
         L"HSd0siVTrVYWCd6U/fZQWQSrvMLkZaU8X5NP2+T2AZGYZ4xjYmYc74k7+J1ncHV4o++8enERMD//mD42krj+qGHh7I9WcQ1JWNglLI7yBeQ="},
        // The largest draw, 32767.
        {"no type", L"", L"", kAppKey, kSharedKey, kVendorId, L"GET", L"", L"TESTPC", L"192.0.2.10", kTicksB,
         {0xFF, 0xFF}, L"2000/01/01 00:00:00.000",
         L"N9UvZpSjlVZrU3qAJY8gmzcpf1Eo+6N6oxiMm1g9PysaCfAlw/8JjYuJpoyjB1q9ZjXvMoNb8Op+vIBJIostoZYsVnprhdSpqre5kLTwNBo="},
        // A machine without an IPv4 address sends an empty "IPAddress". The digits are 000007.
        {"no IPv4", L"2", L"V1", L"ABCDEFGHIJKLMNOP", L"shared", L"", L"PUT", L"x", L"M", L"", kTicksA, {7, 0},
         L"2024/03/05 07:03:09.012",
         L"2ShaNKIF0qNHcc5YFzSzgw0wroC8tp0CrAFaLShdg0q6tXzqFGZhU2cIvrXi0DPyniKr8KspaSVId3izZ9+a4m3BksQO9+7MLUp2O31zvFQ="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_config.m_computerName = c.machine;
        FixedEnvironment env;
        env.ticks = c.ticks;
        env.ip = c.ip;
        env.Give(c.random);
        CTvSecurityContext context(false, &env);
        // The count of 1200 is set on purpose although it has no effect here: the expected tokens
        // match only if the setter's value is ignored on this path.
        context.SetAppKey(c.appKey)
            .SetSharedKey(c.sharedKey)
            .SetVendorId(c.vendor)
            .SetSecurityType(c.type)
            .SetSecurityVersion(c.version)
            .SetHashIterations(L"1200");  // the old API always derives with 1000
        ASSERT_TRUE(context.Compute(c.method, c.body));
        // The old form sends the date, vendor, machine and address as readable pairs, whereas the
        // new form returns just five pairs and none of these four.
        const TokenPairs expected = {{L"RequestDate", c.date}, {L"VerificationToken", c.token},
                                     {L"VendorId", c.vendor},  {L"MachineName", c.machine},
                                     {L"AppKey", c.appKey},    {L"IPAddress", c.ip}};
        EXPECT_EQ(context.GetTokens(), expected);
        // 64 hex digits and 6 digits, padded to 80 bytes, in 108 Base64 characters.
        EXPECT_EQ(std::wstring(c.token).size(), 108u);
        // The 70 characters do not fill five 16-byte blocks, so ten bytes of padding bring them to
        // 80. Base64 then needs 27 groups of three bytes, and 27 times 4 is 108.
        EXPECT_EQ(FromBase64(c.token).size(), 80u);
        EXPECT_TRUE(env.bytes.empty());
    }
}

TEST_F(SecurityContextTest, OnlyExactlyOneAndV1SelectTheNewApi) {
    struct Case {
        const wchar_t* type;
        const wchar_t* version;
        bool newApi;
    };
    // The comparison is exact: no trimming, no case folding and no conversion to a number, so a
    // trailing space or 01 quietly selects the old API.
    const Case cases[] = {{L"1", L"V1", true},   {L"1", L"v1", false}, {L"1 ", L"V1", false}, {L"01", L"V1", false},
                          {L"1", L"V1 ", false}, {L"", L"V1", false},  {L"1", L"", false},    {L"2", L"V1", false}};
    for (const Case& c : cases) {
        FixedEnvironment env;
        // Plenty for either path: with a padding length of 0 the new API draws 16 bytes and the
        // old one draws 2.
        env.Give(std::vector<unsigned char>(64, 1));
        CTvSecurityContext context(false, &env);
        context.SetAppKey(kAppKey).SetSharedKey(kSharedKey).SetSecurityType(c.type).SetSecurityVersion(c.version);
        context.SetHashIterations(L"1000").SetPaddingLength(L"0");
        EXPECT_EQ(context.IsNewApi(), c.newApi) << Narrow(c.type) << "/" << Narrow(c.version);
        ASSERT_TRUE(context.Compute(L"GET", L""));
        // The number of pairs confirms that Compute followed the same choice as IsNewApi reported.
        EXPECT_EQ(context.GetTokens().size(), c.newApi ? 5u : 6u);
    }
}

TEST_F(SecurityContextTest, DeterministicTokensRepeatLiveOnesDoNot) {
    // Builds a new context for each token, so nothing remembered can make two results equal. The
    // check inside is an EXPECT because an ASSERT cannot be used in a lambda that returns a value.
    auto ac = [](bool deterministic, const std::wstring& method, const std::wstring& body) {
        CTvSecurityContext context(deterministic);  // the system clock and generator
        context.Initialize().SetAppKey(kAppKey).SetSharedKey(kSharedKey).SetSecurityType(L"1");
        context.SetSecurityVersion(L"V1").SetHashIterations(L"1000").SetPaddingLength(L"6");
        EXPECT_TRUE(context.Compute(method, body));
        return TokenValue(context.GetTokens(), L"ac");
    };
    const std::wstring first = ac(true, L"d.n", kSharedKey);
    // The two calls read the real clock at different moments, so equality also shows that time
    // does not enter a deterministic token. The next two lines show that both the method and the
    // body do.
    EXPECT_EQ(ac(true, L"d.n", kSharedKey), first);
    EXPECT_NE(ac(true, L"d.m", kSharedKey), first);
    EXPECT_NE(ac(true, L"d.n", L"other"), first);
    // Identical inputs still give different live tokens, because the message id and the padding
    // are drawn anew.
    EXPECT_NE(ac(false, L"d.n", kSharedKey), ac(false, L"d.n", kSharedKey));
}

TEST_F(SecurityContextTest, MissingOrShortKeysFailBothApis) {
    struct Case {
        const wchar_t* appKey;
        const wchar_t* sharedKey;
    };
    // One case for each rule: an empty app key, an app key of eleven characters, one short of the
    // minimum, and an empty shared key.
    const Case cases[] = {{L"", kSharedKey}, {L"ABCDEFGHIJK", kSharedKey}, {kAppKey, L""}};
    for (const Case& c : cases) {
        for (bool newApi : {true, false}) {
            FixedEnvironment env;
            // Enough random bytes are supplied, so a failure can only come from the keys.
            env.Give(std::vector<unsigned char>(64, 1));
            CTvSecurityContext context(false, &env);
            context.SetAppKey(c.appKey).SetSharedKey(c.sharedKey).SetHashIterations(L"1000");
            context.SetSecurityType(newApi ? L"1" : L"").SetSecurityVersion(L"V1");
            EXPECT_FALSE(context.Compute(L"GET", L"")) << Narrow(c.appKey) << " new api " << newApi;
        }
    }
    // Twelve characters are enough.
    FixedEnvironment env;
    env.Give(std::vector<unsigned char>(64, 1));
    CTvSecurityContext context(false, &env);
    context.SetAppKey(L"ABCDEFGHIJKL").SetSharedKey(L"s").SetHashIterations(L"1000").SetSecurityVersion(L"V1");
    // The same context computes twice, first by the old and then by the new API: the type is
    // looked at on each Compute, and the setters may be called again in between.
    EXPECT_TRUE(context.SetSecurityType(L"").Compute(L"GET", L""));
    EXPECT_TRUE(context.SetSecurityType(L"1").Compute(L"GET", L""));
}

TEST_F(SecurityContextTest, AFailingGeneratorMakesNoToken) {
    for (bool newApi : {true, false}) {
        FixedEnvironment env;
        env.randomFails = true;
        CTvSecurityContext context(false, &env);
        context.SetAppKey(kAppKey).SetSharedKey(kSharedKey).SetHashIterations(L"1000").SetPaddingLength(L"6");
        // Type 0 stands for any value other than 1 and selects the old API, whose six digits also
        // need the generator.
        context.SetSecurityType(newApi ? L"1" : L"0").SetSecurityVersion(L"V1");
        EXPECT_FALSE(context.Compute(L"GET", L"")) << newApi;
    }
    // The deterministic mode draws nothing.
    FixedEnvironment env;
    env.randomFails = true;
    CTvSecurityContext context(true, &env);
    context.SetAppKey(kAppKey).SetSharedKey(kSharedKey).SetHashIterations(L"1000").SetPaddingLength(L"6");
    // With the same failing generator the computation now succeeds, which it could not do if the
    // id or the padding were still drawn.
    EXPECT_TRUE(context.SetSecurityType(L"1").SetSecurityVersion(L"V1").Compute(L"GET", L""));
}

TEST_F(SecurityContextTest, HashIterationsWarnOutsideTheRange) {
    // Both ends of the range are allowed, so 1000 and 1500 stay silent while 999 and 1501 warn.
    // Text that is empty or not a number warns too. It is a warning and not a refusal: the vector
    // with 999 iterations above is computed with that count.
    const std::pair<const wchar_t*, bool> cases[] = {{L"999", true},  {L"1000", false}, {L"1500", false},
                                                     {L"1501", true}, {L"", true},      {L"abc", true}};
    for (auto [text, warns] : cases) {
        // A new capture per case, so that a warning from an earlier value cannot satisfy or spoil
        // a later check.
        LogCapture log;
        CTvSecurityContext context(true);
        context.SetHashIterations(text);
        EXPECT_EQ(log.Contains("Secure hash count value is not in the range 1000-1500"), warns) << Narrow(text);
    }
}

TEST_F(SecurityContextTest, ClientIdSourcesAndCaching) {
    DeviceInfo none;
    // Load returns false because the new folder holds no identity yet.
    EXPECT_FALSE(none.Load());  // creates the database files before anything is watched
    LogCapture log;
    m_store.values[L"clid"] = L"client-secret-42";
    {
        CTvSecurityContext context(false);
        EXPECT_EQ(context.GetClientId(), L"client-secret-42");
        const int reads = m_store.reads;
        // Changing the store and counting the reads are two separate proofs: the value must stay
        // the old one, and the store must not even be asked again.
        m_store.values[L"clid"] = L"changed";
        EXPECT_EQ(context.GetClientId(), L"client-secret-42");  // kept after the first call
        EXPECT_EQ(m_store.reads, reads);
    }
    EXPECT_TRUE(log.Contains("deviceId not found in cache, trying to get from Registry")) << log.Text();
    // The log shows the first four characters and then three asterisks; the full id must not
    // appear anywhere in the captured text.
    EXPECT_TRUE(log.Contains("ClientId is clie***")) << log.Text();
    EXPECT_FALSE(log.Contains("client-secret-42")) << log.Text();

    // The store still holds a client id at this point, but a deterministic context answers with an
    // empty one.
    EXPECT_EQ(CTvSecurityContext(true).GetClientId(), L"");

    m_store.values.clear();
    {
        LogCapture empty;
        // An absent entry and, further down, an absent store both lead to an empty client id, told
        // apart by their log lines. Neither is reported to the caller as a failure.
        EXPECT_EQ(CTvSecurityContext(false).GetClientId(), L"");
        EXPECT_TRUE(empty.Contains("Failed to get ClientID from Registry,defaulting to empty.")) << empty.Text();
    }
    m_config.m_pStore = nullptr;
    {
        LogCapture noStore;
        EXPECT_EQ(CTvSecurityContext(false).GetClientId(), L"");
        EXPECT_TRUE(noStore.Contains("p or m_pqelStore is empty")) << noStore.Text();
    }
    m_config.m_pStore = &m_store;

    // The stored identity comes first, but only with its nonce.
    m_store.values[L"clid"] = L"from-registry";
    // The second field, tempid, is the nonce. While it is empty, the saved identity is passed over
    // and the store's value is used.
    DeviceInfo identity{L"enrolled-device", L"", L"4102444800", L"1700000000", L"enrolled"};
    ASSERT_TRUE(identity.Save());
    EXPECT_EQ(CTvSecurityContext(false).GetClientId(), L"from-registry");
    identity.tempid = L"nonce-1";
    ASSERT_TRUE(identity.Save());
    // Started after the check that did fall back to the store, because that one may write the very
    // line that must be absent here.
    LogCapture stored;
    EXPECT_EQ(CTvSecurityContext(false).GetClientId(), L"enrolled-device");
    EXPECT_FALSE(stored.Contains("trying to get from Registry")) << stored.Text();
}

TEST_F(SecurityContextTest, GenerateTokensWithTheApplicationsKeys) {
    // The core application's seed row: the built-in keys, the new API, five pairs.
    FixedEnvironment env;
    // A byte of 3 is below the redraw limit, so the six padding characters take exactly six bytes
    // and the count at the end can be exact.
    env.Give(std::vector<unsigned char>(64, 3));
    env.ip = L"192.0.2.10";
    m_store.values[L"clid"] = L"client-7";
    CTvSecurityContext context(false, &env);
    // Nothing is set on the context beforehand: the keys, type, version and padding length come
    // from the row stored for the application id.
    const TokenPairs tokens = context.GenerateTokens(Constants::CoreAppId, L"POST", L"{}");
    ASSERT_EQ(tokens.size(), 5u);
    // The pairs are read by position, so this also fixes their order: ak, cd, ac, st, sv.
    EXPECT_EQ(tokens[0], (std::pair<std::wstring, std::wstring>{L"ak", Constants::DefaultKeys().appKey}));
    EXPECT_EQ(tokens[1], (std::pair<std::wstring, std::wstring>{L"cd", L"client-7"}));
    EXPECT_EQ(tokens[2].first, L"ac");
    EXPECT_FALSE(tokens[2].second.empty());
    EXPECT_EQ(tokens[3], (std::pair<std::wstring, std::wstring>{L"st", L"1"}));
    EXPECT_EQ(tokens[4], (std::pair<std::wstring, std::wstring>{L"sv", L"V1"}));
    // 16 + 6 random bytes were drawn: the message id and the six padding characters.
    EXPECT_EQ(env.bytes.size(), 64u - 16u - 6u);
}

TEST_F(SecurityContextTest, GenerateTokensFailures) {
    {
        // No keys: no pairs, and the session records the error.
        const TokenPairs none = CTvSecurityContext(true).GenerateTokens(L"unknown-app", L"GET", L"");
        EXPECT_TRUE(none.empty());
        const auto packets = m_telemetry.Packets();
        // An ASSERT, because the following lines index the first packet and would read past the
        // end of an empty list.
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].origin.appId, L"unknown-app");
        EXPECT_EQ(packets[0].origin.module, L"core");
        EXPECT_EQ(packets[0].origin.component, L"securitycontext");
        EXPECT_EQ(packets[0].origin.location, L"Torvan::TVQEL::CTvSecurityContext::GenerateTokens");
        ASSERT_EQ(packets[0].events.size(), 1u);
        EXPECT_EQ(packets[0].events[0].type, L"error");
        EXPECT_EQ(packets[0].events[0].name, L"security keys not found for unknown-app");
    }
    {
        // Keys too short to compute with: no pairs, and the Error line without the method's secrets.
        CTvQELDatabase database;
        // Opens the same core.db in the test's data folder that GenerateTokens reads its keys
        // from. The block closes this connection before the tokens are requested.
        ASSERT_TRUE(database.OpenV2(L"core.db", false, true, L"", false, true));
        // The app key SHORT has five characters, so the row is found and the failure happens
        // later, in Compute, rather than in the key lookup.
        ASSERT_TRUE(database.ExecuteBound(
            L"INSERT INTO tb_keystore(app_id,app_key,shared_key,vendor_id,hash_iterations,secure_padding_length,"
            L"security_type,security_version) VALUES('short-key-app','SHORT','s','v','1000','6','1','V1')",
            {}));
    }
    LogCapture log;
    EXPECT_TRUE(CTvSecurityContext(true).GenerateTokens(L"short-key-app", L"device-id.nonce", L"").empty());
    // For a checksum the method text carries the device id and nonce, so the log may show its
    // first four characters at most.
    EXPECT_TRUE(log.Contains("compute failed for devi***")) << log.Text();
    EXPECT_FALSE(log.Contains("device-id.nonce")) << log.Text();
}

TEST_F(SecurityContextTest, ClientInfoChecksumIsTheDeterministicAcToken) {
    // The device id and nonce are joined by a dot and used as the method, with the shared key as
    // the body, which is the checksum form in the first vector. The nonce therefore changes the
    // result as much as the device id does.
    const std::wstring checksum = ComputeClientInfoChecksum(L"device-1", L"nonce-1");
    EXPECT_EQ(ComputeClientInfoChecksum(L"device-1", L"nonce-1"), checksum);
    EXPECT_NE(ComputeClientInfoChecksum(L"device-1", L"nonce-2"), checksum);
    EXPECT_NE(ComputeClientInfoChecksum(L"device-2", L"nonce-1"), checksum);
    // Machine, client id and time play no part.
    m_config.m_computerName = L"OTHER";
    m_store.values[L"clid"] = L"someone";
    EXPECT_EQ(ComputeClientInfoChecksum(L"device-1", L"nonce-1"), checksum);

    // With the built-in keys of the default build settings it is the first fixed vector.
    if (std::wstring(Constants::DefaultKeys().appKey) != kAppKey ||
        std::wstring(Constants::DefaultKeys().sharedKey) != kSharedKey)
        GTEST_SKIP() << "the build sets its own keys";
    // The machine name and client id differ from those of the vector table, yet the text must be
    // the same. The comparisons above have already run when a build with its own keys skips this
    // one.
    EXPECT_EQ(checksum,
              L"a1BQaTQ0RGJCVUdiNXR3OXdmdUloVThTT2R2VDBxS0c1SFRRcjIvYTkwQTI0eHR2VHJnT1krWHhIaTRURCtiV3RWdkUwVnB5YUhBMldKRDd5"
              L"VXpJdlA1SGhJMUtrUkU3d09QdGdLMmk2Wk03WjlHeDRLV2ZKaTUyQzdER0k2dFJQYXVjQVRaOTBnTDdHMldWU3loUDJFbjFIVi9EVlNQdVll"
              L"WUJmUzdZczBDSnVxZmdlV2g0TVdvN2JNZFRDS0txa0tLclZuNXZuaWIxV1RGZUJhc2VpZUFIcEc3RDNhMG1UdnpFOU1mWjBrWUFmZ29OOUJa"
              L"K1VXeWVTRklkQzNma0NRRjRHaTZpOXk1aStiTlRQbnZoVHNqQVM0VmlYM2NLNjh6M0NhTG1RUTRkMUUzSUZTc21RNHRabXp3amlwREp0bUp4"
              L"THYxejUvUCtUSVIrbmc2WHN3PT0=");
}

TEST_F(SecurityContextTest, RealAddressIsEmptyOrDottedIPv4) {
    WinsockScope winsock;
    const std::wstring ip = CTvSecurityContext::GetIPAddress();
    std::wcout << L"IPv4 address: [" << ip << L"]\n";
    // Checks the shape alone: four groups of one to three digits, without testing that a group
    // stays below 256. An empty text is accepted because a machine may have no IPv4 address.
    EXPECT_TRUE(ip.empty() || std::regex_match(ip, std::wregex(L"\\d{1,3}(\\.\\d{1,3}){3}"))) << Narrow(ip);
}
