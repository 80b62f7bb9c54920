// The Authenticode check a library must pass before it is loaded: one of its signers carries an
// accepted publisher name and a certificate whose chain, at the signing time, is valid for code
// signing and ends at a pinned root; and the file's own hash matches its signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ETWLogging {

using Thumbprint = std::array<std::uint8_t, 20>;

// Hexadecimal SHA-1 thumbprints (40 digits, blanks and colons allowed between pairs); entries
// that are not 20 bytes are left out.
std::vector<Thumbprint> ParseThumbprints(std::span<const std::wstring_view> hex);

// Publisher names are compared character for character.
bool IsSignedBy(const std::wstring& path, std::span<const std::wstring_view> publishers,
                std::span<const Thumbprint> pinnedRoots);

}  // namespace ETWLogging
