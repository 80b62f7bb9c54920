// Covers the signer check on files signed by trusted, foreign, self-signed, expired (with and
// without a time stamp), wrong-usage, other-named and ZOV certificates, and tampered or unsigned files.
#include "TrustTestSupport.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/SignerCheck.h"
#include <qel/BuildConfig.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace trusttest;

// Judges one set of signed, altered and unsigned fixtures through IsFileTrusted, which returns a
// code, and through VerifyAuthenticodeSigner, which takes name, root and serial lists and returns
// a bool. Null lists leave only the signature and the certificate chain, so comparing the tests
// shows which rule refuses a file. Further tests vary one list at a time, read the time stamp
// straight from the signature message, and cover the pinned list signer and the parsing of
// thumbprints.
struct FixtureCase {
    const wchar_t* file;
    DWORD expected;
    const char* why;
};

// The expired pair shows what a time stamp changes: a signature stays good after its certificate
// expires if the stamp proves that it was made while the certificate was valid.
const FixtureCase kFixtures[] = {
    {L"trusted.dll", 0, "signed by the trusted signer under the pinned root"},
    {L"unsigned.dll", 5, "no signature"},
    {L"tampered.dll", 5, "a byte of the code changed after signing"},
    {L"other-root.dll", 5, "trusted name, chain to a root outside the store and the pins"},
    {L"other-root-partial.dll", 5, "trusted name, issuer missing from signature and store"},
    {L"self-signed.dll", 5, "trusted name on a self-signed certificate"},
    {L"expired.dll", 5, "expired signer, no time stamp"},
    {L"expired-ts.dll", 0, "expired signer, time stamp inside its validity"},
    {L"no-codesign.dll", 5, "trusted name and root, but no code-signing usage"},
    {L"other-name.dll", 5, "pinned root, but a name outside the allowed names"},
    {L"zov.dll", 5, "signer under the validation library's ZOV root, which is not pinned"},
};

TEST(SignerCheck, FixturesAreJudgedByChainNameAndPinnedRoot)
{
    for (const auto& fixture : kFixtures) {
        const std::wstring path = Fixture(fixture.file);
        // A missing file also gets 5, so without this a lost fixture would pass each row that
        // expects a refusal.
        ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << fixture.why;
        EXPECT_EQ(ModuleTrust::IsFileTrusted(path.c_str()), fixture.expected) << fixture.why;
        const auto& lists = ModuleTrust::GetBuiltInLists();
        // IsFileTrusted is expected to agree with a direct check against the built-in lists, so
        // the two entry points cannot drift apart unnoticed.
        EXPECT_EQ(ModuleTrust::VerifyAuthenticodeSigner(path.c_str(), lists.names, lists.roots, lists.rootCount,
                                                        lists.serials),
                  fixture.expected == 0)
            << fixture.why;
    }
}

TEST(SignerCheck, ChainAloneRefusesForeignSelfSignedExpiredAndWrongUsage)
{
    // No name or root restriction: what is refused here is refused by the chain and signature.
    struct Case {
        const wchar_t* file;
        bool expected;
    };
    // other-name.dll passes here but not in kFixtures, so only the name list stands against it.
    // The refused files fail without any list, so no choice of names or roots would let them in.
    const Case cases[] = {
        {L"trusted.dll", true},      {L"other-name.dll", true},   {L"expired-ts.dll", true},
        {L"unsigned.dll", false},    {L"tampered.dll", false},    {L"other-root.dll", false},
        {L"self-signed.dll", false}, {L"expired.dll", false},     {L"no-codesign.dll", false},
        {L"other-root-partial.dll", false}, {L"zov.dll", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModuleTrust::VerifyAuthenticodeSigner(Fixture(c.file).c_str(), nullptr, nullptr, 0, nullptr),
                  c.expected)
            << std::string(c.file, c.file + wcslen(c.file));
}

TEST(SignerCheck, SignedTestProgramIsTrustedAndMissingPathsAreInvalid)
{
    EXPECT_EQ(ModuleTrust::IsFileTrusted(ProgramPath().c_str()), 0u);
    EXPECT_EQ(ModuleTrust::IsFileTrusted(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ModuleTrust::IsFileTrusted(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A well-formed path to a missing file is judged and refused with 5, while an empty or null
    // path is reported as a wrong argument.
    EXPECT_EQ(ModuleTrust::IsFileTrusted(Fixture(L"no-such-file.dll").c_str()), 5u);
}

TEST(SignerCheck, BuildTrustsOnlyConfiguredSignerAndRoot)
{
    // The test configuration pins exactly the build tree's root and names its signer.
    const auto& lists = ModuleTrust::GetBuiltInLists();
    // Names and serials are lists ended by a null pointer, while roots come with a count. A null
    // second name therefore means exactly one name, and a null first serial means that none is
    // denied.
    ASSERT_EQ(lists.rootCount, 1u);
    ASSERT_NE(lists.names[0], nullptr);
    EXPECT_EQ(lists.names[1], nullptr);
    EXPECT_EQ(lists.serials[0], nullptr);
}

TEST(SignerCheck, EachListDecidesOnItsOwn)
{
    const std::wstring trusted = Fixture(L"trusted.dll");
    const std::wstring otherName = Fixture(L"other-name.dll");
    const auto& builtIn = ModuleTrust::GetBuiltInLists();
    const BYTE foreignRoot[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                  0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78};
    const BYTE* foreignRoots[] = {foreignRoot};
    // The matching root comes second, so the check has to go past an entry that does not match.
    const BYTE* bothRoots[] = {foreignRoot, builtIn.roots[0]};
    const wchar_t* someoneElse[] = {L"Someone Else", nullptr};
    const wchar_t* otherNames[] = {L"qel other code signer", nullptr};
    // Read from the fixture itself, so the deny entry fits whatever certificate the build signed
    // it with. An empty serial would make the denied row meaningless.
    const std::wstring serial = SignerSerial(trusted);
    ASSERT_FALSE(serial.empty());
    std::wstring lowerSerial = serial;
    for (auto& c : lowerSerial) c = static_cast<wchar_t>(towlower(c));
    // Holds a pointer into lowerSerial, which must stay alive and unchanged while the cases run.
    // The real serial follows one that does not match, so the whole list has to be searched.
    const wchar_t* denied[] = {L"0123", lowerSerial.c_str(), nullptr};
    const wchar_t* notDenied[] = {L"0123", nullptr};

    struct Case {
        const std::wstring* file;
        const wchar_t* const* names;
        const BYTE* const* roots;
        DWORD count;
        const wchar_t* const* serials;
        bool expected;
        const char* why;
    };
    // The rows change one list at a time, so a refusal points to that list. A null list, or a root
    // count of 0, lifts its restriction and does not refuse everything.
    const Case cases[] = {
        {&trusted, builtIn.names, foreignRoots, 1, nullptr, false, "the chain is sound, but its root is not pinned"},
        {&trusted, builtIn.names, bothRoots, 2, nullptr, true, "one of the pinned roots matches"},
        {&trusted, builtIn.names, nullptr, 0, nullptr, true, "no pinned roots accept every trusted root"},
        {&trusted, someoneElse, builtIn.roots, 1, nullptr, false, "name not allowed"},
        {&trusted, nullptr, builtIn.roots, 1, nullptr, true, "no name list allows every name"},
        {&otherName, otherNames, builtIn.roots, 1, nullptr, true, "names compare without case"},
        {&trusted, builtIn.names, builtIn.roots, 1, denied, false, "serial denied, compared without case"},
        {&trusted, builtIn.names, builtIn.roots, 1, notDenied, true, "serial not in the deny list"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModuleTrust::VerifyAuthenticodeSigner(c.file->c_str(), c.names, c.roots, c.count, c.serials),
                  c.expected)
            << c.why;
    // With no lists to fail against, a refusal here can only come from the path.
    EXPECT_FALSE(ModuleTrust::VerifyAuthenticodeSigner(L"", nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(ModuleTrust::VerifyAuthenticodeSigner(nullptr, nullptr, nullptr, 0, nullptr));
}

// The signer's validity and the time its time stamp carries.
struct SignatureTimes {
    // Set once the file yields an embedded signature. While it is false, the other fields keep
    // their defaults.
    bool opened = false;
    // The lookup of the time stamp worked. It is also true for a signature without one, which
    // hasTime then tells.
    bool read = false;
    bool hasTime = false;
    // Has a meaning only when hasTime is true.
    FILETIME time{};
    // This and notAfter stay zero when the signer's certificate is not found in the signature's
    // store.
    FILETIME notBefore{};
    FILETIME notAfter{};
};

SignatureTimes ReadSignatureTimes(const std::wstring& path)
{
    SignatureTimes times;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    DWORD encoding = 0, content = 0, format = 0;
    // Accepts only a PKCS #7 signature embedded in a binary file. On failure there is no message
    // or store to close, so the function can return at once.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message, nullptr))
        return times;
    times.opened = true;
    times.read = ModuleTrust::GetCounterSignatureTime(message, 0, times.time, times.hasTime);
    DWORD size = 0;
    // The first call, with no buffer, only reports the size needed. The second one fills a buffer
    // of that size.
    CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size);
    std::vector<BYTE> buffer(size);
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
        // The issuer and serial number point into buffer, so it has to live until the certificate
        // has been looked up.
        const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
        // Issuer and serial number together identify a certificate, and the lookup in the store
        // uses just these two fields.
        CERT_INFO id{};
        id.Issuer = signer->Issuer;
        id.SerialNumber = signer->SerialNumber;
        if (PCCERT_CONTEXT cert = CertGetSubjectCertificateFromStore(store, encoding, &id)) {
            times.notBefore = cert->pCertInfo->NotBefore;
            times.notAfter = cert->pCertInfo->NotAfter;
            // The two dates have been copied by now. The certificate context is a reference of its
            // own and is freed before the store is closed.
            CertFreeCertificateContext(cert);
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return times;
}

TEST(SignerCheck, TimeStampGivesTheSigningTimeInsideTheSignersValidity)
{
    const SignatureTimes stamped = ReadSignatureTimes(Fixture(L"expired-ts.dll"));
    ASSERT_TRUE(stamped.opened);
    ASSERT_TRUE(stamped.read);
    ASSERT_TRUE(stamped.hasTime);
    // CompareFileTime returns -1, 0 or 1, so this and the next line accept a time equal to either
    // end of the validity.
    EXPECT_GE(CompareFileTime(&stamped.time, &stamped.notBefore), 0);
    EXPECT_LE(CompareFileTime(&stamped.time, &stamped.notAfter), 0);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Checks the fixture and not the code: with a signer still valid today, the file would pass
    // without its time stamp and the test would prove nothing.
    EXPECT_LT(CompareFileTime(&stamped.notAfter, &now), 0) << "the fixture's signer must have expired";

    const SignatureTimes plain = ReadSignatureTimes(Fixture(L"expired.dll"));
    ASSERT_TRUE(plain.opened);
    // A signature without a time stamp is not an error: the read succeeds and reports that there
    // is no time.
    EXPECT_TRUE(plain.read);
    EXPECT_FALSE(plain.hasTime);
}

TEST(SignerCheck, ListSignatureNeedsThePinnedListSigner)
{
    // The test configuration pins the build's code signer as the list signer; a signed PE file
    // carries the same embedded signature form, so the rules can be shown on one.
    EXPECT_TRUE(ModuleTrust::VerifyListSignature(Fixture(L"trusted.dll").c_str()));
    // Soundly signed under the pinned root, yet refused, because a list must come from the one
    // pinned signer and a trusted chain is not enough.
    EXPECT_FALSE(ModuleTrust::VerifyListSignature(Fixture(L"other-name.dll").c_str()));
    EXPECT_FALSE(ModuleTrust::VerifyListSignature(Fixture(L"tampered.dll").c_str()));
    EXPECT_FALSE(ModuleTrust::VerifyListSignature(Fixture(L"unsigned.dll").c_str()));
    EXPECT_FALSE(ModuleTrust::VerifyListSignature(L""));
    EXPECT_FALSE(ModuleTrust::VerifyListSignature(nullptr));

    TempFolder folder;
    const std::wstring list = folder.File(L"trusted.js");
    // The text has the comment lines of a script signature but no complete signature in them, so
    // looking like a signed list is not enough.
    WriteText(list, "[VER]\r\n9\r\n// SIG // Begin signature block\r\n// SIG // MIIa\r\n");
    EXPECT_FALSE(ModuleTrust::VerifyListSignature(list.c_str()));
}

TEST(SignerCheck, ThumbprintsAreFortyHexDigits)
{
    BYTE bytes[20] = {};
    // Two digits make one byte, in either letter case. The pair "99" is the tenth and lands in
    // bytes[9], and the final "DD" lands in bytes[19].
    EXPECT_TRUE(ModuleTrust::ParseThumbprint(L"00112233445566778899aabbccddeeffAABBCCDD", bytes));
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[9], 0x99);
    EXPECT_EQ(bytes[19], 0xDD);
    // One digit short at 39, then one too many at 41, then 40 characters ending in G, which is not
    // a hex digit. Length and content are both checked.
    EXPECT_FALSE(ModuleTrust::ParseThumbprint(L"00112233445566778899aabbccddeeffAABBCCD", bytes));
    EXPECT_FALSE(ModuleTrust::ParseThumbprint(L"00112233445566778899aabbccddeeffAABBCCDDE", bytes));
    EXPECT_FALSE(ModuleTrust::ParseThumbprint(L"00112233445566778899aabbccddeeffAABBCCDG", bytes));
}

}  // namespace
