// The link's information, hash and version replies: the text, digest and payload each names,
// copied out only within the bytes returned.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "validation/core/LinkReplyReader.h"

using namespace validation;

namespace {

size_t g_sink = 0;

void CopySpan(const uint8_t* reply, uint32_t returned, uint32_t offset, uint32_t length)
{
    if (offset > returned || length > returned - offset)
        __builtin_trap();
    std::vector<uint8_t> copy(length);
    if (length != 0)
        std::memcpy(copy.data(), reply + offset, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reply buffer is exactly what the link returned.
    std::vector<uint8_t> reply(data, data + size);
    const auto returned = static_cast<uint32_t>(size);
    uint32_t offset = 0;
    uint32_t length = 0;
    size_t units = 0;
    if (InformationTextSpan(reply.data(), returned, &offset, &units)) {
        if (offset + units * sizeof(Utf16Unit) > size)
            __builtin_trap();
        // Duplicated up to its terminator or its last returned unit.
        std::vector<Utf16Unit> text;
        for (size_t i = 0; i < units; ++i) {
            Utf16Unit unit;
            std::memcpy(&unit, reply.data() + offset + i * sizeof unit, sizeof unit);
            if (unit == 0)
                break;
            text.push_back(unit);
        }
        g_sink += text.size();
    }
    if (HashReplySpan(reply.data(), returned, &offset, &length))
        CopySpan(reply.data(), returned, offset, length);
    if (VersionReplySpan(reply.data(), returned, &offset, &length))
        CopySpan(reply.data(), returned, offset, length);
    return 0;
}
