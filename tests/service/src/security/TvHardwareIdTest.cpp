// The hardware id: which sources go into its text and how, the digest and its fall-back to the
// computer name, the software id, and what the real sources give on this machine.
#include "security/TvHardwareId.h"

#include "service/src/storage/StorageTestSupport.h"
#include "util/TvWbemMgr.h"

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <optional>
#include <regex>

using namespace Torvan::TVQEL;

namespace {

// One value (or a failure) per source, in table order: boot disk, MACs, board, CPU, BIOS, memory,
// IDE, SCSI.
class FakeSources : public ITvHardwareIdSources {
public:
    // Result of InitializeWMI; false sends GetMachineId down the computer name path.
    bool wmi = true;
    std::array<std::optional<std::wstring>, 8> values;
    std::wstring computerName = L"TESTPC";
    // Records each WQL call as query and property joined by a bar, in call order, whether or not
    // it yields a value.
    std::vector<std::wstring> queries;

    bool InitializeWMI() override { return wmi; }
    // Matches the four known query texts exactly and maps them to their places in values. Any
    // other text fails, so a changed query in the class under test shows up as a source without a
    // value.
    bool GetExecWQL(const std::wstring& query, const std::wstring& property, std::wstring& value) override {
        queries.push_back(query + L"|" + property);
        static const std::pair<const wchar_t*, int> kRows[] = {
            {L"SELECT SerialNumber FROM Win32_BaseBoard", 2},
            {L"SELECT SerialNumber FROM Win32_BIOS", 4},
            {L"SELECT DeviceID FROM Win32_IDEController", 6},
            {L"SELECT DeviceID FROM Win32_SCSIController", 7},
        };
        for (auto [text, row] : kRows)
            if (query == text) return Take(row, value);
        return false;
    }
    bool GetBootDiskSignature(const std::wstring&, const std::wstring&, std::wstring& value) override {
        return Take(0, value);
    }
    bool GetMACAddresses(const std::wstring&, const std::wstring&, std::wstring& value) override {
        return Take(1, value);
    }
    bool GetCPUID(const std::wstring&, const std::wstring&, std::wstring& value) override { return Take(3, value); }
    bool GetSystemMemory(const std::wstring&, const std::wstring&, std::wstring& value) override {
        return Take(5, value);
    }
    std::wstring ComputerName() override { return computerName; }

private:
    // A source without a value returns false and leaves the caller's string untouched; an empty
    // string is a value and returns true.
    bool Take(int row, std::wstring& value) {
        if (!values[row]) return false;
        value = *values[row];
        return true;
    }
};

// Indexed by the same source order as FakeSources::values, so a test can drop a source by its row
// number.
const std::array<std::optional<std::wstring>, 8> kAllValues = {
    L"-12345", L"00-11-22-33-44-55;0A-0B-0C-0D-0E-0F;", L"BOARD-1", L"Intel64 Family 6", L"BIOS-9", L"34",
    L"PCI\\IDE", L"SCSI\\0"};

// Cuts each wide character down to one char, which keeps the text intact for ASCII only.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Computes the digest through CryptoAPI so that the real machine's id can be checked against a
// second calculation over the same bytes. The result is 32 lower-case hex digits.
std::string Md5Hex(const std::string& bytes) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    CryptCreateHash(provider, CALG_MD5, 0, 0, &hash);
    CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0);
    BYTE digest[16] = {};
    DWORD length = sizeof(digest);
    CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0);
    CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    std::string hex;
    // Two hex digits and the terminator that snprintf writes.
    char two[3];
    for (BYTE b : digest) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

class HardwareIdTest : public ::testing::Test {
protected:
    // The result is kept because CoUninitialize must balance successful calls only. S_FALSE,
    // meaning COM was already initialized on this thread, counts as a success; a refused change of
    // apartment does not.
    void SetUp() override { m_com = CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override {
        if (SUCCEEDED(m_com)) CoUninitialize();
    }
    HRESULT m_com = E_FAIL;
};

}  // namespace

TEST_F(HardwareIdTest, FailingSourcesAddNeitherValueNorSeparator) {
    struct Case {
        std::vector<int> failing;
        std::wstring expected;
    };
    // The separator is the character 0x1e, placed between values and not after the last one. The
    // literals are split where the next character is a hex digit: written in one piece, the B of
    // BOARD or the 0 of 00-11 would be read as part of the \x escape. Intel64, PCI and SCSI begin
    // with other letters and can follow directly.
    const Case cases[] = {
        {{},
         L"-12345\x1e" L"00-11-22-33-44-55;0A-0B-0C-0D-0E-0F;\x1e" L"BOARD-1\x1eIntel64 Family 6\x1e" L"BIOS-9\x1e"
         L"34\x1ePCI\\IDE\x1eSCSI\\0"},
        {{0}, L"00-11-22-33-44-55;0A-0B-0C-0D-0E-0F;\x1e" L"BOARD-1\x1eIntel64 Family 6\x1e" L"BIOS-9\x1e"
              L"34\x1ePCI\\IDE\x1eSCSI\\0"},
        // A board without serial number (VT_NULL) fails its getter: the rest keep their order.
        {{2}, L"-12345\x1e" L"00-11-22-33-44-55;0A-0B-0C-0D-0E-0F;\x1eIntel64 Family 6\x1e" L"BIOS-9\x1e"
              L"34\x1ePCI\\IDE\x1eSCSI\\0"},
        {{0, 1, 2, 3, 4, 5, 6}, L"SCSI\\0"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, L""},
    };
    for (const Case& c : cases) {
        FakeSources sources;
        sources.values = kAllValues;
        for (int row : c.failing) sources.values[row].reset();
        CTvHardwareId id(sources);
        // The old content must be replaced, not extended. With all eight sources failing the call
        // still succeeds and leaves an empty text.
        std::wstring text = L"stale";
        ASSERT_TRUE(id.GetHardwareIdFromWMI(text));
        EXPECT_EQ(text, c.expected) << c.failing.size() << " failing";
    }
    // An empty value still counts: it gets its separator.
    FakeSources sources;
    // Boot disk "a", an empty MAC text, no board and CPU "b": the first separator follows a, the
    // second follows the empty value, and the absent board adds nothing, which gives two
    // separators in a row.
    sources.values = {L"a", L"", std::nullopt, L"b", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    std::wstring text;
    ASSERT_TRUE(CTvHardwareId(sources).GetHardwareIdFromWMI(text));
    EXPECT_EQ(text, L"a\x1e\x1e" L"b");
    // The board, BIOS, IDE and SCSI sources all fail in this run, yet each is asked once and in
    // this order: a failure does not stop the sources after it.
    EXPECT_EQ(sources.queries, (std::vector<std::wstring>{
                                   L"SELECT SerialNumber FROM Win32_BaseBoard|SerialNumber",
                                   L"SELECT SerialNumber FROM Win32_BIOS|SerialNumber",
                                   L"SELECT DeviceID FROM Win32_IDEController|DeviceID",
                                   L"SELECT DeviceID FROM Win32_SCSIController|DeviceID"}));
}

TEST_F(HardwareIdTest, DigestOfTheHardwareTextOrOfTheComputerName) {
    storagetest::LogCapture log;
    struct Case {
        bool wmi;
        bool anyValue;
        std::string expected;
    };
    // The prefix hw_ marks an id made from the computer name. In the last case the fake still
    // holds all its values, but a failed WMI initialization keeps them out of the digest.
    const Case cases[] = {
        {true, true, "2a0e4257880bbf5371bd7fb24fa6dbb5"},
        // Every source failed but WMI works: the digest of no bytes, without the prefix.
        {true, false, "d41d8cd98f00b204e9800998ecf8427e"},
        {false, true, "hw_6794429a281c9671b42e7b48bf667f8f"},
    };
    for (const Case& c : cases) {
        FakeSources sources;
        sources.wmi = c.wmi;
        if (c.anyValue) sources.values = kAllValues;
        // Declared inside the loop because GetMachineId appends to the hardware id it is given; a
        // shared string would carry the previous case's digest along.
        std::wstring hardwareId, softwareId;
        ASSERT_TRUE(CTvHardwareId(sources).GetMachineId(hardwareId, softwareId));
        EXPECT_EQ(Narrow(hardwareId), c.expected);
    }
    // The capture spans the three cases, and these two lines come from the one in which WMI fails.
    EXPECT_TRUE(log.Contains("Torvan::TVQEL::CTvHardwareId::GetHardwareIdFromWMI: wmi initilization failed"))
        << log.Text();
    EXPECT_TRUE(log.Contains("GetHardwareIdFromWMI failed.so generate it from machine name.")) << log.Text();
}

TEST_F(HardwareIdTest, ComputerNameIsHashedInTheAnsiCodePage) {
    // The expected digest depends on the code page. In 1252 the name is the four bytes 43 61 66
    // E9, while UTF-8 would make five bytes and another digest, so the test is skipped elsewhere.
    if (GetACP() != 1252) GTEST_SKIP() << "the code page is " << GetACP();
    FakeSources sources;
    sources.wmi = false;
    sources.computerName = L"Caf\u00e9";
    std::wstring hardwareId, softwareId;
    ASSERT_TRUE(CTvHardwareId(sources).GetMachineId(hardwareId, softwareId));
    EXPECT_EQ(Narrow(hardwareId), "hw_355c5442233eb033103eb7e1255a17db");
}

TEST_F(HardwareIdTest, SameHardwareIdFreshSoftwareId) {
    FakeSources sources;
    sources.values = kAllValues;
    // The two outputs are treated differently: the software id "old" has to disappear, which the
    // whole-string GUID match below proves, while the hardware id is extended.
    std::wstring hw1 = L"", sw1 = L"old", hw2, sw2;
    ASSERT_TRUE(CTvHardwareId(sources).GetMachineId(hw1, sw1));
    ASSERT_TRUE(CTvHardwareId(sources).GetMachineId(hw2, sw2));
    EXPECT_EQ(hw1, hw2);
    // The software id is new on each call even though the sources have not changed, so it cannot
    // serve to recognize a machine.
    EXPECT_NE(sw1, sw2);
    const std::wregex guid(L"\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    EXPECT_TRUE(std::regex_match(sw1, guid)) << Narrow(sw1);
    EXPECT_TRUE(std::regex_match(sw2, guid)) << Narrow(sw2);
    // The hardware id is appended to what the caller passed.
    std::wstring appended = L"x", sw3;
    ASSERT_TRUE(CTvHardwareId(sources).GetMachineId(appended, sw3));
    EXPECT_EQ(appended, L"x" + hw1);
}

TEST(HardwareIdText, VariantTypes) {
    VARIANT v;
    std::wstring text;
    VariantInit(&v);
    // VT_I4 is written as signed and VT_UI4 as unsigned decimal: 4294967295 would come out as -1
    // if the two were mixed up.
    v.vt = VT_I4;
    v.lVal = -1234567;
    ASSERT_TRUE(VariantToText(v, text));
    EXPECT_EQ(text, L"-1234567");
    v.vt = VT_UI4;
    v.ulVal = 4294967295u;
    ASSERT_TRUE(VariantToText(v, text));
    EXPECT_EQ(text, L"4294967295");
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"ABC 123");
    ASSERT_TRUE(VariantToText(v, text));
    EXPECT_EQ(text, L"ABC 123");
    // Frees the BSTR allocated above; the next VariantInit overwrites the type without releasing
    // anything.
    VariantClear(&v);
    // Types outside the three accepted ones are refused, even integers such as VT_I8 and VT_I2,
    // and the output keeps its former text.
    for (VARTYPE other : {VT_NULL, VT_EMPTY, VT_I8, VT_BOOL, VT_I2}) {
        VariantInit(&v);
        v.vt = other;
        text = L"kept";
        EXPECT_FALSE(VariantToText(v, text)) << other;
        EXPECT_EQ(text, L"kept");
    }
}

TEST(HardwareIdText, MemoryClassIsTheTruncatedBinaryLogarithm) {
    // The small values fit the logarithm of the byte count plus one, cut to an integer: 0 gives
    // log2(1) = 0, 2 gives log2(3) = 1.58 and so 1, and 3 gives log2(4) = 2. For real memory sizes
    // the added one hardly matters.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 2}, {1ull << 33, 33},
        {1ull << 34, 34},
        {(1ull << 34) - 64ull * 1024 * 1024, 33},  // 16 GiB installed, less what the firmware keeps
    };
    for (auto [bytes, expected] : cases) EXPECT_EQ(CTvHardwareId::MemoryClass(bytes), expected) << bytes;
}

// The real sources, as this machine (under Wine: fixed WMI data, no NDIS adapters) answers them.
TEST_F(HardwareIdTest, RealSourcesOnThisMachine) {
    CTvSystemHardwareIdSources sources;
    // Connects directly instead of through InitializeWMI, which refuses in a process where the WMI
    // library has not been preloaded.
    ASSERT_TRUE(sources.ConnectWMI());

    std::wstring value;
    ASSERT_TRUE(sources.GetExecWQL(L"SELECT SerialNumber FROM Win32_BIOS", L"SerialNumber", value));
    std::wcout << L"BIOS serial: [" << value << L"]\n";

    // Emptied between sources so that one source's text cannot pass for the next one's.
    value.clear();
    EXPECT_TRUE(sources.GetMACAddresses(L"", L"", value));
    // No adapter is a success with an empty text. Otherwise an address is six upper-case hex pairs
    // joined by hyphens, and the last one also ends with a semicolon.
    EXPECT_TRUE(value.empty() || std::regex_match(value, std::wregex(L"([0-9A-F]{2}(-[0-9A-F]{2}){5};)+")))
        << Narrow(value);
    std::wcout << L"MAC addresses: [" << value << L"]\n";

    value.clear();
    ASSERT_TRUE(sources.GetCPUID(L"", L"", value));
    // Zero-filled, so an unset variable compares as an empty string.
    wchar_t env[512] = {};
    GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", env, 512);
    EXPECT_EQ(value, env);

    value.clear();
    ASSERT_TRUE(sources.GetSystemMemory(L"", L"", value));
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the structure's size is set first.
    status.dwLength = sizeof(status);
    GlobalMemoryStatusEx(&status);
    EXPECT_EQ(value, std::to_wstring(CTvHardwareId::MemoryClass(status.ullTotalPhys)));

    value = L"kept";
    // Printed but not asserted, since whether a signature can be read depends on the machine.
    const bool boot = sources.GetBootDiskSignature(L"", L"", value);
    std::wcout << L"boot disk signature: " << (boot ? value : L"(none)") << L"\n";

    // A class this machine does not have answers with no objects.
    {
        // The inner block ends this capture before the next one in the test begins.
        storagetest::LogCapture log;
        EXPECT_FALSE(sources.GetExecWQL(L"SELECT DeviceID FROM Win32_NoSuchClass", L"DeviceID", value));
        EXPECT_TRUE(log.Contains("Win32_NoSuchClass")) << log.Text();
    }
    // Without a connection, a query fails with its log line.
    CTvSystemHardwareIdSources unconnected;
    storagetest::LogCapture log;
    EXPECT_FALSE(unconnected.GetExecWQL(L"SELECT SerialNumber FROM Win32_BIOS", L"SerialNumber", value));
    EXPECT_TRUE(log.Contains("Failed to execute WMI query SELECT SerialNumber FROM Win32_BIOS.HRESULT ")) << log.Text();
}

namespace {
// The machine's sources with the service's preload gate left out, so that a test process can reach WMI.
class UngatedSources : public CTvSystemHardwareIdSources {
public:
    bool InitializeWMI() override { return ConnectWMI(); }
};
}  // namespace

TEST_F(HardwareIdTest, RealIdIsStableAndFallsBackWithoutPreloadedWmi) {
    UngatedSources ungated;
    std::wstring text;
    ASSERT_TRUE(CTvHardwareId(ungated).GetHardwareIdFromWMI(text));
    // A copy for printing, because the separator is a control character. The original text stays
    // unchanged for the digest comparison below.
    std::wstring shown = text;
    for (auto& c : shown)
        if (c == L'\x1e') c = L'|';
    std::wcout << L"hardware text: [" << shown << L"]\n";

    std::wstring hw1, sw1, hw2, sw2;
    ASSERT_TRUE(CTvHardwareId(ungated).GetMachineId(hw1, sw1));
    ASSERT_TRUE(CTvHardwareId(ungated).GetMachineId(hw2, sw2));
    EXPECT_TRUE(std::regex_match(hw1, std::wregex(L"[0-9a-f]{32}"))) << Narrow(hw1);
    EXPECT_EQ(hw1, hw2);
    EXPECT_NE(sw1, sw2);
    // Ties the two entry points together: the id is the MD5 of the very text GetHardwareIdFromWMI
    // returned earlier. The sources are read anew for each call, so this also needs them to answer
    // alike each time.
    EXPECT_EQ(Narrow(hw1), Md5Hex(Narrow(text)));

    // The service has not preloaded the WMI library in a test process: the computer name stands in.
    ASSERT_FALSE(CTvWbemMgr::IsWmiLoaded());
    storagetest::LogCapture log;
    std::wstring hw3, sw3;
    // Built without a source argument, so the class falls back on its own sources, including the
    // preload check that UngatedSources leaves out.
    ASSERT_TRUE(CTvHardwareId().GetMachineId(hw3, sw3));
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On input the size counts the terminator as well.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &size);
    EXPECT_EQ(Narrow(hw3), "hw_" + Md5Hex(Narrow(name)));
    EXPECT_TRUE(log.Contains("InitializeWMI::WMI is not preloaded")) << log.Text();
}
