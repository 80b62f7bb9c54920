// Formats the subject or issuer of a DER certificate as an X.500 string with CertNameToStrW of a
// trust API table: the catalog cache's name formatter, handed to it by the engine.
#pragma once

#include "validation/core/CatalogCache.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// `context` is the TrustApiTable.
bool FormatCertificateName(void* context, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out,
                           uint32_t capacity);

}  // namespace validation
