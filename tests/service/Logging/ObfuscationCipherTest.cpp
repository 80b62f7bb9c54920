// The scrambling cipher and the MD5 digest against known answers computed independently from the
// algorithm, round trips at every depth, and the configured obfuscation keys.
#include "Logging/ObfuscationCipher.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using Ostrel::ObfuscationCipher;

namespace {

using Bytes = std::vector<unsigned char>;

// 38 characters long, the length spelled out as a number where a cipher is built directly below.
constexpr std::string_view kTestKey = "{5A3C9E10-7B42-4D8F-A1E6-0C9B2F7D4E35}";

// Builds a new cipher for each run, so no state carries over from an earlier one. The output is as
// long as the input.
Bytes Scramble(std::string_view key, const Bytes& plain, int depth = 1) {
    ObfuscationCipher cipher(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), depth);
    Bytes out(plain.size());
    EXPECT_TRUE(cipher.Scramble(plain.data(), out.data(), plain.size()));
    return out;
}

Bytes Unscramble(std::string_view key, const Bytes& scrambled, int depth = 1) {
    ObfuscationCipher cipher(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), depth);
    Bytes out(scrambled.size());
    EXPECT_TRUE(cipher.Unscramble(scrambled.data(), out.data(), scrambled.size()));
    return out;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes the high half of each byte first: 0xd4 becomes "d4".
std::string Hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t k = 0; k < length; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

TEST(Md5, KnownAnswersOfRfc1321) {
    struct Case {
        std::string_view text;
        const char* digest;
    };
    // The last text has 80 characters, more than one 64-byte MD5 block, so it also tests carrying
    // the state from block to block.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        unsigned char digest[16] = {};
        ASSERT_TRUE(Ostrel::Md5(c.text.data(), c.text.size(), digest)) << c.text;
        EXPECT_EQ(Hex(digest, 16), c.digest) << c.text;
    }
}

TEST(ObfuscationCipher, KnownAnswers) {
    struct Case {
        const char* what;
        Bytes plain;
        int depth;
        Bytes expected;
    };
    // The same text at depths 1, 3 and 7 gives three different results, so a value must be
    // unscrambled at the depth it was scrambled with. In the zero row equal input bytes give
    // different output bytes.
    const Case cases[] = {
        {"depth 1", Text("Hello, world!"), 1,
         {0x02, 0xF4, 0x4F, 0xCF, 0x75, 0x11, 0xF7, 0x7E, 0x22, 0x5C, 0xDA, 0xDA, 0x27}},
        {"depth 3 (inline scratch)", Text("Hello, world!"), 3,
         {0x95, 0xA3, 0x01, 0x3D, 0x38, 0x73, 0xE8, 0xCE, 0xBC, 0xF5, 0x6F, 0x76, 0xE2}},
        {"depth 7 (allocated scratch)", Text("Hello, world!"), 7,
         {0xFE, 0x07, 0x05, 0x97, 0x7A, 0x71, 0x2D, 0x93, 0x5A, 0x9A, 0x67, 0x60, 0xEB}},
        {"zero bytes", Bytes(8, 0), 1, {0x4A, 0x17, 0x8E, 0xEA, 0x37, 0xFB, 0x31, 0xA7}},
        // One changed first byte changes every later byte, through the feedback byte.
        {"first byte changed", Text("Xello, world!"), 1,
         {0xF2, 0x04, 0x5F, 0xDF, 0x65, 0x21, 0xE7, 0x8E, 0x12, 0x4C, 0xEA, 0xCA, 0x17}},
    };
    for (const Case& c : cases) {
        // Both directions are checked against the fixed bytes, because a round trip alone would
        // not notice a change made to both.
        EXPECT_EQ(Scramble(kTestKey, c.plain, c.depth), c.expected) << c.what;
        EXPECT_EQ(Unscramble(kTestKey, c.expected, c.depth), c.plain) << c.what;
    }
}

TEST(ObfuscationCipher, RoundTripsAtEveryDepth) {
    Bytes plain(300);
    // The values wrap at 256: index 36 gives 255 and index 37 gives 6. As 7 is odd, 256 steps
    // reach each byte value once, so 300 bytes cover them all.
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<unsigned char>(k * 7 + 3);
    // Runs from below the smallest real depth past the point where the scratch space is allocated
    // instead of inline.
    for (int depth = -1; depth <= 8; ++depth) {
        const Bytes scrambled = Scramble(kTestKey, plain, depth);
        EXPECT_NE(scrambled, plain) << depth;
        EXPECT_EQ(Unscramble(kTestKey, scrambled, depth), plain) << depth;
    }
    EXPECT_EQ(Scramble(kTestKey, plain, 0), Scramble(kTestKey, plain, 1)) << "a depth below 1 counts as 1";
    EXPECT_EQ(Scramble(kTestKey, plain), Scramble(kTestKey, plain)) << "fresh objects give the same output";
    // Another key must give another result; without this check a cipher that ignored its key would
    // pass the round trips.
    EXPECT_NE(Scramble(kTestKey, plain), Scramble("{00000000-0000-0000-0000-000000000000}", plain));
}

TEST(ObfuscationCipher, RefusesEmptyRunsAndUsesTheDefaultKeyWithoutOne) {
    ObfuscationCipher cipher(reinterpret_cast<const unsigned char*>(kTestKey.data()), 38);
    unsigned char in[4] = {1, 2, 3, 4};
    // Nines mark the buffer, so any write by a refused run shows.
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(cipher.Scramble(nullptr, out, 4));
    EXPECT_FALSE(cipher.Scramble(in, nullptr, 4));
    EXPECT_FALSE(cipher.Scramble(in, out, 0));
    EXPECT_FALSE(cipher.Unscramble(nullptr, out, 4));
    EXPECT_FALSE(cipher.Unscramble(in, out, 0));
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 9)) << "a refused run writes nothing";
    // The arguments that follow are valid, so the refusal can only come from the release.
    cipher.Release();
    EXPECT_FALSE(cipher.Scramble(in, out, 4));

    const Bytes plain = Text("default");
    const std::string_view fallback = Ostrel::DefaultObfuscationKey();
    // The key pointer is good here, so the length alone must make the cipher fall back to the
    // default key. The result is compared with a run that is given that key openly.
    for (int length : {0, -5}) {
        ObfuscationCipher keyless(reinterpret_cast<const unsigned char*>(kTestKey.data()), length);
        Bytes scrambled(plain.size());
        ASSERT_TRUE(keyless.Scramble(plain.data(), scrambled.data(), plain.size()));
        EXPECT_EQ(scrambled, Scramble(fallback, plain)) << length;
    }
    // The opposite case: a plausible length with no key behind it. The pointer has to be tested
    // before anything is read through it.
    ObfuscationCipher nullKey(nullptr, 38);
    Bytes scrambled(plain.size());
    ASSERT_TRUE(nullKey.Scramble(plain.data(), scrambled.data(), plain.size()));
    EXPECT_EQ(scrambled, Scramble(fallback, plain));
}

TEST(ObfuscationKeys, AreBracedGuidTexts) {
    for (std::string_view key :
         {Ostrel::RegistryObfuscationKey(), Ostrel::IniObfuscationKey(), Ostrel::DefaultObfuscationKey()}) {
        // Fatal, because front() and back() need a key that is not empty.
        ASSERT_EQ(key.size(), 38u);
        EXPECT_EQ(key.front(), '{');
        EXPECT_EQ(key.back(), '}');
        GUID guid{};
        // Copying character by character is enough for GUID text, which is plain ASCII. The wide
        // string also supplies the terminating zero that CLSIDFromString needs and a string_view
        // does not promise.
        const std::wstring wide(key.begin(), key.end());
        EXPECT_EQ(CLSIDFromString(wide.c_str(), &guid), NOERROR) << std::string(key);
    }
}

}  // namespace
