// Stateful Base64 decoding: text may arrive in pieces, with the position inside a four-character
// group and its pending bits carried in `state` between calls. Characters outside the alphabet
// are ignored; '=' ends the current group.
#pragma once

#include <cstdint>

namespace validation {

// A `count` above this means the text is NUL-terminated.
constexpr uint32_t kBase64Terminated = 0x7FFFFFFE;

// Returns the bytes written; `state` (optional) carries the group between calls, `consumed`
// (optional) receives the characters read. Stops at the end of the text or a full buffer.
uint32_t Base64Decode(const char* text, uint32_t count, uint8_t* buffer, uint32_t capacity, uint32_t* state,
                      uint32_t* consumed);
uint32_t Base64Decode(const wchar_t* text, uint32_t count, uint8_t* buffer, uint32_t capacity, uint32_t* state,
                      uint32_t* consumed);

}  // namespace validation
