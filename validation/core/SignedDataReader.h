// Reads the PKCS #7 SignedData of an Authenticode signature: its content, certificate set and
// signer infos, the first SignerInfo and its unsigned attributes (the nested signature, time
// stamps, counter-signatures), and the file digest inside the signed SpcIndirectDataContent.
// Results are the DER reader's codes; only the certificate list and the nested record allocate.
#pragma once

#include <cstdint>

#include "validation/core/CertificateList.h"

namespace validation {

struct DerSpan {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
};

// The SET values of the attributes the library looks for; absent ones stay empty.
struct SignerAttributes {
    DerSpan nestedSignature;
    DerSpan timeStamp;          // RFC 3161 time-stamp token
    DerSpan counterSignature;
};

struct ParsedSignerInfo {
    uint8_t version = 0;
    DerSpan authenticatedAttributes;
    DerSpan unauthenticatedAttributes;
    bool attributesParsed = false;
    SignerAttributes attributes;
};

struct ParsedSignedData {
    DerSpan blob;
    uint8_t version = 0;
    DerSpan content;             // from the contentInfo to the end of the SignedData
    DerSpan certificates;        // the certificate set's value, end-of-contents excluded
    DerSpan signerInfos;
    // Filled on first use, freed by FreeParsedSignedData.
    bool certificatesSplit = false;
    CertificateList certificateList;
    bool signerParsed = false;
    ParsedSignerInfo signer;
    ParsedSignedData* nested = nullptr;
};

// Digest algorithms, as the hashing flags word names them.
constexpr uint32_t kDigestMd5 = 0x00000;
constexpr uint32_t kDigestSha1 = 0x10000;
constexpr uint32_t kDigestSha256 = 0x20000;
constexpr uint32_t kDigestSha384 = 0x30000;
constexpr uint32_t kDigestSha512 = 0x40000;

// With `strict`, every byte behind the signer infos must be zero.
uint32_t ParseSignedData(const uint8_t* data, uint64_t length, bool strict, ParsedSignedData* parsed);
void FreeParsedSignedData(ParsedSignedData* parsed);

uint32_t ParseSignerInfo(const uint8_t* data, uint64_t length, ParsedSignerInfo* signer);
uint32_t ParseSignerAttributes(const uint8_t* attributes, uint64_t length, SignerAttributes* found);

// The nested signature's value (length 0 when absent), parsing the unsigned attributes once.
uint32_t GetNestedSignature(ParsedSignerInfo* signer, const uint8_t** value, uint64_t* length);

// The first SignerInfo of the signed data, parsed once.
uint32_t GetFirstSignerInfo(ParsedSignedData* parsed, ParsedSignerInfo** signer);

// The nested signature of the first signer as signed data of its own, parsed once; *nested is
// null when there is none.
uint32_t GetNestedSignedData(ParsedSignedData* parsed, ParsedSignedData** nested);

// Consecutive DER SEQUENCE elements, each copied; on failure the partial list is freed.
uint32_t SplitCertificates(const uint8_t* data, uint64_t length, CertificateList* list);

// The SignedData's certificates, split on first use. Without `detach` *list is borrowed (valid
// until FreeParsedSignedData, not to be freed); with it the caller owns the list.
uint32_t GetCertificateList(ParsedSignedData* parsed, bool detach, CertificateList* list);

// The issuer and subject Name elements (header included) of a DER certificate.
uint32_t GetCertificateNames(const uint8_t* der, uint64_t size, DerSpan* issuer, DerSpan* subject);

// The file digest signed in an Authenticode certificate table and its algorithm
// (1 | the algorithm field).
bool GetAuthenticodeDigest(const uint8_t* table, uint64_t size, uint8_t* digest, uint64_t capacity,
                           uint64_t* digestLength, uint32_t* algorithmFlags);

}  // namespace validation
