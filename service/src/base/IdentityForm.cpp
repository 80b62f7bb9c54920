/*
 * Checks the characters and length of identity texts and changes nothing, so a true answer speaks
 * for the form alone.
 */
#include "base/IdentityForm.h"

namespace Torvan::TVQEL {

namespace {

constexpr std::size_t kClientIdLength = 45;
constexpr std::size_t kClientIdDash = 32;

// Spelled out because iswalnum follows the locale and may accept letters beyond ASCII.
bool IsAsciiLetterOrDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

}  // namespace

bool IsClientIdForm(const std::wstring& clientId) {
    if (clientId.size() != kClientIdLength) return false;
    for (std::size_t i = 0; i < clientId.size(); ++i)
        if (i == kClientIdDash ? clientId[i] != L'-' : !IsAsciiLetterOrDigit(clientId[i])) return false;
    return true;
}

bool IsNonceForm(const std::wstring& nonce) {
    if (nonce.empty() || nonce.size() > kMaxNonceLength) return false;
    // Blanks, control characters and non-ASCII characters fall outside "!" to "~".
    for (const wchar_t c : nonce)
        if (c <= L' ' || c > L'~' || c == L',') return false;
    return true;
}

}  // namespace Torvan::TVQEL
