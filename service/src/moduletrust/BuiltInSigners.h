// The signer lists compiled into this build (from the deployment's trust settings): allowed signer
// names, pinned root thumbprints and the pinned signer of the trusted list.
#pragma once

#include <windows.h>

#include <string_view>

namespace ModuleTrust {

// Version of the built-in lists; a trusted list must be newer to be used in their place.
inline constexpr DWORD kBuiltInListVersion = 7;

struct BuiltInLists {
    const wchar_t* const* names;    // null-terminated, never null itself
    const BYTE* const* roots;       // `rootCount` 20-byte thumbprints
    DWORD rootCount;
    const wchar_t* const* serials;  // null-terminated, empty
};

// Built once from the build settings on first use.
const BuiltInLists& GetBuiltInLists();
// True when the 20-byte thumbprint is one of the pinned trusted-list signers.
bool IsPinnedListSigner(const BYTE* thumbprint);
// The signer check with the built-in lists. A build that pins no root trusts nothing: an empty
// root list would otherwise accept any root of the machine's store.
bool CheckBuiltInSigner(const wchar_t* path);
// 40 hexadecimal digits into 20 bytes, first byte first.
bool ParseThumbprint(std::wstring_view hex, BYTE* out);

}  // namespace ModuleTrust
