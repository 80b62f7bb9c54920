// The forms of the identity values a server issues to the device. They go on into request headers,
// URLs, the registry and the client-info file, so a value of another form is refused when it
// arrives rather than stored.
#pragma once

#include <cstddef>
#include <string>

namespace Torvan::TVQEL {

// 45 characters: 32 ASCII letters or digits, "-", 12 ASCII letters or digits
// ("00000000000000000000000000000000-000000000000").
bool IsClientIdForm(const std::wstring& clientId);

// Nonces are GUID texts in practice; this many characters leave room for any other token form.
inline constexpr std::size_t kMaxNonceLength = 128;

// 1 to kMaxNonceLength visible ASCII characters, none of them ",", which separates the nonces the
// device presents together.
bool IsNonceForm(const std::wstring& nonce);

}  // namespace Torvan::TVQEL
