// SHA-256 digests, AES-256-CBC encryption and PBKDF2-HMAC-SHA1 derivation, and the error record of a
// failed call.
#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
// Copies the bytes as characters without converting them, because ComputeHex already returns hex
// text. Raw binary output goes through ToHex instead.
std::string Hex(const Crypto::Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

// The empty input checks that a digest comes out even when there is no data to add. Each digest
// takes a fresh Hash, since an object cannot be used twice.
TEST(CryptoHash, KnownDigestsInUpperCaseHex) {
    EXPECT_EQ(Hex(Crypto::Hash().ComputeHex({})),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(Hex(Crypto::Hash().ComputeHex({'a', 'b', 'c'})),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(CryptoHash, OneObjectServesOneDigest) {
    Crypto::Hash hash;
    // Reading the digest finishes the hash object, and CryptoAPI then refuses further data, so the
    // second call fails at CryptHashData.
    hash.ComputeHex({'x'});
    try {
        hash.ComputeHex({'y'});
        FAIL() << "a finished hash accepted more data";
    } catch (const Crypto::Error& e) {
        // rfind with position 0 matches only at the start, so this is a prefix test. The code and
        // the system text after it are left open.
        EXPECT_EQ(e.Message().rfind(L"CryptHashData, LastError = 0x", 0), 0u) << e.Message().c_str();
    }
}

TEST(CryptoError, MessageCarriesNameCodeAndSystemText) {
    const std::wstring known = Crypto::Error(L"CryptEncrypt", ERROR_ACCESS_DENIED).Message();
    // ERROR_ACCESS_DENIED is 5, printed in hex without leading zeros. The system text depends on
    // the Windows language, so the next check only asks that something follows the prefix.
    EXPECT_EQ(known.rfind(L"CryptEncrypt, LastError = 0x5, ", 0), 0u) << known.c_str();
    EXPECT_GT(known.size(), std::wstring(L"CryptEncrypt, LastError = 0x5, ").size());
    // A code with no system message falls back to a fixed text, which allows an exact comparison.
    // Without a code, as in the next check, the message is just the given text.
    EXPECT_EQ(Crypto::Error(L"X", 0x2FFFFFFF).Message(), L"X, LastError = 0x2fffffff, Unknown Error.");
    EXPECT_EQ(Crypto::Error(L"plain").Message(), L"plain");
    Crypto::Error copy = Crypto::Error(L"c");
    EXPECT_EQ(copy.Message(), L"c");
}

namespace {

Crypto::Bytes FromHex(const std::string& hex) {
    Crypto::Bytes out;
    // Reads two digits per byte: "0c60" gives 12 and 96. Writing i + 1 < size avoids the unsigned
    // wrap that size - 1 would have on empty text, and drops an odd last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Crypto::Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: 0x0c gives '0' and then 'c'. The digits are lower case, so expected
        // strings compared with this output must be too.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Crypto::Bytes Ascii(const std::string& text) { return Crypto::Bytes(text.begin(), text.end()); }

}  // namespace

TEST(CryptoPbkdf2, Rfc6070Vectors) {
    struct Case {
        std::string password, salt;
        int iterations, length;
        const char* expected;
    };
    // SHA-1 yields 20-byte blocks, so length 25 needs a second block and uses 5 bytes of it, while
    // 16 cuts the first one short. The last row gives explicit lengths 9 and 5 because its strings
    // contain a zero byte, at which a plain literal conversion would stop.
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases) {
        Crypto::Bytes out;
        ASSERT_TRUE(Crypto::Rfc2898DeriveBytes(c.password, Ascii(c.salt), c.iterations, c.length, out)) << c.expected;
        EXPECT_EQ(ToHex(out), c.expected);
    }
}

TEST(CryptoPbkdf2, OutputHoldsExactlyTheRequestedBytesOrStaysUntouched) {
    // Starts with three bytes in it, so a derivation that appended to the output instead of
    // replacing it would fail the comparison.
    Crypto::Bytes out{1, 2, 3};
    ASSERT_TRUE(Crypto::Rfc2898DeriveBytes("password", Ascii("salt"), 1, 32, out));
    // The first block is the 20-byte vector of one round; the second starts the next block.
    EXPECT_EQ(ToHex(out), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6e0f0eb94fe8fc46bdc637164");

    // A negative length must be refused by return value, not by exception, with the caller's bytes
    // left in place.
    Crypto::Bytes untouched{7, 8, 9};
    EXPECT_FALSE(Crypto::Rfc2898DeriveBytes("password", Ascii("salt"), 1, -1, untouched));
    EXPECT_EQ(untouched, (Crypto::Bytes{7, 8, 9}));

    // A count below one derives as one round, as the peers' derivation does.
    Crypto::Bytes zero;
    ASSERT_TRUE(Crypto::Rfc2898DeriveBytes("password", Ascii("salt"), 0, 20, zero));
    EXPECT_EQ(ToHex(zero), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
}

TEST(CryptoAes, Aes256CbcKnownVectorWithPadding) {
    // The four blocks of the published CBC-AES256 example, then the PKCS#7 block of a whole-block input.
    const Crypto::AesKey key(FromHex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f"),
                             FromHex("000102030405060708090a0b0c0d0e0f"));
    // 64 bytes go in and 80 come out. As the input already fills four blocks, the last line of the
    // expected text is a block of padding alone.
    const Crypto::Bytes cipher = Crypto::Encryptor(key).Encrypt(
        FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"));
    EXPECT_EQ(ToHex(cipher),
              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
              "3f461796d6b0d6b2e0c2a72b4d80e644");
}

TEST(CryptoAes, OutputIsWholeBlocksWithPadding) {
    const Crypto::AesKey key(Crypto::Bytes(32, 0x11), Crypto::Bytes(16, 0x22));
    const Crypto::Encryptor encryptor(key);
    // The size is (in / 16 + 1) * 16 with integer division: 15 gives 16, 70 gives 80, and 16 gives
    // 32 because padding adds at least one byte. The same encryptor handles the four inputs in
    // turn.
    for (auto [in, out] : {std::pair{0, 16}, {15, 16}, {16, 32}, {70, 80}}) {
        EXPECT_EQ(encryptor.Encrypt(Crypto::Bytes(static_cast<std::size_t>(in), 'a')).size(),
                  static_cast<std::size_t>(out))
            << in;
    }
}

TEST(CryptoAes, BadKeyOrVectorLengthsAreRefused) {
    struct Case {
        std::size_t keyLength, ivLength;
        const wchar_t* api;
    };
    // The expected prefix shows which step refused. Keys of 16 and 33 bytes, one too short and one
    // too long for AES-256, fail at the import; the third row has a valid 32-byte key, so it gets
    // as far as setting the vector.
    for (const Case& c : {Case{16, 16, L"CryptImportKey, LastError = 0x"},
                          Case{33, 16, L"CryptImportKey, LastError = 0x"},
                          Case{32, 15, L"CryptSetKeyParam, LastError = 0x"}}) {
        try {
            Crypto::AesKey key(Crypto::Bytes(c.keyLength, 1), Crypto::Bytes(c.ivLength, 2));
            // Non-fatal, so the remaining rows still run after one is wrongly accepted.
            ADD_FAILURE() << "accepted a key of " << c.keyLength << " and a vector of " << c.ivLength;
        } catch (const Crypto::Error& e) {
            EXPECT_EQ(e.Message().rfind(c.api, 0), 0u) << e.Message().c_str();
        }
    }
    // A longer vector is fine: only its first 16 bytes count.
    const Crypto::AesKey longIv(Crypto::Bytes(32, 1), Crypto::Bytes(20, 2));
    // Both vectors are filled with the value 2, so their first 16 bytes agree and the two
    // ciphertexts have to be equal.
    const Crypto::AesKey exactIv(Crypto::Bytes(32, 1), Crypto::Bytes(16, 2));
    EXPECT_EQ(Crypto::Encryptor(longIv).Encrypt(Ascii("abc")), Crypto::Encryptor(exactIv).Encrypt(Ascii("abc")));
}

TEST(CryptoHandles, ReleasingKeepsTheLastError) {
    {
        Crypto::Hash hash;
        Crypto::AesKey key(Crypto::Bytes(32, 1), Crypto::Bytes(16, 2));
        // Set after both objects exist, since creating them may change the last error itself.
        // Leaving the scope then releases the key and the hash, and neither may disturb the value;
        // otherwise a caller would lose the code of its own failure during cleanup.
        SetLastError(1234);
    }
    EXPECT_EQ(GetLastError(), 1234u);
}

// One context serves the whole process: threads hashing, deriving and encrypting at the same time
// all get the published answers.
TEST(CryptoHandles, TheProcessContextServesManyThreadsAtOnce) {
    EXPECT_EQ(Crypto::ProcessProvider(), Crypto::ProcessProvider());
    const Crypto::Bytes key = FromHex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
    const Crypto::Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const Crypto::Bytes block = FromHex("6bc1bee22e409f96e93d7e117393172a");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The threads share the inputs by reference and only read them. Mismatches go into an
        // atomic counter, which is checked once at the end.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (Hex(Crypto::Hash().ComputeHex({'a', 'b', 'c'})) !=
                    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
                    ++wrong;
                const Crypto::AesKey aes(key, iv);
                // Only the first 16 bytes are compared: a one-block input gives 32 bytes of
                // output, and the second block is padding.
                if (ToHex(Crypto::Encryptor(aes).Encrypt(block)).rfind("f58c4c04d6e5f1ba779eabfb5f7bfbd6", 0) != 0)
                    ++wrong;
                Crypto::Bytes derived;
                if (!Crypto::Rfc2898DeriveBytes("password", {'s', 'a', 'l', 't'}, 2, 20, derived) ||
                    ToHex(derived) != "ea600e44311f192490414fa62d3027f05da0c066")
                    ++wrong;
            }
        });
    }
    // Joining comes before the counter is read and before the locals that the threads refer to go
    // out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
