// The PKCS #7 readers on the build's signed fixtures and on small hand-made blobs for the
// indefinite-length, refusal and attribute cases.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/DerReader.h"
#include "validation/core/SignedDataReader.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Der;
using testing::DerIndefinite;

// Checks the PKCS #7 readers from the outside in: certificate table, signed-data blob, then
// certificates, signer attributes, nested signature and Authenticode digest. Signed fixture files
// give realistic input, while SignedDataBlob turns a BlobShape into a small blob that departs from
// the default in chosen places. A ParsedSignedData is filled by ParseSignedData first, and the
// other getters work from it until FreeParsedSignedData. The OID constants are complete elements
// with tag and length, so they can be joined straight into a larger structure.
const Bytes kOidSignedData = Der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02});
const Bytes kOidIndirect = Der(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04});
const Bytes kOidSha256 = Der(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01});
const Bytes kOidCounterSignature = Der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06});
const Bytes kNull{0x05, 0x00};

// The defaults describe a blob that the readers accept, so a test changes just the fields its case
// is about. digestOid affects only the digest inside the content; the signer and the outer
// algorithm set keep kOidSha256. brokenWrapper has an effect only together with wrapContent.
struct BlobShape {
    uint8_t version = 1;
    Bytes contentType = kOidSignedData;
    Bytes digestOid = kOidSha256;
    size_t digestSize = 32;
    bool indefiniteCertificates = false;
    bool crlsInContext1 = false;
    bool wrapContent = false;        // version 3's OCTET STRING around the content
    bool brokenWrapper = false;
    bool counterSignature = false;
};

Bytes Certificate(uint8_t fill)
{
    return Der(0x30, Der(0x30, Bytes(40, fill)));
}

// Builds the blob from the innermost element outwards, since each enclosing length depends on the
// finished bytes inside it. The order of the parts is the one PKCS #7 lays down: version, digest
// algorithms, content, certificates, optional CRLs, signers. Optional parts that are switched off
// are empty byte strings and leave no trace in the output.
Bytes SignedDataBlob(const BlobShape& shape)
{
    Bytes indirect = Der(0x30, Cat({Der(0x30, Cat({Der(0x06, {0x2b, 0x06, 0x01}), kNull})),
                                    Der(0x30, Cat({Der(0x30, Cat({shape.digestOid, kNull})),
                                                   Der(0x04, Bytes(shape.digestSize, 0x5A))}))}));
    Bytes content = indirect;
    // The good wrapper is a constructed OCTET STRING of indefinite length with one primitive
    // segment inside. The broken one has the same constructed tag but holds a SEQUENCE where an
    // OCTET STRING segment belongs.
    if (shape.wrapContent)
        content = shape.brokenWrapper ? Der(0x24, Der(0x30, indirect)) : DerIndefinite(0x24, Der(0x04, indirect));
    Bytes contentInfo = Der(0x30, Cat({kOidIndirect, Der(0xA0, content)}));
    Bytes certs = Cat({Certificate(0x11), Certificate(0x22)});
    Bytes certificateSet = shape.indefiniteCertificates ? DerIndefinite(0xA0, certs) : Der(0xA0, certs);
    Bytes unauthenticated;
    if (shape.counterSignature)
        unauthenticated = Der(0xA1, Der(0x30, Cat({kOidCounterSignature, Der(0x31, Der(0x30, {0x02, 0x01, 0x01}))})));
    // The names, attributes and three signature bytes are fillers: these tests read the structure
    // and verify no signature.
    Bytes signer = Der(0x30, Cat({Der(0x02, {0x01}), Der(0x30, {0x05, 0x00}), Der(0x30, Cat({kOidSha256, kNull})),
                                  Der(0xA0, Der(0x30, {0x06, 0x00})), Der(0x30, {0x05, 0x00}), Der(0x04, {1, 2, 3}),
                                  unauthenticated}));
    Bytes body = Cat({Der(0x02, {shape.version}), Der(0x31, Der(0x30, Cat({kOidSha256, kNull}))), contentInfo,
                      certificateSet, shape.crlsInContext1 ? Der(0xA1, Der(0x30, {0x05, 0x00})) : Bytes{},
                      Der(0x31, signer)});
    return Der(0x30, Cat({shape.contentType, Der(0xA0, Der(0x30, body))}));
}

struct Fixture {
    const wchar_t* name;
    uint32_t algorithmFlags;
    uint64_t digestSize;
};

constexpr Fixture kFixtures[] = {
    {L"sha256.dll", 0x20001, 32},
    {L"sha1.dll", 0x10001, 20},
    {L"nested.dll", 0x20001, 32},
    {L"timestamped.dll", 0x20001, 32},
};

// Covers the reported algorithm flags and digest length on real files; the digest bytes themselves
// are compared in AuthenticodeDigestRules.
TEST(SignedDataReader, FixtureDigestIsThePeDigestOfItsAlgorithm)
{
    for (const Fixture& fixture : kFixtures) {
        Bytes image = testing::ReadWholeFile(testing::FixturePath(fixture.name));
        ASSERT_FALSE(image.empty());
        Bytes table = testing::CertificateTable(image);
        uint8_t digest[64];
        uint64_t length = 0;
        uint32_t flags = 0;
        ASSERT_TRUE(GetAuthenticodeDigest(table.data(), table.size(), digest, sizeof digest, &length, &flags));
        EXPECT_EQ(flags, fixture.algorithmFlags);
        EXPECT_EQ(length, fixture.digestSize);
        // A buffer one byte short, such as 31 for a 32-byte digest, must be refused rather than
        // filled in part. The separate output variable keeps length intact.
        uint64_t cramped = 0;
        EXPECT_FALSE(GetAuthenticodeDigest(table.data(), table.size(), digest, length - 1, &cramped, &flags));
    }
}

TEST(SignedDataReader, FixtureCertificatesAndNestedSignature)
{
    Bytes image = testing::ReadWholeFile(testing::FixturePath(L"nested.dll"));
    Bytes table = testing::CertificateTable(image);
    const uint8_t* blob = nullptr;
    uint64_t blobLength = 0;
    ASSERT_TRUE(WalkWinCertificates(table.data(), table.size(), &blob, &blobLength));
    ParsedSignedData parsed;
    ASSERT_EQ(ParseSignedData(blob, blobLength, false, &parsed), kDerOk);
    EXPECT_EQ(parsed.version, 1);
    CertificateList list;
    ASSERT_EQ(GetCertificateList(&parsed, false, &list), kDerOk);
    ASSERT_EQ(list.count, 1u);
    Bytes signer = testing::BuildSignerCertificate();
    EXPECT_EQ(Bytes(list.first->der, list.first->der + list.first->size), signer);

    ParsedSignedData* nested = nullptr;
    ASSERT_EQ(GetNestedSignedData(&parsed, &nested), kDerOk);
    ASSERT_NE(nested, nullptr);
    CertificateList nestedList;
    ASSERT_EQ(GetCertificateList(nested, true, &nestedList), kDerOk);
    ASSERT_EQ(nestedList.count, 1u);
    EXPECT_EQ(Bytes(nestedList.first->der, nestedList.first->der + nestedList.first->size), signer);
    FreeCertificateList(&nestedList);
    // A second request must hand back the same object, not a new parse. The nested data belongs to
    // parsed, so the test releases only the outer one.
    ParsedSignedData* again = nullptr;
    EXPECT_EQ(GetNestedSignedData(&parsed, &again), kDerOk);
    EXPECT_EQ(again, nested);
    FreeParsedSignedData(&parsed);

    // A file signed once has no nested signature; padding zeros behind the set pass the strict parse.
    Bytes single = testing::CertificateTable(testing::ReadWholeFile(testing::FixturePath(L"sha256.dll")));
    ASSERT_TRUE(WalkWinCertificates(single.data(), single.size(), &blob, &blobLength));
    ASSERT_EQ(ParseSignedData(blob, blobLength, true, &parsed), kDerOk);
    // A missing nested signature is a success with a null result, not an error. nested still holds
    // the pointer from nested.dll here, so the null check also shows that the call overwrites it.
    EXPECT_EQ(GetNestedSignedData(&parsed, &nested), kDerOk);
    EXPECT_EQ(nested, nullptr);
    FreeParsedSignedData(&parsed);
}

TEST(SignedDataReader, TimeStampAndCounterSignatureAttributesAreRecorded)
{
    Bytes table = testing::CertificateTable(testing::ReadWholeFile(testing::FixturePath(L"timestamped.dll")));
    const uint8_t* blob = nullptr;
    uint64_t blobLength = 0;
    ASSERT_TRUE(WalkWinCertificates(table.data(), table.size(), &blob, &blobLength));
    ParsedSignedData parsed;
    ASSERT_EQ(ParseSignedData(blob, blobLength, false, &parsed), kDerOk);
    ParsedSignerInfo* signer = nullptr;
    ASSERT_EQ(GetFirstSignerInfo(&parsed, &signer), kDerOk);
    SignerAttributes attributes;
    ASSERT_EQ(ParseSignerAttributes(signer->unauthenticatedAttributes.data, signer->unauthenticatedAttributes.length,
                                    &attributes),
              kDerOk);
    // The length check tells a real token from an empty or stub value, and comes before the first
    // byte is read. An attribute that is absent has length 0.
    EXPECT_GT(attributes.timeStamp.length, 100u);
    EXPECT_EQ(attributes.timeStamp.data[0], 0x30) << "the token's ContentInfo";
    EXPECT_EQ(attributes.nestedSignature.length, 0u);
    FreeParsedSignedData(&parsed);

    BlobShape shape;
    shape.counterSignature = true;
    Bytes hand = SignedDataBlob(shape);
    ASSERT_EQ(ParseSignedData(hand.data(), hand.size(), true, &parsed), kDerOk);
    ASSERT_EQ(GetFirstSignerInfo(&parsed, &signer), kDerOk);
    ASSERT_EQ(ParseSignerAttributes(signer->unauthenticatedAttributes.data, signer->unauthenticatedAttributes.length,
                                    &attributes),
              kDerOk);
    // The recorded value is the element inside the attribute's SET, with its own header: 30 03 and
    // the three bytes of the INTEGER. The attribute's OID and the SET header are not part of it.
    EXPECT_EQ(Bytes(attributes.counterSignature.data, attributes.counterSignature.data + 5),
              (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
    FreeParsedSignedData(&parsed);
}

TEST(SignedDataReader, IndefiniteCertificateSetExcludesItsEndOfContents)
{
    BlobShape shape;
    shape.indefiniteCertificates = true;
    Bytes blob = SignedDataBlob(shape);
    ParsedSignedData parsed;
    ASSERT_EQ(ParseSignedData(blob.data(), blob.size(), true, &parsed), kDerOk);
    // Two certificates of 44 bytes give 88. Counting the two end-of-contents zeros would give 90
    // and leave bytes behind the last certificate that are not one.
    EXPECT_EQ(parsed.certificates.length, 2 * Certificate(0).size());
    CertificateList list;
    ASSERT_EQ(GetCertificateList(&parsed, true, &list), kDerOk);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(Bytes(list.first->der, list.first->der + list.first->size), Certificate(0x11));
    EXPECT_EQ(Bytes(list.last->der, list.last->der + list.last->size), Certificate(0x22));
    FreeCertificateList(&list);
    FreeParsedSignedData(&parsed);
}

// A refusal has to carry the right code: a wrong content type is reported apart from damaged
// structure. The 8-byte OID is the signed-data OID without its last byte, so a comparison that
// ignored the length could take it for a match.
TEST(SignedDataReader, RefusedShapes)
{
    BlobShape crl;
    crl.crlsInContext1 = true;
    BlobShape notSigned;
    notSigned.contentType = Der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01});
    BlobShape shortOid;
    shortOid.contentType = Der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07});
    struct Case {
        const char* name;
        Bytes blob;
        uint32_t code;
    } cases[] = {
        {"CRLs in [1] form", SignedDataBlob(crl), kDerInvalidData},
        {"content type data", SignedDataBlob(notSigned), kDerNotSignedData},
        {"content type OID of 8 bytes", SignedDataBlob(shortOid), kDerNotSignedData},
    };
    for (const Case& c : cases) {
        ParsedSignedData parsed;
        EXPECT_EQ(ParseSignedData(c.blob.data(), c.blob.size(), false, &parsed), c.code) << c.name;
        // Freeing is also done after a failed parse, so ParseSignedData must leave the structure
        // in a state that can be released.
        FreeParsedSignedData(&parsed);
    }
    Bytes good = SignedDataBlob(BlobShape{});
    // The third argument of ParseSignedData decides about bytes behind the blob. With false they
    // are ignored; with true the final 0x01 causes a refusal, while zeros alone would pass as
    // padding.
    Bytes trailing = Cat({good, {0x00, 0x00, 0x01}});
    ParsedSignedData parsed;
    EXPECT_EQ(ParseSignedData(trailing.data(), trailing.size(), false, &parsed), kDerOk);
    EXPECT_EQ(ParseSignedData(trailing.data(), trailing.size(), true, &parsed), kDerInvalidData);
    // Tries each proper prefix, from zero bytes up to one byte short. Only failure is required,
    // not a particular code, because the cut falls in different elements.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_NE(ParseSignedData(good.data(), cut, false, &parsed), kDerOk) << "cut at " << cut;
}

// The version decides how the content is read: 1 takes it directly, 3 expects it inside an OCTET
// STRING, and 2 is refused. The digest length must also agree with its algorithm, so 31 bytes
// under the SHA-256 OID fail.
TEST(SignedDataReader, AuthenticodeDigestRules)
{
    BlobShape version2;
    version2.version = 2;
    BlobShape version3;
    version3.version = 3;
    version3.wrapContent = true;
    // Copied after version3 is complete, so it keeps version 3 and the wrapper and differs only in
    // the wrapper's inside.
    BlobShape broken = version3;
    broken.brokenWrapper = true;
    BlobShape wrongSize;
    wrongSize.digestSize = 31;
    BlobShape unknownOid;
    unknownOid.digestOid = Der(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09});
    struct Case {
        const char* name;
        BlobShape shape;
        bool accepted;
    } cases[] = {
        {"version 1", BlobShape{}, true},
        {"version 2", version2, false},
        {"version 3 with its OCTET STRING wrapper", version3, true},
        {"version 3 with a broken wrapper", broken, false},
        {"digest of the wrong size", wrongSize, false},
        {"unknown digest algorithm", unknownOid, false},
    };
    for (const Case& c : cases) {
        // GetAuthenticodeDigest takes a certificate table, not a bare blob, so the blob first gets
        // its WIN_CERTIFICATE wrapping.
        Bytes table = testing::WinCertificate(SignedDataBlob(c.shape));
        uint8_t digest[64];
        uint64_t length = 0;
        uint32_t flags = 0;
        EXPECT_EQ(GetAuthenticodeDigest(table.data(), table.size(), digest, sizeof digest, &length, &flags),
                  c.accepted)
            << c.name;
        if (c.accepted) {
            EXPECT_EQ(flags, 0x20001u) << c.name;
            // 0x5A is the fill SignedDataBlob writes, so a match shows the digest came from the
            // content and not from a neighbouring field.
            EXPECT_EQ(Bytes(digest, digest + length), Bytes(32, 0x5A)) << c.name;
        }
    }
}

}  // namespace
}  // namespace validation
