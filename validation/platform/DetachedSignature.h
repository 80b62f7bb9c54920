// A detached PKCS #7 signature over caller data: the message signature is checked with CRYPT32,
// then its signer certificate is judged like any certificate of the engine.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

#include "validation/core/CatalogCache.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// The message check alone: 0 with the signer's certificate (the caller frees it) when the
// signature holds; ERROR_INVALID_PARAMETER for missing parts or the message check's error; with
// `noProvider` set, this Windows' provider could not be had (its error) or cannot check the
// signature (TRUST_E_FAIL).
DWORD VerifyDetachedMessage(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes, DWORD blobSize,
                            const BYTE* blob, PCCERT_CONTEXT* signer, bool* noProvider);

// 0 with the signer's verdict and privileges when the signature holds and its signer was judged;
// ERROR_INVALID_PARAMETER for missing arguments, the message check's error when the signature
// does not hold, ERROR_NOT_ENOUGH_MEMORY, or TRUST_E_FAIL when the signer was not accepted or
// this Windows' only provider cannot check the signature. The outputs are written with 0, and
// zeroed when no provider can check the signature.
DWORD VerifyDetachedSignature(const TrustApiTable& api, DWORD partCount, const BYTE* const* parts,
                              const DWORD* partSizes, DWORD blobSize, const BYTE* blob, uint32_t* outStatus,
                              uint32_t* outPrivileges, CatalogCache* cache);

}  // namespace validation
