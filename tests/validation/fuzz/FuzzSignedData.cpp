// Every DER and PKCS #7 reader on the input: as a DER element, as signed data (strict and not)
// with its signer, attributes, certificates and nested signature, and as a certificate table.
#include <cstddef>
#include <cstdint>

#include "validation/core/DerReader.h"
#include "validation/core/SignedDataReader.h"

using namespace validation;

namespace {

// Runs for the whole input in both modes and again for the content found in a certificate table.
// Each deeper reader runs only once the parse before it has succeeded, since it works on what that
// parse filled in.
void ReadSignedData(const uint8_t* data, uint64_t size, bool strict)
{
    ParsedSignedData parsed;
    if (ParseSignedData(data, size, strict, &parsed) == kDerOk) {
        CertificateList borrowed;
        // With false the list is left unfreed here; the call with true below is paired with
        // FreeCertificateList.
        GetCertificateList(&parsed, false, &borrowed);
        ParsedSignerInfo* signer = nullptr;
        if (GetFirstSignerInfo(&parsed, &signer) == kDerOk) {
            const uint8_t* nested = nullptr;
            uint64_t nestedLength = 0;
            GetNestedSignature(signer, &nested, &nestedLength);
            SignerAttributes attributes;
            ParseSignerAttributes(signer->authenticatedAttributes.data, signer->authenticatedAttributes.length,
                                  &attributes);
        }
        ParsedSignedData* nested = nullptr;
        // Success is not enough to go on: the pointer is tested too, so an answer of kDerOk with
        // no nested signature ends here.
        if (GetNestedSignedData(&parsed, &nested) == kDerOk && nested) {
            CertificateList taken;
            if (GetCertificateList(nested, true, &taken) == kDerOk)
                FreeCertificateList(&taken);
            // Descends one more level and stops, so the depth is fixed whatever the input nests.
            ParsedSignedData* deeper = nullptr;
            GetNestedSignedData(nested, &deeper);
        }
    }
    // Reached after a failed parse as well, so whatever a partial parse left in the structure is
    // released too.
    FreeParsedSignedData(&parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DerHeader header;
    // Only an indefinite length needs the search for its end marker; a definite one states its
    // size in the header.
    if (ReadDerHeader(data, size, &header) == kDerOk && header.indefinite) {
        uint64_t total = 0;
        FindEndOfContents(data, size, &total);
    }
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    // 0x30 is the DER tag of a SEQUENCE.
    ReadDerElement(0x30, data, size, &value, &valueLength);

    ReadSignedData(data, size, false);
    ReadSignedData(data, size, true);

    CertificateList list;
    if (SplitCertificates(data, size, &list) == kDerOk)
        FreeCertificateList(&list);
    ParsedSignerInfo signer;
    // Feeding the input straight in reaches the signer parser without valid signed data around it.
    if (ParseSignerInfo(data, size, &signer) == kDerOk) {
        const uint8_t* nested = nullptr;
        uint64_t nestedLength = 0;
        GetNestedSignature(&signer, &nested, &nestedLength);
    }
    SignerAttributes attributes;
    ParseSignerAttributes(data, size, &attributes);

    // The input as a PE certificate table: its first entry's signed data and its digest.
    const uint8_t* content = nullptr;
    uint64_t contentLength = 0;
    if (WalkWinCertificates(data, size, &content, &contentLength))
        ReadSignedData(content, contentLength, false);
    uint8_t digest[64];
    uint64_t digestLength = 0;
    uint32_t algorithm = 0;
    GetAuthenticodeDigest(data, size, digest, sizeof digest, &digestLength, &algorithm);
    // No answer is compared, so a run fails only by crashing or through a sanitizer.
    return 0;
}
