/*
 * Picks a PKCS #7 signed-data blob apart into spans and reads the file digest an Authenticode
 * signature states. ParseSignedData finds the certificates and signer infos; the Get functions
 * then parse the signer, its attributes, the nested signature and the certificate list on first
 * request and keep the results in the parsed record. Spans point into the caller's buffer, which
 * must outlive the record, and FreeParsedSignedData releases the lists and nested records.
 * GetAuthenticodeDigest is a separate path that starts at the certificate table and shares the
 * EnterSignedData step. No signature is verified here.
 */
#include "validation/core/SignedDataReader.h"

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/DerReader.h"
#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

// DER identifier bytes. Bit 0x20 marks a constructed element, which tells 0x24 from the primitive
// 0x04.
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kConstructedOctetString = 0x24;
constexpr uint8_t kContext0 = 0xA0;
constexpr uint8_t kContext1 = 0xA1;

// Object identifiers as bare content bytes, without tag and length, since that is what Take hands
// back.
constexpr uint8_t kOidSignedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr uint8_t kOidIndirectData[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
constexpr uint8_t kOidNestedSignature[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};
constexpr uint8_t kOidTimeStamp[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};
constexpr uint8_t kOidCounterSignature[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06};

// Shorter identifiers leave zeros at the end of oid, so oidLength says how many bytes to compare.
struct DigestAlgorithm {
    uint8_t oidLength;
    uint8_t oid[9];
    uint32_t field;
    uint32_t digestSize;
};

// Several identifiers share one field and size; a new row must keep its identifier within the 9
// bytes of oid.
constexpr DigestAlgorithm kDigestAlgorithms[] = {
    {8, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, kDigestMd5, 16},
    {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04}, kDigestMd5, 16},
    {5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}, kDigestSha1, 20},
    {5, {0x2b, 0x0e, 0x03, 0x02, 0x1d}, kDigestSha1, 20},
    {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05}, kDigestSha1, 20},
    {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, kDigestSha256, 32},
    {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}, kDigestSha256, 32},
    {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, kDigestSha384, 48},
    {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c}, kDigestSha384, 48},
    {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, kDigestSha512, 64},
    {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d}, kDigestSha512, 64},
};

template <size_t N>
bool Equals(const DerSpan& value, const uint8_t (&oid)[N])
{
    return value.length == N && std::memcmp(value.data, oid, N) == 0;
}

// Steps through the elements of one enclosing value.
class Cursor {
public:
    Cursor() = default;
    explicit Cursor(DerSpan span) : at_(span.data), left_(span.length) {}

    bool Empty() const { return left_ == 0; }
    const uint8_t* At() const { return at_; }
    uint64_t Left() const { return left_; }

    // Looks without moving. False means nothing is left, which the callers take as an optional
    // element being absent.
    bool PeekTag(uint8_t* tag) const
    {
        if (left_ == 0)
            return false;
        *tag = at_[0];
        return true;
    }

    // Descends into the element here: its value, which for an indefinite length runs to the
    // end of the enclosing data. The cursor is left behind.
    bool Enter(uint8_t tag, Cursor* inside) const
    {
        const uint8_t* value = nullptr;
        uint64_t length = 0;
        uint32_t code = ReadDerElement(tag, at_, left_, &value, &length);
        if (code == kDerOk) {
            *inside = Cursor(DerSpan{value, length});
            return true;
        }
        // value - at_ is the header's size: with 100 bytes left and a 2-byte header the inside
        // spans 98 bytes, end-of-contents bytes included.
        if (IsIndefinite(code, value, length)) {
            *inside = Cursor(DerSpan{value, left_ - static_cast<uint64_t>(value - at_)});
            return true;
        }
        return false;
    }

    // Takes the element here and moves behind it; an indefinite value ends before its
    // end-of-contents bytes.
    bool Take(uint8_t tag, DerSpan* value)
    {
        DerHeader header;
        if (ReadDerHeader(at_, left_, &header) != kDerOk || header.tag != tag)
            return false;
        uint64_t total = header.totalLength;
        uint64_t length = header.valueLength;
        if (header.indefinite) {
            if (!FindEndOfContents(at_, left_, &total))
                return false;
            // The 2 are the end-of-contents bytes: a total of 50 with a 2-byte header leaves a
            // value of 46. The cursor still moves by all 50.
            length = total - header.headerLength - 2;
        }
        if (value)
            *value = DerSpan{header.value, length};
        at_ += total;
        left_ -= total;
        return true;
    }

    // Takes the element here, header included.
    bool TakeWhole(uint8_t tag, DerSpan* element)
    {
        const uint8_t* start = at_;
        uint64_t left = left_;
        if (!Take(tag, nullptr))
            return false;
        *element = DerSpan{start, left - left_};
        return true;
    }

private:
    const uint8_t* at_ = nullptr;
    uint64_t left_ = 0;
};

// The ContentInfo's signed data up to the SignedData's INTEGER version, shared by the full
// parse and the digest lookup.
uint32_t EnterSignedData(DerSpan blob, Cursor* signedData, uint8_t* version)
{
    Cursor contentInfo;
    DerSpan oid;
    if (!Cursor(blob).Enter(kSequence, &contentInfo) || !contentInfo.Take(kOid, &oid))
        return kDerInvalidData;
    if (!Equals(oid, kOidSignedData))
        return kDerNotSignedData;
    Cursor explicitContent;
    DerSpan versionValue;
    // The algorithm SET behind the version is stepped over too, so on kDerOk signedData stands at
    // the inner ContentInfo. An empty version is refused because its first byte is read next.
    if (!contentInfo.Enter(kContext0, &explicitContent) || !explicitContent.Enter(kSequence, signedData) ||
        !signedData->Take(kInteger, &versionValue) || versionValue.length == 0 ||
        !signedData->Take(kSet, nullptr))
        return kDerInvalidData;
    *version = versionValue.data[0];
    return kDerOk;
}

}  // namespace

uint32_t ParseSignedData(const uint8_t* data, uint64_t length, bool strict, ParsedSignedData* parsed)
{
    if (!data || !parsed)
        return kDerBadArguments;
    *parsed = ParsedSignedData{};
    parsed->blob = DerSpan{data, length};
    Cursor signedData;
    uint32_t code = EnterSignedData(parsed->blob, &signedData, &parsed->version);
    if (code != kDerOk) {
        Trace(TraceLevel::Warning, L"signed data: no SignedData content (%u)", code);
        return code;
    }
    // Runs from the inner ContentInfo to the end of the SignedData, not just over that one
    // element.
    parsed->content = DerSpan{signedData.At(), signedData.Left()};
    if (!signedData.Take(kSequence, nullptr))
        return kDerInvalidData;
    uint8_t tag = 0;
    if (signedData.PeekTag(&tag) && tag == kContext0 && !signedData.Take(kContext0, &parsed->certificates))
        return kDerInvalidData;
    if (signedData.PeekTag(&tag) && tag == kContext0 && !signedData.Take(kContext0, nullptr))
        return kDerInvalidData;
    if (!signedData.Take(kSet, &parsed->signerInfos)) {
        Trace(TraceLevel::Warning, L"signed data: no signer infos where they belong");
        return kDerInvalidData;
    }
    if (strict) {
        const uint8_t* end = data + length;
        // The scan starts at the end of the signer infos' value, so end-of-contents bytes and zero
        // padding pass; a single other byte fails the blob.
        for (const uint8_t* at = parsed->signerInfos.data + parsed->signerInfos.length; at < end; ++at) {
            if (*at != 0) {
                Trace(TraceLevel::Warning, L"signed data: bytes behind the signer infos");
                return kDerInvalidData;
            }
        }
    }
    return kDerOk;
}

// Frees what hangs off the record but not the record itself, which is the caller's; it is left
// empty, so another call finds nothing to free. Nested records are freed here, so pointers to them
// end with this call.
void FreeParsedSignedData(ParsedSignedData* parsed)
{
    if (!parsed)
        return;
    ParsedSignedData* nested = parsed->nested;
    FreeCertificateList(&parsed->certificateList);
    *parsed = ParsedSignedData{};
    // The nested records form a chain as long as the caller asked for: freed without recursion.
    while (nested) {
        ParsedSignedData* next = nested->nested;
        FreeCertificateList(&nested->certificateList);
        FreeMemory(nested);
        nested = next;
    }
}

// data is the value of the signer infos SET, and only its first SignerInfo is read. An empty SET
// fails at Enter.
uint32_t ParseSignerInfo(const uint8_t* data, uint64_t length, ParsedSignerInfo* signer)
{
    if (!data || !signer)
        return kDerBadArguments;
    *signer = ParsedSignerInfo{};
    Cursor info;
    DerSpan version;
    // The order is version, issuer and serial number, digest algorithm, authenticated attributes,
    // signature algorithm, signature. The authenticated attributes are required here; only the
    // unauthenticated ones may be missing.
    if (!Cursor(DerSpan{data, length}).Enter(kSequence, &info) || !info.Take(kInteger, &version) ||
        version.length == 0 || !info.Take(kSequence, nullptr) || !info.Take(kSequence, nullptr) ||
        !info.Take(kContext0, &signer->authenticatedAttributes) || !info.Take(kSequence, nullptr) ||
        !info.Take(kOctetString, nullptr)) {
        Trace(TraceLevel::Warning, L"signer info: an element is missing or out of bounds");
        return kDerInvalidData;
    }
    signer->version = version.data[0];
    uint8_t tag = 0;
    if (info.PeekTag(&tag) && tag == kContext1 && !info.Take(kContext1, &signer->unauthenticatedAttributes))
        return kDerInvalidData;
    return kDerOk;
}

// Unknown attributes are passed over, and when an identifier occurs twice the later one replaces
// the earlier. Each result is the value of the attribute's SET, without the SET's header. No
// attributes at all is kDerOk with empty spans.
uint32_t ParseSignerAttributes(const uint8_t* attributes, uint64_t length, SignerAttributes* found)
{
    if (!found || (!attributes && length != 0))
        return kDerBadArguments;
    *found = SignerAttributes{};
    Cursor all(DerSpan{attributes, length});
    while (!all.Empty()) {
        DerSpan attribute;
        if (!all.Take(kSequence, &attribute))
            return kDerInvalidData;
        Cursor inside(attribute);
        DerSpan oid;
        if (!inside.Take(kOid, &oid))
            return kDerInvalidData;
        DerSpan* slot = Equals(oid, kOidNestedSignature)     ? &found->nestedSignature
                        : Equals(oid, kOidTimeStamp)         ? &found->timeStamp
                        : Equals(oid, kOidCounterSignature)  ? &found->counterSignature
                                                             : nullptr;
        if (slot && !inside.Take(kSet, slot))
            return kDerInvalidData;
    }
    return kDerOk;
}

uint32_t GetNestedSignature(ParsedSignerInfo* signer, const uint8_t** value, uint64_t* length)
{
    if (!signer || !value || !length)
        return kDerBadArguments;
    *value = nullptr;
    *length = 0;
    if (!signer->attributesParsed) {
        uint32_t code = ParseSignerAttributes(signer->unauthenticatedAttributes.data,
                                              signer->unauthenticatedAttributes.length, &signer->attributes);
        if (code != kDerOk)
            return code;
        // Set only after success, so a failed parse is tried again on the next call instead of
        // passing as a signer without attributes.
        signer->attributesParsed = true;
    }
    *value = signer->attributes.nestedSignature.data;
    *length = signer->attributes.nestedSignature.length;
    return kDerOk;
}

// *signer points into the parsed record, so it is valid only until that record is freed or parsed
// anew.
uint32_t GetFirstSignerInfo(ParsedSignedData* parsed, ParsedSignerInfo** signer)
{
    if (!parsed || !signer)
        return kDerBadArguments;
    *signer = nullptr;
    if (!parsed->signerParsed) {
        uint32_t code = ParseSignerInfo(parsed->signerInfos.data, parsed->signerInfos.length, &parsed->signer);
        if (code != kDerOk)
            return code;
        parsed->signerParsed = true;
    }
    *signer = &parsed->signer;
    return kDerOk;
}

uint32_t GetNestedSignedData(ParsedSignedData* parsed, ParsedSignedData** nested)
{
    if (!parsed || !nested)
        return kDerBadArguments;
    *nested = parsed->nested;
    if (parsed->nested)
        return kDerOk;
    ParsedSignerInfo* signer = nullptr;
    const uint8_t* value = nullptr;
    uint64_t length = 0;
    uint32_t code = GetFirstSignerInfo(parsed, &signer);
    if (code == kDerOk)
        code = GetNestedSignature(signer, &value, &length);
    // No nested signature gives kDerOk with *nested null, so callers must test the pointer as well
    // as the code.
    if (code != kDerOk || length == 0)
        return code;
    void* memory = AllocMemory(sizeof(ParsedSignedData));
    if (!memory)
        return kDerNoMemory;
    auto* record = new (memory) ParsedSignedData();
    // The attribute value lies in the parent's blob, so the nested spans share its lifetime. The
    // parse is not strict, so bytes behind the first signature in the SET are tolerated.
    code = ParseSignedData(value, length, false, record);
    if (code != kDerOk) {
        FreeMemory(record);
        return code;
    }
    // From here the parent owns the nested record, and a repeated call returns the same one.
    parsed->nested = record;
    *nested = record;
    return kDerOk;
}

// Cuts the concatenated certificates apart; a failure midway frees those already appended. Zero
// bytes give kDerOk and an empty list.
uint32_t SplitCertificates(const uint8_t* data, uint64_t length, CertificateList* list)
{
    if (!list || (!data && length != 0))
        return kDerBadArguments;
    *list = CertificateList{};
    for (uint64_t at = 0; at < length;) {
        DerHeader header;
        // An indefinite length is refused because the step to the next certificate is taken
        // straight from totalLength.
        if (ReadDerHeader(data + at, length - at, &header) != kDerOk || header.tag != kSequence ||
            header.indefinite) {
            FreeCertificateList(list);
            return kDerInvalidData;
        }
        if (!AppendCertificate(list, data + at, header.totalLength)) {
            FreeCertificateList(list);
            return kDerNoMemory;
        }
        at += header.totalLength;
    }
    return kDerOk;
}

uint32_t GetCertificateList(ParsedSignedData* parsed, bool detach, CertificateList* list)
{
    if (!parsed || !list)
        return kDerBadArguments;
    *list = CertificateList{};
    if (!parsed->certificatesSplit) {
        uint32_t code = SplitCertificates(parsed->certificates.data, parsed->certificates.length,
                                          &parsed->certificateList);
        if (code != kDerOk)
            return code;
        parsed->certificatesSplit = true;
    }
    *list = parsed->certificateList;
    // Without detach, the caller's copy shares its nodes with the record, which still frees them,
    // so the caller must not. With detach the nodes pass to the caller, and the cleared flag makes
    // the next call split the certificates again.
    if (detach) {
        parsed->certificateList = CertificateList{};
        parsed->certificatesSplit = false;
    }
    return kDerOk;
}

// Both names come back with their DER headers, as whole elements. If the subject fails after the
// issuer was found, *issuer stays set, so use neither without kDerOk.
uint32_t GetCertificateNames(const uint8_t* der, uint64_t size, DerSpan* issuer, DerSpan* subject)
{
    if (!der || !issuer || !subject)
        return kDerBadArguments;
    *issuer = DerSpan{};
    *subject = DerSpan{};
    Cursor certificate;
    Cursor tbs;
    if (!Cursor(DerSpan{der, size}).Enter(kSequence, &certificate) || !certificate.Enter(kSequence, &tbs))
        return kDerInvalidData;
    uint8_t tag = 0;
    // The version element is optional in a certificate: version 1 certificates leave it out.
    if (tbs.PeekTag(&tag) && tag == kContext0 && !tbs.Take(kContext0, nullptr))
        return kDerInvalidData;
    // serialNumber, signature, issuer, validity, subject.
    if (!tbs.Take(kInteger, nullptr) || !tbs.Take(kSequence, nullptr) || !tbs.TakeWhole(kSequence, issuer) ||
        !tbs.Take(kSequence, nullptr) || !tbs.TakeWhole(kSequence, subject))
        return kDerInvalidData;
    return kDerOk;
}

// The digest is only read from the signature, not compared with the file. On a failure after the
// argument check *digestLength and *algorithmFlags are 0, and digest is not written.
bool GetAuthenticodeDigest(const uint8_t* table, uint64_t size, uint8_t* digest, uint64_t capacity,
                           uint64_t* digestLength, uint32_t* algorithmFlags)
{
    if (!digest || !digestLength || !algorithmFlags)
        return false;
    *digestLength = 0;
    *algorithmFlags = 0;
    DerSpan blob;
    if (!WalkWinCertificates(table, size, &blob.data, &blob.length))
        return false;
    Cursor signedData;
    uint8_t version = 0;
    if (EnterSignedData(blob, &signedData, &version) != kDerOk)
        return false;
    if (version != 0 && version != 1 && version != 3) {
        Trace(TraceLevel::Warning, L"Authenticode: SignedData version %u refused", version);
        return false;
    }
    Cursor contentInfo;
    Cursor explicitContent;
    DerSpan oid;
    if (!signedData.Enter(kSequence, &contentInfo) || !contentInfo.Take(kOid, &oid) ||
        !Equals(oid, kOidIndirectData) || !contentInfo.Enter(kContext0, &explicitContent))
        return false;
    Cursor content = explicitContent;
    if (version == 3) {
        // Version 3 wraps the content in a constructed OCTET STRING holding a primitive one.
        Cursor wrapper;
        DerSpan inner;
        if (!explicitContent.Enter(kConstructedOctetString, &wrapper) || !wrapper.Take(kOctetString, &inner))
            return false;
        content = Cursor(inner);
    }
    Cursor indirect;
    Cursor digestInfo;
    Cursor algorithm;
    DerSpan algorithmOid;
    // Enter leaves the outer cursor where it was, so after the identifier is read inside the
    // algorithm, digestInfo must still Take that SEQUENCE to reach the digest. The first SEQUENCE
    // in indirect is skipped; the second holds the digest.
    if (!content.Enter(kSequence, &indirect) || !indirect.Take(kSequence, nullptr) ||
        !indirect.Enter(kSequence, &digestInfo) || !digestInfo.Enter(kSequence, &algorithm) ||
        !algorithm.Take(kOid, &algorithmOid) || !digestInfo.Take(kSequence, nullptr))
        return false;
    const DigestAlgorithm* found = nullptr;
    for (const DigestAlgorithm& candidate : kDigestAlgorithms) {
        if (algorithmOid.length == candidate.oidLength &&
            std::memcmp(algorithmOid.data, candidate.oid, candidate.oidLength) == 0)
            found = &candidate;
    }
    if (!found) {
        Trace(TraceLevel::Warning, L"Authenticode: unknown digest algorithm");
        return false;
    }
    DerSpan value;
    // The length must match the algorithm exactly and fit the buffer: a 32-byte SHA-256 value
    // passes with a capacity of 64 but not with 20.
    if (!digestInfo.Take(kOctetString, &value) || value.length != found->digestSize || value.length > capacity) {
        Trace(TraceLevel::Warning, L"Authenticode: digest of %llu bytes does not fit", value.length);
        return false;
    }
    std::memcpy(digest, value.data, static_cast<size_t>(value.length));
    *digestLength = value.length;
    *algorithmFlags = 1 | found->field;
    return true;
}

}  // namespace validation
