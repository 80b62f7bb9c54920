// The layout of one classic (MOF) ETW event of the provider: an 80-byte header with two MOF
// fields, the first pointing at the binary payload, the second at the message in UTF-8.
#pragma once

#include <windows.h>
#include <wmistr.h>
#include <evntrace.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ETWLogging {

// {CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}
inline constexpr GUID kEventClassGuid = {0xcd1daad0, 0x54cc, 0x11e0, {0xb8, 0xaf, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66}};

inline constexpr UCHAR kEventClassType = 1;
inline constexpr USHORT kEventClassVersion = 2;
// Traced GUID, MOF pointers.
inline constexpr ULONG kEventHeaderFlags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;

struct TraceEventRecord {
    EVENT_TRACE_HEADER header;
    MOF_FIELD fields[2];
};
static_assert(sizeof(TraceEventRecord) == 80, "the event header is 80 bytes");
static_assert(kEventHeaderFlags == 0x120000, "traced GUID and MOF pointers");

// A byte buffer that keeps its first 256 bytes inline, so a typical payload needs no heap.
class PayloadBuffer {
public:
    PayloadBuffer() = default;
    ~PayloadBuffer();
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    void Append(const void* bytes, std::size_t length);
    void AppendU16(std::uint16_t value) { Append(&value, sizeof value); }
    void AppendU32(std::uint32_t value) { Append(&value, sizeof value); }
    void AppendI32(std::int32_t value) { Append(&value, sizeof value); }
    void AppendU64(std::uint64_t value) { Append(&value, sizeof value); }
    // A 16-bit character count, then the characters in UTF-16LE, no terminator; a text of more
    // than 65535 characters is cut there.
    void AppendCounted(std::wstring_view text);

    const std::uint8_t* Data() const { return m_heap ? m_heap : m_inline; }
    std::size_t Size() const { return m_size; }
    bool OnHeap() const { return m_heap != nullptr; }

private:
    static constexpr std::size_t kInline = 256;
    std::uint8_t m_inline[kInline];
    std::uint8_t* m_heap = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = kInline;
};

struct EventPayload {
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::wstring_view processImageName;
    std::wstring_view file;
    std::wstring_view function;
    std::int32_t line = 0;
    std::wstring_view moduleFileName;
    std::wstring_view moduleVersion;
    std::wstring_view component;
    std::uint64_t messageLength = 0;
};

void BuildPayload(const EventPayload& payload, PayloadBuffer& out);

// The class level an event level is sent with: 1..5 as they are, anything else 3.
UCHAR ClassLevelFor(std::uint32_t eventLevel);

// Fills the header and the two MOF fields; the payload and the message must outlive the call
// that traces the record.
void FillEventRecord(TraceEventRecord& record, std::uint32_t eventLevel, const PayloadBuffer& payload,
                     const char* message, std::uint32_t messageLength);

}  // namespace ETWLogging
