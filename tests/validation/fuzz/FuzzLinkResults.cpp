// A link's results record as a query reply and as a notification, read as each record kind: the
// count, every entry the presented list hands out (and the one past the last), and every text of
// each read up to its terminator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "validation/core/LinkReplyReader.h"

using namespace validation;

namespace {

size_t g_sink = 0;

// Reads a text up to its terminator, as a client of the list does.
void ReadText(const Utf16Unit* text)
{
    if (!text)
        return;
    size_t units = 0;
    while (text[units] != 0)
        ++units;
    g_sink += units;
}

// The list over a record: its texts ended within their fields, then every entry.
void PresentList(std::vector<uint8_t>& record)
{
    EndResultsTexts(record.data(), record.size());
    const uint32_t count = ResultsEntryCount(record.data(), record.size());
    if (count != 0 && !ResultsRecordFits(record.data(), record.size()))
        __builtin_trap();
    for (uint64_t index = 0; index <= count; ++index) {
        ResultsEntryFields fields{};
        const bool read = ReadResultsEntry(record.data(), record.size(), static_cast<uint32_t>(index), &fields);
        if (read != (index < count))
            __builtin_trap();
        if (!read)
            continue;
        ReadText(fields.path);
        ReadText(fields.subject);
        ReadText(fields.issuer);
        for (size_t i = 0; i < 16; ++i)
            g_sink += fields.signerKey[i];
        g_sink += fields.statusFlags ^ fields.privilegeMask ^ fields.trustResult ^ fields.isMainImage;
    }
    ResultsEntryFields past{};
    if (ReadResultsEntry(record.data(), record.size(), UINT32_MAX, &past) && count != UINT32_MAX)
        __builtin_trap();
}

void ReadAs(const uint8_t* data, size_t size, int forcedKind)
{
    // The query's reply: the list owns exactly what the link returned.
    std::vector<uint8_t> reply(data, data + size);
    if (forcedKind != 0 && reply.size() >= 4) {
        const auto kind = static_cast<uint32_t>(forcedKind);
        std::memcpy(reply.data(), &kind, sizeof kind);
    }
    // The notification: only a record that fits reaches the client, as a copy of what its
    // entries cover.
    const uint64_t used = ResultsRecordUsed(reply.data(), reply.size());
    if (used > reply.size())
        __builtin_trap();
    if (used != 0) {
        std::vector<uint8_t> copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(used));
        PresentList(copy);
    }
    PresentList(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReadAs(data, size, 0);
    ReadAs(data, size, static_cast<int>(kDriverRecordShort));
    ReadAs(data, size, static_cast<int>(kDriverRecordFull));
    return 0;
}
