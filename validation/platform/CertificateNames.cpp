/*
 * Picks the issuer or subject out of an encoded certificate and has CertNameToStrW write it as
 * text into the caller's buffer.
 */
#include "validation/platform/CertificateNames.h"

#include "validation/core/SignedDataReader.h"
#include "validation/core/ValidationTrace.h"

namespace validation {

bool FormatCertificateName(void* context, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out,
                           uint32_t capacity)
{
    auto* table = static_cast<TrustApiTable*>(context);
    // The table's function may be unbound, and a zero capacity leaves no room even for the
    // terminator written next.
    if (!table || !table->CertNameToStrW || !out || capacity == 0)
        return false;
    out[0] = 0;
    DerSpan issuerName;
    DerSpan subjectName;
    if (GetCertificateNames(der, size, &issuerName, &subjectName) != 0)
        return false;
    const DerSpan& name = issuer ? issuerName : subjectName;
    CERT_NAME_BLOB blob{static_cast<DWORD>(name.length), const_cast<BYTE*>(name.data)};
    DWORD written = table->CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, CERT_X500_NAME_STR, out,
                                          capacity);
    // The count includes the terminator: "CN=A" gives 5, while 1 means an empty string, which is
    // treated as a failure.
    if (written <= 1) {
        Trace(TraceLevel::Warning, L"certificate name not formatted");
        out[0] = 0;
        return false;
    }
    return true;
}

}  // namespace validation
