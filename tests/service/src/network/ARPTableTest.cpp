// The gateway's hardware address from the ARP cache: row matching by interface and address,
// rows with unusable addresses, table failures, and the cache Wine really returns.
#include "network/ARPTable.h"

#include "FakeNetworkPlatform.h"
#include "LogCapture.h"
#include "util/NetworkText.h"
#include "util/MACAddress.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Checks the lookup of a gateway's hardware address by IP address and interface index: first over
// fixed ARP rows, then with failing table calls, then over the machine's own cache. The two small
// helpers build the rows, and each case sets up a fresh FakeNetworkPlatform and LogCapture before
// the lookup, so one case's rows and answers do not reach the next. The last test installs no fake
// and takes its expected values from GetIpNetTable directly.
DWORD Ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    DWORD value = 0;
    memcpy(&value, bytes, 4);
    return value;
}

MIB_IPNETROW Arp(DWORD ifIndex, DWORD ip, std::initializer_list<unsigned char> mac)
{
    MIB_IPNETROW row = {};
    row.dwIndex = ifIndex;
    row.dwAddr = ip;
    // The length is that of the list, so {} gives 0 and {1, 2, 3, 4} gives 4. The list must fit in
    // the 8 bytes of bPhysAddr.
    row.dwPhysAddrLen = static_cast<DWORD>(mac.size());
    std::copy(mac.begin(), mac.end(), row.bPhysAddr);
    return row;
}

const unsigned char kFirst[6] = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x05};
const unsigned char kSecond[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

TEST(ARPTable, FindsTheEntryOfTheAddressOnTheInterface) {
    struct Case {
        const char* name;
        std::vector<MIB_IPNETROW> rows;
        bool found;
        // Null where no address is expected; the comparison is then left out.
        const unsigned char* mac;
        const char* line;  // a line the lookup must log, or null
    };
    const DWORD gw = Ip(192, 0, 2, 1);
    const Case cases[] = {
        {"plain entry", {Arp(4, gw, {0x02, 0xfc, 0, 0, 0, 5})}, true, kFirst, "gateway mac = 02-FC-00-"},
        {"same address on another interface skipped",
         {Arp(3, gw, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}), Arp(4, gw, {0x02, 0xfc, 0, 0, 0, 5})}, true, kFirst,
         "ipaddress in cache = 192.0.2.1"},
        {"first matching entry wins",
         {Arp(4, Ip(192, 0, 2, 9), {1, 2, 3, 4, 5, 6}), Arp(4, gw, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}),
          Arp(4, gw, {0x02, 0xfc, 0, 0, 0, 5})},
         true, kSecond, "ipaddress in cache = 192.0.2.9"},
        {"entry without a 6-byte address passed over",
         {Arp(4, gw, {}), Arp(4, gw, {1, 2, 3, 4}), Arp(4, gw, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f})}, true, kSecond,
         "invalid mac address size"},
        {"all-zero address is invalid", {Arp(4, gw, {0, 0, 0, 0, 0, 0}), Arp(4, gw, {0x02, 0xfc, 0, 0, 0, 5})}, false,
         nullptr, "Looks like invalid mac address"},
        {"broadcast address is invalid", {Arp(4, gw, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}, false, nullptr,
         "Looks like invalid mac address"},
        {"only other interfaces", {Arp(1, gw, {0x02, 0xfc, 0, 0, 0, 5})}, false, nullptr, nullptr},
        {"empty cache", {}, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        fakes::FakeNetworkPlatform platform;
        fakes::LogCapture log;
        platform.arpRows = c.rows;
        // A marker value that shows whether the lookup wrote to its output.
        std::wstring mac = L"untouched";
        EXPECT_EQ(ARPTable::getMACAddress(L"192.0.2.1", 4, mac), c.found) << c.name;
        if (c.mac) {
            // The expected text comes from the same conversion the bytes would go through, so this
            // test does not fix its format.
            EXPECT_EQ(mac, MACAddress::hashMacBytes(c.mac)) << c.name;
        }
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << c.name << ": " << c.line;
        }
        // Only "only other interfaces" and "empty cache" get here: with no row to look at, the
        // output must keep its old value. The invalid-address cases expect a log line and are not
        // held to this.
        if (!c.found && c.mac == nullptr && c.line == nullptr) {
            EXPECT_EQ(mac, L"untouched") << c.name;
        }
    }
}

TEST(ARPTable, TableFailures) {
    // An unset answer leaves that call to the fake's normal behaviour. sizeAnswer replaces the
    // result of the call that asks for the size, readAnswer that of the call that fills the
    // buffer. NO_ERROR to the size query must count as a failure too.
    struct Case { std::optional<DWORD> sizeAnswer, readAnswer; const char* line; };
    const Case cases[] = {
        {ERROR_NO_DATA, std::nullopt, "GetIpNetTable failed"},
        {NO_ERROR, std::nullopt, "GetIpNetTable failed"},
        {std::nullopt, ERROR_INVALID_PARAMETER, "GetIpNetTable failed after allocation"},
    };
    for (const Case& c : cases) {
        fakes::FakeNetworkPlatform platform;
        fakes::LogCapture log;
        // This row matches the address and interface asked for, so a false result comes from the
        // failing call and not from a missing entry.
        platform.arpRows = std::vector<MIB_IPNETROW>{Arp(4, Ip(192, 0, 2, 1), {0x02, 0xfc, 0, 0, 0, 5})};
        platform.sizeAnswer = c.sizeAnswer;
        platform.readAnswer = c.readAnswer;
        std::wstring mac;
        EXPECT_FALSE(ARPTable::getMACAddress(L"192.0.2.1", 4, mac)) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
}

// Every usable entry of the cache Wine returns is found again by address and interface.
TEST(ARPTable, RealCacheEntriesAreFound) {
    ULONG size = 0;
    // A null table with size 0 asks for the needed size, which is stored in size along with this
    // error code.
    if (GetIpNetTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER)
        GTEST_SKIP() << "this machine has an empty ARP cache";
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    auto* table = reinterpret_cast<PMIB_IPNETTABLE>(buffer.get());
    ASSERT_EQ(GetIpNetTable(table, &size, FALSE), static_cast<DWORD>(NO_ERROR));
    int checked = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPNETROW& row = table->table[i];
        const std::wstring expected = row.dwPhysAddrLen == 6 ? MACAddress::hashMacBytes(row.bPhysAddr) : L"";
        // Rows of another length, and those hashMacBytes gives no text for, have nothing to
        // compare.
        if (expected.empty())
            continue;
        // An earlier entry of the same address and interface would win; the test's rows are unique.
        bool duplicate = false;
        for (DWORD j = 0; j < i; ++j)
            duplicate = duplicate || (table->table[j].dwAddr == row.dwAddr && table->table[j].dwIndex == row.dwIndex);
        if (duplicate)
            continue;
        std::wstring mac;
        EXPECT_TRUE(ARPTable::getMACAddress(InetAddressToString(row.dwAddr), row.dwIndex, mac));
        EXPECT_EQ(mac, expected);
        // Counted so that a run in which no row was compared is reported as skipped, not as
        // passed.
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no ARP entry with a usable hardware address";
}

}  // namespace
