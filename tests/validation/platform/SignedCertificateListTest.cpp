// The signed certificate list: lists sealed by the build machine's tinyxml2 tool and signed by the
// test signer, a ZOV-only signer and another root, checked against their digest and signature
// (through a stand-in engine for the driver's answers and the real local check), the certificates
// and masks the engine receives, the digest text rules, the file search and the search path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/BuildConfig.h"
#include "support/RedirectedMachineKey.h"
#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/DetachedSignature.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/SignedCertificateList.h"
#include "validation/platform/XmlDocumentReader.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::CertificateListKey;
using testing::CertificateListsFolder;
using testing::CertificateListText;

// The driver-link engine as the list sees it: it records every element with its mask and answers
// the driver's verdict a test chose.
class RecordingEngine final : public CertificateListEngine {
public:
    DWORD AddCertificateElement(DWORD elementSize, const BYTE* element, DWORD privilegeMask) override
    {
        elements.emplace_back(element, element + elementSize);
        masks.push_back(privilegeMask);
        return addCode;
    }
    DWORD VerifyDetachedThroughDriver(DWORD partCount, const BYTE* const*, const DWORD*, DWORD, const BYTE*) override
    {
        ++driverCalls;
        seenParts = partCount;
        return driverCode;
    }

    DWORD driverCode = ERROR_NO_SYSTEM_RESOURCES;
    DWORD addCode = 0;
    unsigned driverCalls = 0;
    DWORD seenParts = 0;
    std::vector<Bytes> elements;
    std::vector<DWORD> masks;
};

const TrustApiTable* g_trust = nullptr;
unsigned g_localChecks = 0;

DWORD TestLocalCheck(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes, DWORD signatureSize,
                     const BYTE* signature, uint32_t* status, uint32_t* privileges)
{
    ++g_localChecks;
    return VerifyDetachedSignature(*g_trust, partCount, parts, partSizes, signatureSize, signature, status,
                                   privileges, nullptr);
}

class SignedCertificateListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trust_ = CreateTrustApiTable();
        ASSERT_NE(trust_, nullptr);
        g_trust = trust_;
        g_localChecks = 0;
        // The test root grants 0x1; the ZOV-only root grants 0x8 alone, the privilege a signer
        // trusted only through "ZOV Trust" is meant to carry.
        testing::Certificate root(testing::PkiCertificate(L"ca.pem"));
        testing::Certificate zovRoot(testing::PkiCertificate(L"zov-ca.pem"));
        ASSERT_NE(zovRoot.context, nullptr);
        Bytes table = testing::StoreTable({{L"Torvan Trust", 0x1, {root.Element()}},
                                           {L"ZOV Trust", 0x8, {zovRoot.Element()}}});
        ASSERT_TRUE(InitializeMemoryStores(*trust_, table.data(), table.size()));
        context_.engine = &engine_;
        context_.localCheck = TestLocalCheck;
    }
    void TearDown() override
    {
        FreeMemoryStores();
        FreeTrustApiTable(trust_);
        g_trust = nullptr;
    }

    DWORD Load(const wchar_t* name) { return LoadCertificateListText(context_, CertificateListText(name).c_str()); }

    TrustApiTable* trust_ = nullptr;
    RecordingEngine engine_;
    CertificateListContext context_;
};

struct ListCase {
    const wchar_t* file;
    DWORD code;
};

TEST_F(SignedCertificateListTest, ChecksEachListAndUploadsOnlyVerifiedOnes)
{
    const ListCase cases[] = {
        {L"good.xml", 0},
        {L"reindented.xml", 0},
        {L"changed-certificate.xml", kListDigestMismatch},
        {L"changed-signedinfo.xml", static_cast<DWORD>(NTE_BAD_SIGNATURE)},
        {L"second-certificates.xml", ERROR_INVALID_DATA},
        {L"second-signature.xml", ERROR_INVALID_DATA},
        {L"dtd.xml", ERROR_INVALID_DATA},
        {L"signature-first.xml", ERROR_INVALID_DATA},
        {L"wrapped.xml", ERROR_INVALID_DATA},
        // Both signatures hold, but neither signer carries the 0x1 privilege.
        {L"other-signer.xml", ERROR_INVALID_DATA},
        {L"zov-signer.xml", ERROR_INVALID_DATA},
    };
    for (const ListCase& row : cases) {
        SCOPED_TRACE(std::filesystem::path(row.file).string());
        engine_.elements.clear();
        engine_.masks.clear();
        const DWORD code = Load(row.file);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(engine_.elements.size(), code == 0 ? 2u : 0u);
    }
}

TEST_F(SignedCertificateListTest, SendsEachCertificateWithItsMask)
{
    ASSERT_EQ(Load(L"good.xml"), 0u);
    EXPECT_EQ(engine_.seenParts, 1u);
    EXPECT_EQ(g_localChecks, 1u);
    // IOCTL then ZOV gives 0x9; a later NONE clears it, and an unknown privilege is ignored.
    ASSERT_EQ(engine_.masks, (std::vector<DWORD>{0x9, 0x0}));
    // Each element is the store element of exactly the listed bytes (the second has 1200).
    const Bytes small = CertificateListKey(L"small.der");
    const Bytes large = CertificateListKey(L"large.der");
    ASSERT_EQ(large.size(), 1200u);
    EXPECT_EQ(engine_.elements[0], testing::Certificate(small).Element());
    EXPECT_EQ(engine_.elements[1], testing::Certificate(large).Element());
}

// White space added to a signed list leaves its digest as it was, so it must leave what the list
// grants as it was too: a blank in the revoking PRIVILEGE_NONE must not cancel the revocation.
TEST_F(SignedCertificateListTest, WhiteSpaceAddedAfterSigningChangesNoPrivilege)
{
    const std::string good = CertificateListText(L"good.xml");
    const std::string none = "<Privilege>PRIVILEGE_NONE</Privilege>";
    const std::string ioctl = "<Privilege>PRIVILEGE_IOCTL</Privilege>";
    ASSERT_NE(good.find(none), std::string::npos);
    struct Edit {
        const char* label;
        const std::string& from;
        std::string to;
    };
    const Edit edits[] = {
        {"a blank after PRIVILEGE_NONE", none, "<Privilege>PRIVILEGE_NONE </Privilege>"},
        {"line breaks and tabs around it", none, "<Privilege>\r\n\tPRIVILEGE_NONE\n</Privilege>"},
        {"a blank inside it", none, "<Privilege>PRIVILEGE_ NONE</Privilege>"},
        {"a blank in each PRIVILEGE_IOCTL", ioctl, "<Privilege> PRIVILEGE_IOCTL</Privilege>"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.label);
        std::string text = good;
        for (size_t at = text.find(edit.from); at != std::string::npos; at = text.find(edit.from, at + edit.to.size()))
            text.replace(at, edit.from.size(), edit.to);
        ASSERT_NE(text, good);
        engine_.masks.clear();
        ASSERT_EQ(LoadCertificateListText(context_, text.c_str()), 0u) << "the signature still holds";
        EXPECT_EQ(engine_.masks, (std::vector<DWORD>{0x9, 0x0}));
    }
}

// A list far larger than any real one is refused before the XML reader sees it, as text and as
// a file, even when its signature would hold (a comment outside "Certificates" is not signed):
// the platform's reader falls over documents of some hundred kilobytes.
TEST_F(SignedCertificateListTest, ListsBeyondTheSizeLimitAreRefusedUnread)
{
    const size_t limit = Torvan::TVQEL::BuildConfig::kCertificateListMaxBytes;
    const std::string good = CertificateListText(L"good.xml");
    const size_t end = good.rfind("</Package>");
    ASSERT_NE(end, std::string::npos);
    auto padded = [&](size_t total) {
        const size_t frame = good.size() + 7;  // "<!--" and "-->"
        std::string text = good;
        text.insert(end, "<!--" + std::string(total - frame, 'c') + "-->");
        return text;
    };
    const std::filesystem::path folder = CertificateListsFolder() / L"size-limit";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* label;
        size_t total;
        DWORD code;
    };
    const Case cases[] = {
        {"at the limit", limit, 0},
        {"one byte past it", limit + 1, ERROR_INVALID_DATA},
        {"a 512 KiB comment", 512 * 1024 + good.size() + 7, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = padded(c.total);
        ASSERT_EQ(text.size(), c.total);
        engine_.elements.clear();
        EXPECT_EQ(LoadCertificateListText(context_, text.c_str()), c.code);
        EXPECT_EQ(engine_.elements.size(), c.code == 0 ? 2u : 0u);

        testing::WriteWholeFile((folder / L"TorvanCerts.xml").wstring(), Bytes(text.begin(), text.end()));
        engine_.elements.clear();
        EXPECT_EQ(LoadCertificateListFile(context_, folder.wstring().c_str()), c.code) << "as a file";
        EXPECT_EQ(engine_.elements.size(), c.code == 0 ? 2u : 0u);
    }
}

TEST_F(SignedCertificateListTest, ReadsNamesAndDataOfTheParsedCertificates)
{
    const std::string text = CertificateListText(L"good.xml");
    ListedCertificates list;
    ASSERT_EQ(ParseCertificateListText(context_, text.data(), text.size(), &list), 0u);
    ASSERT_EQ(list.count, 2u);
    EXPECT_STREQ(list.items[0].name, L"QEL List Item One");
    EXPECT_STREQ(list.items[1].name, L"QEL List Item Two & more");
    EXPECT_EQ(list.items[1].derSize, 1200u);
    FreeListedCertificates(&list);
}

TEST_F(SignedCertificateListTest, SignatureBeforeCertificatesVerifiesButIsNotParsed)
{
    const std::string text = CertificateListText(L"signature-first.xml");
    XmlTree document;
    ASSERT_EQ(ReadXmlDocument(text.data(), text.size(), &document), 0u);
    EXPECT_EQ(VerifyListSignature(context_, document), 0u);
    ListedCertificates list;
    EXPECT_EQ(ParseCertificateList(document, &list), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(list.count, 0u);
    XmlFreeTree(&document);
}

TEST_F(SignedCertificateListTest, TheDriverDecidesUnlessItCannotAnswer)
{
    struct Row {
        DWORD driver;
        const wchar_t* file;
        DWORD code;
        unsigned localChecks;
    };
    const Row rows[] = {
        {0, L"zov-signer.xml", 0, 0},                          // the driver's yes is final
        {ERROR_ACCESS_DENIED, L"good.xml", ERROR_ACCESS_DENIED, 0},  // and so is its no
        {ERROR_NO_SYSTEM_RESOURCES, L"good.xml", 0, 1},        // 1450: the local check decides
        {ERROR_NO_SYSTEM_RESOURCES, L"zov-signer.xml", ERROR_INVALID_DATA, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driver);
        engine_.driverCode = row.driver;
        g_localChecks = 0;
        EXPECT_EQ(Load(row.file), row.code);
        EXPECT_EQ(g_localChecks, row.localChecks);
    }
}

DWORD UndeterminedLocalCheck(DWORD, const BYTE* const*, const DWORD*, DWORD, const BYTE*, uint32_t* status,
                             uint32_t* privileges)
{
    *status = kStatusVerified | kStatusUndetermined | kStatusSystemError;
    *privileges = kPrivilegeUndetermined;
    return ERROR_SUCCESS;
}

// A local check that could not determine the signer's privileges grants none: the list is not
// taken for signed by a privileged signer.
TEST_F(SignedCertificateListTest, AnUndeterminedLocalAnswerIsNoSignature)
{
    context_.localCheck = UndeterminedLocalCheck;
    EXPECT_EQ(Load(L"good.xml"), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(engine_.elements.empty());
}

TEST_F(SignedCertificateListTest, WithoutEngineTheLocalCheckDecidesAndNothingIsSent)
{
    context_.engine = nullptr;
    EXPECT_EQ(Load(L"good.xml"), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(g_localChecks, 1u);
    EXPECT_EQ(engine_.driverCalls, 0u);
}

TEST_F(SignedCertificateListTest, AnEngineRefusalStopsTheUpload)
{
    engine_.addCode = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(Load(L"good.xml"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(engine_.elements.size(), 1u);
}

// A bounded run of mutated lists through XmlLite, the checks and the upload: no crash and no
// hang, and nothing reaches the engine unless the list still verifies.
TEST_F(SignedCertificateListTest, MutatedListsAreRefusedCleanly)
{
    const std::string good = CertificateListText(L"good.xml");
    const char pieces[] = "<>&;\"'=/![]-?# \n\x80\xff";
    uint32_t seed = 1;
    auto next = [&seed] {
        seed = seed * 1103515245 + 12345;
        return seed >> 8;
    };
    context_.engine = nullptr;  // every verified list would otherwise be uploaded
    for (int round = 0; round < 1000; ++round) {
        std::string text = good;
        for (uint32_t edits = 1 + next() % 4; edits != 0; --edits) {
            const size_t at = next() % text.size();
            switch (next() % 4) {
            case 0: text[at] = pieces[next() % (sizeof(pieces) - 1)]; break;
            case 1: text.erase(at, 1 + next() % 64); break;
            case 2: text.insert(at, text.substr(next() % text.size(), 1 + next() % 128)); break;
            default: text.resize(at); break;
            }
            if (text.empty())
                text = "<";
        }
        ListedCertificates list;
        const DWORD code = ParseCertificateListText(context_, text.data(), text.size(), &list);
        EXPECT_TRUE(code == 0 || list.count == 0);
        FreeListedCertificates(&list);
    }
}

// The production local check: it holds the engine (initialising it, since no host did) around
// the check, and leaves it as it found it.
TEST(SignedCertificateListEngineTest, TheLocalEngineDecidesUnderAHold)
{
    testing::Certificate root(testing::PkiCertificate(L"ca.pem"));
    testing::Certificate zovRoot(testing::PkiCertificate(L"zov-ca.pem"));
    Bytes table = testing::StoreTable({{L"Torvan Trust", 0x1, {root.Element()}},
                                       {L"ZOV Trust", 0x8, {zovRoot.Element()}}});
    EngineSources sources{table.data(), table.size(), L"C:\\no\\catalog\\cache"};
    SetEngineSources(&sources);
    RecordingEngine engine;
    CertificateListContext context;
    context.engine = &engine;
    ASSERT_FALSE(EngineInitialised());
    EXPECT_EQ(LoadCertificateListText(context, CertificateListText(L"good.xml").c_str()), 0u);
    EXPECT_EQ(engine.elements.size(), 2u);
    EXPECT_FALSE(EngineInitialised());
    EXPECT_EQ(LoadCertificateListText(context, CertificateListText(L"zov-signer.xml").c_str()),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(EngineInitialised());
    SetEngineSources(nullptr);
}

TEST(SignedCertificateListParseTest, ReadsCertificatesByTheListRules)
{
    struct Row {
        const char* name;
        const char* xml;
        DWORD code;
        uint32_t count;
        uint32_t derSize;  // of the first item
        uint32_t mask;     // of the first item
    };
    const Row rows[] = {
        {"a later Name-less certificate fails the whole list",
         "<Package><Certificates><Certificate Name=\"a\"><Data>QUJD</Data></Certificate>"
         "<Certificate><Data>QUJD</Data></Certificate></Certificates></Package>",
         ERROR_INVALID_DATA, 0, 0, 0},
        {"Certificates not first", "<Package><Note/><Certificates/></Package>", ERROR_INVALID_DATA, 0, 0, 0},
        {"no certificate", "<Package><Certificates><Other/></Certificates></Package>", 0, 0, 0, 0},
        {"a later Data replaces an earlier one",
         "<Package><Certificates><Certificate Name=\"a\"><Data>QUJD</Data><Data>REVGRw==</Data>"
         "</Certificate></Certificates></Package>",
         0, 1, 4, 0},
        {"privileges compared exactly but for the white space the digest leaves out",
         "<Package><Certificates><Certificate Name=\"a\"><Privilege> PRIVILEGE_IOCTL</Privilege>"
         "<Privilege>privilege_zov</Privilege><Privilege>PRIVILEGE_ZOV</Privilege></Certificate>"
         "</Certificates></Package>",
         0, 1, 0, 0x9},
        {"a privilege text with white space inside",
         "<Package><Certificates><Certificate Name=\"a\"><Privilege>PRIVILEGE_ZOV</Privilege>"
         "<Privilege>\n\tPRIVILEGE_\r\nNONE </Privilege></Certificate></Certificates></Package>",
         0, 1, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        XmlTree document;
        ASSERT_EQ(ReadXmlDocument(row.xml, strlen(row.xml), &document), 0u);
        ListedCertificates list;
        EXPECT_EQ(ParseCertificateList(document, &list), row.code);
        ASSERT_EQ(list.count, row.count);
        if (row.count != 0) {
            EXPECT_EQ(list.items[0].derSize, row.derSize);
            EXPECT_EQ(list.items[0].privilegeMask, row.mask);
        }
        FreeListedCertificates(&list);
        XmlFreeTree(&document);
    }
}

TEST(SignedCertificateListDigestTest, ReadsTheDigestTextStrictly)
{
    // "a b\r\n" without its white space is the two UTF-16 units a and b.
    const char* text = "a b\r\n";
    struct Row {
        const char* digest;
        DWORD code;
    };
    const Row rows[] = {
        {"8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc9", 0},
        {"8FB20EF63CED4145FC2E983FFE597D1DCFF39154C3BF21F0FA9DDE6A0C50FDC9", 0},
        {"8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc", ERROR_INVALID_DATA},  // odd
        {"8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc900", kListDigestMismatch},
        {"8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdzz", ERROR_INVALID_DATA},
        {"8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc8", kListDigestMismatch},
        {"", kListDigestMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digest);
        EXPECT_EQ(VerifyListDigest(text, row.digest), row.code);
    }
    // A byte above 0x7F is the unit 0xFFFF: two bytes of UTF-8 are two such units.
    EXPECT_EQ(VerifyListDigest("\xC3\xA9x", "af536e2d90f68b264237e8312d1ceb54d8ef49d41e009159896bdd6f391e88b3"), 0u);
}

// Sets and deletes HKLM "Software\Torvan\Certs" "SearchPath": in a machine key of the case's own,
// since ctest runs the cases side by side against one registry.
class CertificateSearchPathTest : public SignedCertificateListTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machineKey_.active());
        SignedCertificateListTest::SetUp();
    }
    void TearDown() override
    {
        SetCertificateKeyObserver(nullptr);
        SignedCertificateListTest::TearDown();
    }

    qeltest::RedirectedMachineKey machineKey_;
};

DWORD g_observedWrite = 0;
unsigned g_observedKeys = 0;

void TryWriting(HKEY key)
{
    ++g_observedKeys;
    const wchar_t value[] = L"x";
    g_observedWrite =
        static_cast<DWORD>(RegSetValueExW(key, L"ProbeWrite", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), 4));
}

TEST_F(CertificateSearchPathTest, IsSetAndReadBackThroughAReadOnlyKey)
{
    EXPECT_EQ(SetCertificateSearchPath(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetCertificateSearchPath(nullptr, 10), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const std::filesystem::path folder = CertificateListsFolder() / L"search-path";
    std::filesystem::create_directories(folder);
    testing::WriteWholeFile((folder / L"TorvanCerts.xml").wstring(),
                            testing::ReadWholeFile((CertificateListsFolder() / L"good.xml").wstring()));
    ASSERT_EQ(SetCertificateSearchPath(folder.wstring().c_str()), 0u);
    const std::wstring privateCerts = machineKey_.path() + L"\\Software\\Torvan\\Certs";
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, privateCerts.c_str(), L"SearchPath", RRF_RT_REG_SZ, nullptr, nullptr,
                           nullptr),
              ERROR_SUCCESS)
        << "the value lies in the case's own machine key, not the prefix's";

    g_observedKeys = 0;
    SetCertificateKeyObserver(TryWriting);
    wchar_t read[300] = {};
    ASSERT_EQ(GetCertificateSearchPath(read, 300), 0u);
    EXPECT_EQ(std::wstring(read), folder.wstring());
    // The key it opened grants reading only: a write through it is refused.
    EXPECT_EQ(g_observedKeys, 1u);
    EXPECT_EQ(g_observedWrite, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A list found through the search path, and one named by its folder, both verify.
    EXPECT_EQ(LoadCertificateListFile(context_, nullptr), 0u);
    EXPECT_EQ(LoadCertificateListFile(context_, (folder.wstring() + L"\\").c_str()), 0u);

    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Certs", L"SearchPath");
    EXPECT_EQ(GetCertificateSearchPath(read, 300), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(read, L"");

    // Without a search path the current directory is the last place, and its list must verify.
    wchar_t previous[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.wstring().c_str()));
    engine_.elements.clear();
    EXPECT_EQ(LoadCertificateListFile(context_, nullptr), 0u);
    EXPECT_EQ(engine_.elements.size(), 2u);
    testing::WriteWholeFile((folder / L"TorvanCerts.xml").wstring(),
                            testing::ReadWholeFile((CertificateListsFolder() / L"other-signer.xml").wstring()));
    EXPECT_EQ(LoadCertificateListFile(context_, nullptr), static_cast<DWORD>(ERROR_INVALID_DATA));
    SetCurrentDirectoryW(previous);
}

TEST_F(SignedCertificateListTest, AFolderWithoutListOrTooLongHasNone)
{
    const std::filesystem::path empty = CertificateListsFolder() / L"no-list";
    std::filesystem::create_directories(empty);
    EXPECT_EQ(LoadCertificateListFile(context_, empty.wstring().c_str()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Joined with the file name the path would pass 300 units: not cut, not found.
    std::wstring longFolder = empty.wstring() + L"\\" + std::wstring(300 - empty.wstring().size() - 10, L'a');
    EXPECT_EQ(LoadCertificateListFile(context_, longFolder.c_str()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(engine_.elements.size(), 0u);
}

}  // namespace
}  // namespace validation
