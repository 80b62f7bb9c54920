// Network value texts: dotted-decimal addresses, locale upper-casing and connection-type names.
#include "util/NetworkText.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkText, InetAddressToStringWritesDottedDecimal) {
    struct Case { unsigned char bytes[4]; const wchar_t* text; };
    const Case cases[] = {
        {{0, 0, 0, 0}, L"0.0.0.0"},
        {{192, 0, 2, 1}, L"192.0.2.1"},
        {{255, 255, 255, 255}, L"255.255.255.255"},
        {{127, 0, 0, 1}, L"127.0.0.1"},
    };
    for (const Case& c : cases) {
        IN_ADDR address = {};
        memcpy(&address, c.bytes, 4);
        // Filled beforehand to show that the output is replaced and not appended to.
        std::wstring text = L"stale";
        InetAddressToString(address, text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(InetAddressToString(address.S_un.S_addr), c.text);
    }
}

TEST(NetworkText, ToUpperCaseFoldsEachUnit) {
    EXPECT_EQ(ToUpperCase(L"aa-bb-cc-dd-ee-ff"), L"AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(ToUpperCase(L"Mixed 123 - x"), L"MIXED 123 - X");
    EXPECT_EQ(ToUpperCase(L""), L"");
}

// Codes 1 to 7 have names; 0 and the values just outside, 8 and -1, give an empty text instead of
// failing.
TEST(NetworkText, NetworkTypeNames) {
    const std::pair<int, const wchar_t*> cases[] = {
        {0, L""}, {1, L"wifi"}, {2, L"lan"}, {3, L"bluetooth"}, {4, L"direct"},
        {5, L"virtuallan"}, {6, L"virtualwifi"}, {7, L"firewire"}, {8, L""}, {-1, L""},
    };
    for (const auto& [type, name] : cases)
        EXPECT_EQ(NetworkTypeToString(type), name) << type;
}

}  // namespace
