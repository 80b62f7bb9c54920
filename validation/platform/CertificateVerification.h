// The engine's judgement of one certificate: WinVerifyTrust's generic verify action on the
// certificate, with the library's privileged stores as additional stores, and what each answer
// makes of the entry. Revocation is never checked here, so a revoked certificate is rejected.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <cstdint>

#include "validation/core/CatalogCache.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// TRUE when the certificate was accepted or is undetermined; the result lands in `trustResult`.
// A signature failure of the first answer is asked again without the additional stores, once.
// `cache` may be null.
BOOL VerifyCertificate(const TrustApiTable& api, PCCERT_CONTEXT certificate, ValidationEntry* entry,
                       uint32_t options, BOOL acceptExpired, CatalogCache* cache);

// The same over a results record of exactly one entry: the entry's verdict and privileges are
// cleared first and copied to the header afterwards. FALSE for any other record size.
constexpr uint32_t kSingleEntryRecordSize = static_cast<uint32_t>(ValidationResultsSize(1));
BOOL VerifyCertificateRecord(const TrustApiTable& api, PCCERT_CONTEXT certificate, uint32_t recordSize,
                             ValidationResultsHeader* record, CatalogCache* cache);

}  // namespace validation
