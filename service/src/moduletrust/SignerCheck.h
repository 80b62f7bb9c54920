// Decides from a file's embedded Authenticode signatures whether one of its signers is an allowed
// publisher whose certificate chains to a pinned root, with built-in lists or those of trusted.js.
#pragma once

#include <windows.h>
#include <wincrypt.h>

namespace ModuleTrust {

inline constexpr DWORD kThumbprintSize = 20;

// Lists the check judges by:
//   names        null-terminated array of signer display names (case-insensitive); null allows any;
//   thumbprints  `count` pointers to 20-byte SHA-1 root thumbprints; null or 0 accepts any root;
//   serials      null-terminated array of denied serial numbers (hex, most significant byte
//                first, case-insensitive); null denies nothing.

// The signer check with the loaded trusted list or the built-in lists; a ".cab" file that fails
// may carry a newer trusted list that is installed and then tried.
bool CheckSignerList(const wchar_t* path, DWORD builtInVersion, const wchar_t* const* names,
                     const BYTE* const* thumbprints, DWORD count, const wchar_t* const* serials);
// As CheckSignerList, without the cabinet step.
bool CheckSignerOrTrustedList(const wchar_t* path, DWORD builtInVersion, const wchar_t* const* names,
                              const BYTE* const* thumbprints, DWORD count, const wchar_t* const* serials);
// True when some embedded signer of the file passes every step against the given lists.
bool VerifyAuthenticodeSigner(const wchar_t* path, const wchar_t* const* names,
                              const BYTE* const* thumbprints, DWORD count, const wchar_t* const* serials);
// True when the file has exactly one signer, that signer is a pinned list signer and the
// signature verifies.
bool VerifyListSignature(const wchar_t* path);

// The signing time a signer's counter-signature or RFC 3161 time stamp carries. False when the
// attributes cannot be read or decoded; true with `hasTime` false when there is no such time.
bool GetCounterSignatureTime(HCRYPTMSG message, DWORD signerIndex, FILETIME& time, bool& hasTime);

}  // namespace ModuleTrust
