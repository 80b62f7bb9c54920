// Hardware-address texts: formatting, the addresses rejected as invalid, and the anonymised form
// that is stored and uploaded (checked against digests computed outside the service).
#include "util/MACAddress.h"

#include <gtest/gtest.h>

namespace {

constexpr wchar_t kHashOfAABBCCDDEEFF[] = L"4EDE89A251930543E704B69F048DB754F41E528296CF963D8BA66238781E429B";

TEST(MACAddress, ToStringWritesUpperCaseHexPairsJoinedByDashes) {
    const unsigned char bytes[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(MACAddress::toString(bytes), L"00-1A-2B-3C-4D-5E");
    const unsigned char high[6] = {0xFF, 0xFE, 0x80, 0x7F, 0x01, 0xab};
    EXPECT_EQ(MACAddress::toString(high), L"FF-FE-80-7F-01-AB");
}

TEST(MACAddress, InvalidAddresses) {
    struct Case { const wchar_t* mac; bool invalid; };
    const Case cases[] = {
        {L"", true},
        {L"00-00-00-00-00-00", true},
        {L"FF-FF-FF-FF-FF-FF", true},
        {L"ff-ff-ff-ff-ff-ff", true},
        {L"Ff-fF-FF-ff-FF-ff", true},
        {L"00:00:00:00:00:00", false},  // only the exact dashed form counts as all-zero
        {L"00-00-00-00-00-01", false},
        {L"AA-BB", false},              // the form is not checked
        {L"not a mac", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MACAddress::isInvalidMac(c.mac), c.invalid) << "mac '" << testing::PrintToString(std::wstring(c.mac)) << "'";
}

TEST(MACAddress, HashMacKeepsTheManufacturerPartAndAppendsTheDigest) {
    struct Case { const wchar_t* mac; std::wstring expected; };
    const Case cases[] = {
        {L"AA-BB-CC-DD-EE-FF", std::wstring(L"AA-BB-CC-") + kHashOfAABBCCDDEEFF},
        // upper-cased before hashing, so both letter cases give the same identifier
        {L"aa-bb-cc-dd-ee-ff", std::wstring(L"AA-BB-CC-") + kHashOfAABBCCDDEEFF},
        {L"00-1A-2B-3C-4D-5E", L"00-1A-2B-B0F3C7E0C7A017FD8A70D7FA93B9344C27BF34E6F4E8BB9A6587A75867E1EE33"},
        {L"02-fc-00-00-00-05", L"02-FC-00-FF40CAA03D0FD0D5DC928F1FBF8ADABDB2204904314B316D5B4BBA110CF81C8D"},
        // a short text is hashed as it stands
        {L"AA-BB-CC-DD-EE", L"AA-BB-CC-0A4461A2C96AFCB5FA57DFFF3C7A0028D5E2D897C9FD034F7EB5CE14C5D31239"},
        // at most 9 characters: upper-cased only
        {L"aa-bb-cc-", L"AA-BB-CC-"},
        {L"ab", L"AB"},
        // invalid addresses give nothing
        {L"", L""},
        {L"00-00-00-00-00-00", L""},
        {L"ff-ff-ff-ff-ff-ff", L""},
    };
    for (const Case& c : cases) {
        const std::wstring hashed = MACAddress::hashMac(c.mac);
        EXPECT_EQ(hashed, c.expected) << testing::PrintToString(std::wstring(c.mac));
    }
    EXPECT_EQ(MACAddress::hashMac(L"AA-BB-CC-DD-EE-FF").size(), 73u);
}

TEST(MACAddress, HashMacBytesHashesTheFormattedAddress) {
    const unsigned char bytes[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(MACAddress::hashMacBytes(bytes), std::wstring(L"AA-BB-CC-") + kHashOfAABBCCDDEEFF);
    const unsigned char zero[6] = {};
    EXPECT_EQ(MACAddress::hashMacBytes(zero), L"");
    const unsigned char broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(MACAddress::hashMacBytes(broadcast), L"");
}

}  // namespace
