/*
 * Turns Base64 text into bytes one character at a time, with one template serving narrow and wide
 * text. Each accepted character gives six bits; the bits that do not yet fill a byte wait in a
 * pending value, which is packed with the group position into the caller's state word when the
 * call ends. A caller that passes the same word again goes on in the middle of a group.
 */
#include "validation/core/Base64Decoder.h"

namespace validation {
namespace {

int Sextet(uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<int>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<int>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The state: position in the group in the low 2 bits, the pending bits above them.
template <typename Unit>
uint32_t Decode(const Unit* text, uint32_t count, uint8_t* buffer, uint32_t capacity, uint32_t* state,
                uint32_t* consumed)
{
    // A null state starts a fresh group. A state of 26 is binary 110 10: position 2 with pending
    // bits 6.
    uint32_t position = state ? (*state & 0x3) : 0;
    uint32_t pending = state ? ((*state >> 2) & 0x3F) : 0;
    uint32_t written = 0;
    uint32_t read = 0;
    bool terminated = count > kBase64Terminated;
    if (!buffer)
        capacity = 0;
    // Room is tested before a character is taken, so a full buffer leaves the next character
    // unread and `consumed` tells where to resume.
    while (text && written < capacity && (terminated ? text[read] != 0 : read < count)) {
        uint32_t c = static_cast<uint32_t>(text[read]);
        if constexpr (sizeof(Unit) == 1)
            c &= 0xFF;
        ++read;
        // Leftover bits are dropped, but reading goes on, so text behind the padding decodes as a
        // new group.
        if (c == '=') {
            position = 0;
            pending = 0;
            continue;
        }
        int value = Sextet(c);
        if (value < 0)
            continue;
        uint32_t v = static_cast<uint32_t>(value);
        // "TWFu" has the values 19, 22, 5 and 46. They give 19<<2|22>>4 = 77, then 6<<4|5>>2 = 97,
        // then 1<<6|46 = 110, which is "Man".
        switch (position) {
        case 0:
            pending = v;
            break;
        case 1:
            buffer[written++] = static_cast<uint8_t>((pending << 2) | (v >> 4));
            pending = v & 0xF;
            break;
        case 2:
            buffer[written++] = static_cast<uint8_t>((pending << 4) | (v >> 2));
            pending = v & 0x3;
            break;
        default:
            buffer[written++] = static_cast<uint8_t>((pending << 6) | v);
            pending = 0;
            break;
        }
        position = (position + 1) & 0x3;
    }
    if (state)
        *state = position | (pending << 2);
    if (consumed)
        *consumed = read;
    return written;
}

}  // namespace

uint32_t Base64Decode(const char* text, uint32_t count, uint8_t* buffer, uint32_t capacity, uint32_t* state,
                      uint32_t* consumed)
{
    return Decode(text, count, buffer, capacity, state, consumed);
}

uint32_t Base64Decode(const wchar_t* text, uint32_t count, uint8_t* buffer, uint32_t capacity, uint32_t* state,
                      uint32_t* consumed)
{
    return Decode(text, count, buffer, capacity, state, consumed);
}

}  // namespace validation
