/*
 * Passes certificate uploads to a driver-link engine and settles a detached signature in two
 * stages. The message is first checked locally, which yields the signer's certificate; that
 * certificate is then sent to the driver for judgement. The signature is accepted only if both
 * stages succeed and the driver's record carries the required status and privilege.
 */
#include "validation/platform/LinkCertificateList.h"

#include <wincrypt.h>

#include <memory>
#include <new>

#include "validation/core/ValidationRecords.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/DetachedSignature.h"

namespace validation {
namespace {

// The full record: one entry, whose privilege mask judges the signer.
constexpr DWORD kSignerRecordSize = 6272;
constexpr DWORD kCertificateEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

}  // namespace

DWORD LinkCertificateListEngine::AddCertificateElement(DWORD elementSize, const BYTE* element, DWORD privilegeMask)
{
    return engine_->AddCertificateElement(elementSize, element, privilegeMask);
}

DWORD LinkCertificateListEngine::VerifyDetachedThroughDriver(DWORD partCount, const BYTE* const* parts,
                                                             const DWORD* partSizes, DWORD signatureSize,
                                                             const BYTE* signature)
{
    // Answered before any checking, so the driver is not asked about a message that has no
    // content.
    if (partCount == 0)
        return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    PCCERT_CONTEXT signer = nullptr;
    bool noProvider = false;
    DWORD code = VerifyDetachedMessage(partCount, parts, partSizes, signatureSize, signature, &signer, &noProvider);
    if (code != ERROR_SUCCESS)
        return noProvider ? static_cast<DWORD>(ERROR_INVALID_DATA) : code;

    std::unique_ptr<BYTE[]> record(new (std::nothrow) BYTE[kSignerRecordSize]());
    if (!record)
        code = ERROR_NOT_ENOUGH_MEMORY;
    else
        code = engine_->QueryCertificate(kCertificateEncoding, signer->pbCertEncoded, signer->cbCertEncoded,
                                         kSignerRecordSize, record.get());
    // A failed allocation and a finished query both arrive here, so the context is released once
    // on either path. The encoded bytes passed to the driver belong to it and must not be used
    // afterwards.
    CryptMessages().CertFreeCertificateContext(signer);
    if (code != ERROR_SUCCESS) {
        Trace(TraceLevel::Info, L"certificate list: the driver did not judge the signer (%u)", code);
        return code;
    }
    // A reply shorter than the record leaves its words zero: not verified, no privilege.
    auto* header = reinterpret_cast<ValidationResultsHeader*>(record.get());
    const ValidationEntry& entry = *ResultsEntries(header);
    // The status word comes from the header and the mask from the first entry; if either falls
    // short, the answer is ERROR_INVALID_DATA.
    return (header->statusFlags & kStatusVerified) && HoldsPrivilege(entry.privilegeMask, kListPrivilegeIoctl)
               ? static_cast<DWORD>(ERROR_SUCCESS)
               : static_cast<DWORD>(ERROR_INVALID_DATA);
}

CertificateListContext LinkCertificateListContext(LinkCertificateListEngine* listEngine, IVldTrustControl* engine)
{
    CertificateListContext context;
    // The list engine's methods call through its stored engine pointer without a check, so the
    // context must not offer the object when there is no engine.
    context.engine = engine ? listEngine : nullptr;
    return context;
}

}  // namespace validation
