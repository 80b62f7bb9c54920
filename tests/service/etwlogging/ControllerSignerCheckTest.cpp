// The signer check a library must pass before it is loaded, against copies of one stand-in
// library signed in every way the check must tell apart.
#include "etwlogging/ControllerSignerCheck.h"

#include "EtwTestSupport.h"

#include "qel/BuildConfig.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

using namespace ETWLogging;

namespace {

using etwtest::FixturesFolder;

// Parses the configured texts afresh on each call. An entry that does not parse is left out of the
// result without an error, so the caller has to check the count.
std::vector<Thumbprint> PinnedRoots() { return ParseThumbprints(Torvan::TVQEL::BuildConfig::kTrustedRootThumbprints); }

}  // namespace

TEST(SignerCheck, OnlyTheTrustedSignatureIsAccepted) {
    const auto publishers = Torvan::TVQEL::BuildConfig::kLogControllerPublishers;
    ASSERT_FALSE(publishers.empty()) << "the test configuration names the test signer";
    const auto pinned = PinnedRoots();
    // Catches a badly written thumbprint here, before it shows up below as a puzzling refusal of
    // trusted.dll.
    ASSERT_EQ(pinned.size(), 1u);
    struct Case { const wchar_t* file; bool accepted; };
    for (const Case& c : {Case{L"trusted.dll", true}, Case{L"unsigned.dll", false},
                          Case{L"untrusted-root.dll", false},  // accepted name, root not pinned
                          Case{L"expired.dll", false},         // no counter-signature: judged now
                          Case{L"wrong-name.dll", false}, Case{L"tampered.dll", false},
                          Case{L"missing.dll", false}}) {
        const std::wstring path = FixturesFolder() + c.file;
        EXPECT_EQ(IsSignedBy(path, publishers, pinned), c.accepted) << etwtest::Narrow(path);
    }
    // An empty path gives a plain refusal, just as the missing file does.
    EXPECT_FALSE(IsSignedBy(L"", publishers, pinned));
}

TEST(SignerCheck, NamesAreExactAndRootsMustBePinned) {
    const std::wstring trusted = FixturesFolder() + L"trusted.dll";
    const auto pinned = PinnedRoots();
    const std::wstring_view lowerCase[] = {L"qel test code signer"};
    // The trailing blank catches a comparison that trims names or stops at the end of the signer's
    // own name.
    const std::wstring_view longer[] = {L"QEL Test Code Signer "};
    // The matching name stands second, so a check that looked at the first entry alone would fail.
    const std::wstring_view several[] = {L"Someone", L"QEL Test Code Signer"};
    EXPECT_FALSE(IsSignedBy(trusted, lowerCase, pinned));
    EXPECT_FALSE(IsSignedBy(trusted, longer, pinned));
    EXPECT_TRUE(IsSignedBy(trusted, several, pinned));
    EXPECT_FALSE(IsSignedBy(trusted, several, {}));  // nothing pinned: nothing trusted
    // The bytes not listed are zero. The name in several still matches, so the refusal can come
    // only from the root.
    const Thumbprint other{1, 2, 3};
    EXPECT_FALSE(IsSignedBy(trusted, several, std::span<const Thumbprint>(&other, 1)));
}

TEST(SignerCheck, ThumbprintsParse) {
    const std::wstring_view hex[] = {
        L"00112233445566778899AABBCCDDEEFF00112233",
        L"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
        L"0011",                                        // too short
        L"00112233445566778899AABBCCDDEEFF0011223344",  // too long
        L"G0112233445566778899AABBCCDDEEFF00112233",    // not hexadecimal
        L"00112233445566778899AABBCCDDEEFF0011223",     // odd number of digits
    };
    // Twenty bytes need exactly 40 digits. Only the first two entries qualify, since colons are
    // skipped and letter case does not matter; the others are dropped, not returned as empty
    // thumbprints.
    const auto parsed = ParseThumbprints(hex);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0], parsed[1]);
    EXPECT_EQ(parsed[0][0], 0x00);
    // Byte 10 comes from digits 20 and 21, the first pair with letters.
    EXPECT_EQ(parsed[0][10], 0xAA);
    EXPECT_EQ(parsed[0][19], 0x33);
}
