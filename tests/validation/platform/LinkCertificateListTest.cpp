// The signed certificate list through a utility object and the stand-in link: the driver judges
// the list's signer from its certificate, each certificate reaches the link with its mask, and a
// driver that cannot answer (1450) leaves the decision to the local check.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/validation/platform/LinkStandIn.h"
#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/SignedCertificateList.h"
#include "validation/platform/ZkrUtils.h"

namespace validation::testing {
namespace {

constexpr size_t kRecordData = 48;
constexpr size_t kEntryPrivilege = sizeof(ValidationResultsHeader) + offsetof(ValidationEntry, privilegeMask);

// The driver's record for the list's signer: its header's status and its one entry's mask.
Bytes SignerVerdict(uint32_t statusFlags, uint32_t privilegeMask)
{
    Bytes record = DriverRecord({DriverEntry{}});
    Store32(record, 16, statusFlags);
    Store32(record, kEntryPrivilege, privilegeMask);
    return record;
}

// The bytes a request record carries after its mask or encoding word and its length.
Bytes RecordData(const RecordedRequest& request)
{
    if (request.input.size() < kRecordData)
        return {};
    const uint32_t length = Load32(request.input, 44);
    if (request.input.size() < kRecordData + length)
        return {};
    return Bytes(request.input.begin() + kRecordData, request.input.begin() + kRecordData + length);
}

class LinkCertificateList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(link.Loaded());
        // The local check, when it decides, judges with the test root in "Torvan Trust" (0x1)
        // and the ZOV-only root in "ZOV Trust" (0x8).
        Certificate root(PkiCertificate(L"ca.pem"));
        Certificate zovRoot(PkiCertificate(L"zov-ca.pem"));
        ASSERT_NE(zovRoot.context, nullptr);
        table_ = StoreTable({{L"Torvan Trust", 0x1, {root.Element()}}, {L"ZOV Trust", 0x8, {zovRoot.Element()}}});
        sources_ = EngineSources{table_.data(), table_.size(), L"C:\\no\\catalog\\cache"};
        SetEngineSources(&sources_);
        DWORD code = 99;
        utils = CreateZkrUtils(&code);
        ASSERT_EQ(code, 0u);
        ASSERT_NE(utils, nullptr);
        first_ = link.RequestCount();
    }
    void TearDown() override
    {
        if (utils)
            utils->Release();
        SetEngineSources(nullptr);
    }

    DWORD Load(const wchar_t* name) { return utils->LoadCertificateListText(CertificateListText(name).c_str()); }
    // The requests the link received since the object was made.
    std::vector<RecordedRequest> Requests()
    {
        std::vector<RecordedRequest> requests;
        for (DWORD i = first_; i < link.RequestCount(); ++i)
            requests.push_back(link.Request(i));
        first_ = link.RequestCount();
        return requests;
    }

    StandInLink link;
    IZkrUtils* utils = nullptr;

private:
    Bytes table_;
    EngineSources sources_{};
    DWORD first_ = 0;
};

TEST_F(LinkCertificateList, TheDriverJudgesTheSignerAndEachCertificateReachesTheLinkWithItsMask)
{
    link.QueueReply(SignerVerdict(kStatusVerified, kListPrivilegeIoctl));
    link.Queue(0, 0);
    link.Queue(0, 0);
    ASSERT_EQ(Load(L"good.xml"), 0u);

    const std::vector<RecordedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The signer's own certificate, in both encodings, into a full record.
    EXPECT_EQ(requests[0].code, kLinkRequestCertificateQuery);
    EXPECT_EQ(requests[0].outputSize, 6272u);
    EXPECT_EQ(Load32(requests[0].input, 40), static_cast<uint32_t>(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING));
    Certificate signer(PkiCertificate(L"cs.pem"));
    EXPECT_EQ(RecordData(requests[0]),
              Bytes(signer.context->pbCertEncoded, signer.context->pbCertEncoded + signer.context->cbCertEncoded));
    // IOCTL then ZOV gives 0x9, a following NONE gives 0; the second holds exactly 1200 bytes.
    const Bytes large = CertificateListKey(L"large.der");
    ASSERT_EQ(large.size(), 1200u);
    const struct {
        uint32_t mask;
        Bytes element;
    } uploads[] = {{0x9, Certificate(CertificateListKey(L"small.der")).Element()}, {0x0, Certificate(large).Element()}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i + 1].code, kLinkRequestAddCertificate);
        EXPECT_EQ(Load32(requests[i + 1].input, 40), uploads[i].mask);
        EXPECT_EQ(RecordData(requests[i + 1]), uploads[i].element);
    }
}

TEST_F(LinkCertificateList, TheDriversVerdictIsFinalUnlessItCannotAnswer)
{
    struct Row {
        const char* label;
        DWORD linkCode;
        Bytes verdict;
        const wchar_t* file;
        DWORD code;
    };
    const Row rows[] = {
        {"a signer the driver trusts, whatever the local stores say", 0,
         SignerVerdict(kStatusVerified, kListPrivilegeIoctl), L"zov-signer.xml", 0},
        {"verified without the 0x1 privilege", 0, SignerVerdict(kStatusVerified, kListPrivilegeZov), L"good.xml",
         ERROR_INVALID_DATA},
        {"the privilege without verification", 0, SignerVerdict(kStatusNotTrusted, kListPrivilegeIoctl),
         L"good.xml", ERROR_INVALID_DATA},
        // Undetermined privileges are no privilege the list's signer holds.
        {"verified with undetermined privileges", 0,
         SignerVerdict(kStatusVerified | kStatusUndetermined, kPrivilegeUndetermined), L"good.xml",
         ERROR_INVALID_DATA},
        {"a reply that leaves the record empty", 0, {}, L"good.xml", ERROR_INVALID_DATA},
        {"the link's refusal", ERROR_ACCESS_DENIED, {}, L"good.xml", ERROR_ACCESS_DENIED},
        {"1450: the local check accepts the test signer", ERROR_NO_SYSTEM_RESOURCES, {}, L"good.xml", 0},
        {"1450: the local check refuses a ZOV-only signer", ERROR_NO_SYSTEM_RESOURCES, {}, L"zov-signer.xml",
         ERROR_INVALID_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        link.Queue(row.linkCode, static_cast<DWORD>(row.verdict.size()), row.verdict);
        if (row.code == 0) {
            link.Queue(0, 0);
            link.Queue(0, 0);
        }
        EXPECT_EQ(Load(row.file), row.code);
        const std::vector<RecordedRequest> requests = Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].code, kLinkRequestCertificateQuery);
        // Only a verified list reaches the link with its certificates.
        EXPECT_EQ(requests.size(), row.code == 0 ? 3u : 1u);
    }
}

TEST_F(LinkCertificateList, AListThatFailsItsDigestNeverReachesTheLink)
{
    EXPECT_EQ(Load(L"changed-certificate.xml"), kListDigestMismatch);
    EXPECT_TRUE(Requests().empty());
}

// The search path is left alone: the list tests of the library's own cases own that key.
TEST_F(LinkCertificateList, AListFileOfAGivenFolderGoesTheSameWay)
{
    const std::filesystem::path folder = CertificateListsFolder() / L"link-folder";
    std::filesystem::create_directories(folder);
    WriteWholeFile((folder / L"TorvanCerts.xml").wstring(),
                   ReadWholeFile((CertificateListsFolder() / L"good.xml").wstring()));
    link.QueueReply(SignerVerdict(kStatusVerified, kListPrivilegeIoctl));
    link.Queue(0, 0);
    link.Queue(0, 0);
    EXPECT_EQ(utils->LoadCertificateListFile(folder.wstring().c_str()), 0u);
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_EQ(utils->LoadCertificateListFile((folder / L"none").wstring().c_str()),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Requests().empty());
}

TEST(LinkCertificateListWithoutEngine, TheLocalCheckDecidesButNothingCanBeUploaded)
{
    IZkrUtils* utils = CreateZkrUtilsWithoutEngine();
    ASSERT_NE(utils, nullptr);
    EXPECT_EQ(utils->LoadCertificateListText(CertificateListText(L"good.xml").c_str()),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(utils->LoadCertificateListText(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    utils->Release();
}

}  // namespace
}  // namespace validation::testing
