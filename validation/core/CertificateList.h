// A list of DER certificates, each a private copy, freed as a whole.
#pragma once

#include <cstdint>

namespace validation {

struct CertificateNode {
    CertificateNode* next;
    uint64_t size;
    uint8_t* der;
};

struct CertificateList {
    CertificateNode* first = nullptr;
    CertificateNode* last = nullptr;
    uint64_t count = 0;
};

// Appends a copy of `der`; false without memory (the list stays as it was).
bool AppendCertificate(CertificateList* list, const uint8_t* der, uint64_t size);

// Frees every node; the list is empty afterwards.
void FreeCertificateList(CertificateList* list);

}  // namespace validation
