// How the service writes outside text into its log: identifiers as a short prefix and a length,
// URLs with the identifiers and query values in them shortened the same way, and long texts
// cut to a bounded head. Enough to tell two requests apart, never a whole client id or token,
// and never one line that by itself fills the log file.
#pragma once

#include <cstddef>
#include <string>

namespace Torvan::TVQEL {

// The first four characters and the length: "ABCD...(45)"; "(empty)" for an empty text.
std::wstring MaskedId(const std::wstring& id);

// The URL with scheme, host and port as they are; every path segment that holds a digit, the
// value inside a "Name(value)" segment and every query value go through MaskedId:
// "https://h.test/Commands/e492...(36)/ClientId(ABCD...(45))/?isClientConnected=fals...(5)".
std::wstring MaskedUrl(const std::wstring& url);

// Texts longer than this many characters are logged by their head and their length.
inline constexpr std::size_t kLoggedTextLimit = 1024;

// The text itself when it has at most `limit` characters; otherwise its first `limit` characters
// followed by "...(<length> characters)".
std::wstring CappedText(const std::wstring& text, std::size_t limit = kLoggedTextLimit);

}  // namespace Torvan::TVQEL
