// SHA-256 digests through CryptoAPI and the error record of a failed call.
#include "Crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// ComputeHex already returns the hex digits as bytes, so this only makes them comparable with a
// literal.
std::string Hex(const Crypto::Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(CryptoHash, KnownDigestsInUpperCaseHex) {
    EXPECT_EQ(Hex(Crypto::Hash().ComputeHex({})),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(Hex(Crypto::Hash().ComputeHex({'a', 'b', 'c'})),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(CryptoHash, OneObjectServesOneDigest) {
    Crypto::Hash hash;
    hash.ComputeHex({'x'});
    try {
        // CryptoAPI takes no more data into a hash whose value has been read, so the second call
        // has to throw from CryptHashData.
        hash.ComputeHex({'y'});
        FAIL() << "a finished hash accepted more data";
    } catch (const Crypto::Error& e) {
        // rfind from position 0 matches only a prefix, which leaves the error code itself open.
        EXPECT_EQ(e.Message().rfind(L"CryptHashData, LastError = 0x", 0), 0u) << e.Message().c_str();
    }
}

TEST(CryptoError, MessageCarriesNameCodeAndSystemText) {
    const std::wstring known = Crypto::Error(L"CryptEncrypt", ERROR_ACCESS_DENIED).Message();
    EXPECT_EQ(known.rfind(L"CryptEncrypt, LastError = 0x5, ", 0), 0u) << known.c_str();
    // The system text depends on the Windows language, so the test asks only that something
    // follows the prefix.
    EXPECT_GT(known.size(), std::wstring(L"CryptEncrypt, LastError = 0x5, ").size());
    EXPECT_EQ(Crypto::Error(L"X", 0x2FFFFFFF).Message(), L"X, LastError = 0x2fffffff, Unknown Error.");
    EXPECT_EQ(Crypto::Error(L"plain").Message(), L"plain");
    Crypto::Error copy = Crypto::Error(L"c");
    EXPECT_EQ(copy.Message(), L"c");
}
