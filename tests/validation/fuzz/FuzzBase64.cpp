// Base64 decoding of the input in one call and in two calls split at an input-chosen point with
// the state carried over: both must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "validation/core/Base64Decoder.h"

using namespace validation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x100000)
        return 0;
    size_t split = data[0] % size;
    const char* text = reinterpret_cast<const char*>(data + 1);
    uint32_t count = static_cast<uint32_t>(size - 1);
    std::vector<uint8_t> whole(count + 1), pieces(count + 1);

    uint32_t consumed = 0;
    uint32_t written = Base64Decode(text, count, whole.data(), count, nullptr, &consumed);
    if (consumed != count)
        std::abort();

    uint32_t state = 0;
    uint32_t firstCount = static_cast<uint32_t>(split < count ? split : count);
    uint32_t first = Base64Decode(text, firstCount, pieces.data(), count, &state, &consumed);
    uint32_t second = Base64Decode(text + consumed, count - consumed, pieces.data() + first, count - first, &state,
                                   &consumed);
    if (first + second != written || std::memcmp(whole.data(), pieces.data(), written) != 0)
        std::abort();

    // A NUL-terminated copy decodes up to its first NUL.
    std::vector<char> terminated(text, text + count);
    terminated.push_back(0);
    uint8_t small[16];
    Base64Decode(terminated.data(), 0xFFFFFFFF, small, sizeof small, &state, &consumed);
    std::vector<wchar_t> wide(terminated.begin(), terminated.end());
    Base64Decode(wide.data(), 0xFFFFFFFF, small, sizeof small, nullptr, nullptr);
    return 0;
}
