/*
 * Turns one log message into a classic ETW event in two steps. BuildPayload writes the message's
 * metadata as packed binary into a PayloadBuffer, then FillEventRecord points the record's two MOF
 * fields at that buffer and at the message text. The second step copies neither, so both must stay
 * alive and unchanged until the event is sent. The payload carries no field names or tags, so a
 * reader relies on the exact order and widths written here.
 */
#include "etwlogging/EtwEvent.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ETWLogging {

PayloadBuffer::~PayloadBuffer() { std::free(m_heap); }

void PayloadBuffer::Append(const void* bytes, std::size_t length) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (length == 0) return;
    if (m_size + length > m_capacity) {
        // With 250 bytes held and 600 to add, 850 are needed: 512 is too small, so the capacity
        // becomes 1024.
        std::size_t capacity = m_capacity * 2;
        while (capacity < m_size + length) capacity *= 2;
        // A new block instead of realloc, because the first growth copies from the inline array.
        // If it fails, the old content is still intact.
        auto* grown = static_cast<std::uint8_t*>(std::malloc(capacity));
        if (!grown) throw std::bad_alloc();
        std::memcpy(grown, Data(), m_size);
        std::free(m_heap);
        m_heap = grown;
        m_capacity = capacity;
    }
    std::memcpy((m_heap ? m_heap : m_inline) + m_size, bytes, length);
    m_size += length;
}

void PayloadBuffer::AppendCounted(std::wstring_view text) {
    // Without the cut, a text of 65536 characters would write the count 0 and still append its
    // characters, shifting the fields after it.
    const std::size_t count = text.size() > 0xFFFF ? 0xFFFF : text.size();
    AppendU16(static_cast<std::uint16_t>(count));
    Append(text.data(), count * sizeof(wchar_t));
}

void BuildPayload(const EventPayload& payload, PayloadBuffer& out) {
    out.AppendU32(payload.processId);
    out.AppendU32(payload.threadId);
    out.AppendCounted(payload.processImageName);
    out.AppendCounted(payload.file);
    out.AppendCounted(payload.function);
    out.AppendI32(payload.line);
    out.AppendCounted(payload.moduleFileName);
    out.AppendCounted(payload.moduleVersion);
    out.AppendCounted(payload.component);
    out.AppendU64(payload.messageLength);
}

UCHAR ClassLevelFor(std::uint32_t eventLevel) {
    return eventLevel >= 1 && eventLevel <= 5 ? static_cast<UCHAR>(eventLevel) : 3;
}

void FillEventRecord(TraceEventRecord& record, std::uint32_t eventLevel, const PayloadBuffer& payload,
                     const char* message, std::uint32_t messageLength) {
    // Clears the header members that are not set below, so no stack leftovers go out with the
    // event.
    std::memset(&record, 0, sizeof record);
    record.header.Size = sizeof(TraceEventRecord);
    record.header.Class.Type = kEventClassType;
    record.header.Class.Level = ClassLevelFor(eventLevel);
    record.header.Class.Version = kEventClassVersion;
    record.header.Flags = kEventHeaderFlags;
    record.header.Guid = kEventClassGuid;
    record.fields[0].DataPtr = reinterpret_cast<ULONG64>(payload.Data());
    record.fields[0].Length = static_cast<ULONG>(payload.Size());
    record.fields[1].DataPtr = reinterpret_cast<ULONG64>(message);
    record.fields[1].Length = messageLength;
}

}  // namespace ETWLogging
