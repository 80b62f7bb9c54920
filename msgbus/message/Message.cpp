/*
 * Builds bus messages and applies the byte-level rules of their header. A new message copies a
 * prebuilt template header and then stamps its own total length into it, while a header arriving
 * from outside goes through copyHeader, which brings both sizes to the 108-byte form. Every
 * multi-byte field passes through the read and write helpers, so the little-endian layout is
 * decided in one place. The flag and extension functions accept a null header and do nothing or
 * report absence.
 */
#include "msgbus/message/Message.h"

#include "msgbus/message/ModuleStatus.h"

#include <windows.h>

#include <cstring>

namespace Kelto {

namespace {

// Value initialisation zeroes all bytes first, so the carried range and the reply identifier start
// at 0. The extension chain is then set up as one session extension followed by none.
MessageHeader makeTemplate() {
    MessageHeader header{};
    writeHeader16(header, 0, 1);
    writeHeader32(header, kHeaderTotalLengthOffset, 0);
    writeHeader32(header, kHeaderFlagsOffset, 0);
    writeHeader16(header, kHeaderExtensionTypeOffset, kExtensionSession);
    writeHeader16(header, kHeaderSessionExtensionOffset, kExtensionNone);
    writeHeader16(header, kHeaderSessionExtensionOffset + 2, 8);
    writeHeader32(header, kHeaderSessionIdOffset, 0);
    return header;
}

}  // namespace

// Built once, on first use, and returned as const: callers copy it and change the copy.
const MessageHeader& headerTemplate() {
    static const MessageHeader header = makeTemplate();
    return header;
}

// Assembles the value byte by byte, because fields such as the length at offset 2 are not aligned
// for a direct 32-bit load. The caller keeps the offset in range; nothing is checked here.
std::uint16_t readHeader16(const MessageHeader& header, std::size_t offset) {
    return static_cast<std::uint16_t>(header.bytes[offset] | (header.bytes[offset + 1] << 8));
}

std::uint32_t readHeader32(const MessageHeader& header, std::size_t offset) {
    std::uint32_t value = 0;
    // Starts at the highest byte and shifts it up: bytes 78 00 00 00 (hex) give 0x78, which is
    // 120.
    for (int i = 3; i >= 0; --i) value = (value << 8) | header.bytes[offset + i];
    return value;
}

void writeHeader16(MessageHeader& header, std::size_t offset, std::uint16_t value) {
    header.bytes[offset] = static_cast<std::uint8_t>(value);
    header.bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void writeHeader32(MessageHeader& header, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) header.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Message::Message(std::wstring name, std::wstring alias, std::wstring data)
    : m_name(std::move(name)), m_alias(std::move(alias)), m_data(std::move(data)),
      m_header(std::make_unique<MessageHeader>(headerTemplate())) {
    // Header plus the three texts in UTF-16 with their terminators.
    const std::size_t characters = m_name.size() + m_alias.size() + m_data.size();
    // The 6 covers three 2-byte terminators, which size() leaves out. Texts of 2, 1 and 0
    // characters give 108 + 6 + 6 = 120.
    writeHeader32(*m_header, kHeaderTotalLengthOffset,
                  static_cast<std::uint32_t>(kHeaderSize + 2 * characters + 6));
}

MessagePtr createMessage(std::wstring name, std::wstring alias, std::wstring data) {
    MessagePtr message;
    // The status is dropped because the empty pointer already tells the caller about the failure.
    // The alias lookup is inside the guard since it builds strings and can throw too.
    guardedCall([&]() -> ModuleStatus {
        if (alias.empty()) alias = getModuleFileName();
        message = std::make_shared<Message>(std::move(name), std::move(alias), std::move(data));
        return MODULE_STATUS_SUCCESS;
    });
    return message;
}

const std::wstring& getModuleFileName() {
    // An empty result is kept like any other, so a failed lookup is not repeated later.
    static const std::wstring name = []() -> std::wstring {
        HMODULE module = nullptr;
        // The address of this function selects the module that contains it, not the host
        // executable. The reference count stays unchanged, so there is no handle to free.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&getModuleFileName), &module))
            return {};
        wchar_t path[MAX_PATH] = {};
        // Cleared first, since a successful call need not reset the last error and an old value
        // would look like a cut path.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
        // A path that does not fit is cut and reported as an error: no name rather than a wrong one.
        if (length == 0 || length >= MAX_PATH || GetLastError() != ERROR_SUCCESS) return {};
        const std::wstring full(path, length);
        const std::size_t slash = full.rfind(L'\\');
        return slash == std::wstring::npos ? full : full.substr(slash + 1);
    }();
    return name;
}

bool isHeaderFlagSet(const MessageHeader* header, unsigned bit) {
    // A shift by 32 or more is undefined for a 32-bit value, so the range is checked before
    // shifting.
    if (!header || bit > 31) return false;
    return (readHeader32(*header, kHeaderFlagsOffset) >> bit) & 1u;
}

void setHeaderFlag(MessageHeader* header, unsigned bit) {
    if (!header || bit > 31) return;
    // Reads, changes and writes back the whole word, leaving the other bits alone: setting bit 3
    // in 0x1 gives 0x9. This is not atomic, so threads sharing a header need their own lock.
    writeHeader32(*header, kHeaderFlagsOffset, readHeader32(*header, kHeaderFlagsOffset) | (1u << bit));
}

void clearHeaderFlag(MessageHeader* header, unsigned bit) {
    if (!header || bit > 31) return;
    writeHeader32(*header, kHeaderFlagsOffset, readHeader32(*header, kHeaderFlagsOffset) & ~(1u << bit));
}

void clearHeaderReplyId(MessageHeader* header) {
    if (header) std::memset(header->bytes + kHeaderReplyIdOffset, 0, 8);
}

// The result points into the header itself and is valid only as long as that header.
const std::uint8_t* findHeaderExtension(const MessageHeader* header, std::uint16_t type) {
    if (!header || type != kExtensionSession) return nullptr;
    if (readHeader16(*header, kHeaderExtensionTypeOffset) != kExtensionSession) return nullptr;
    return header->bytes + kHeaderSessionExtensionOffset;
}

void copyHeader(MessageHeader* destination, const MessageHeader* source) {
    if (!destination) return;
    *destination = headerTemplate();
    if (!source) return;
    // This field lies within the first 100 bytes, so it can be read before the size of the source
    // is known.
    if (readHeader16(*source, kHeaderExtensionTypeOffset) == kExtensionSession) {
        *destination = *source;
        return;
    }
    // Only the first 100 bytes of a short header may be read.
    std::memcpy(destination->bytes, source->bytes, kShortHeaderSize);
    // The added session extension is 8 bytes, so a received length of 120 becomes 128. The type
    // field must change as well, or findHeaderExtension would not see the extension.
    writeHeader32(*destination, kHeaderTotalLengthOffset,
                  readHeader32(*destination, kHeaderTotalLengthOffset) + 8);
    writeHeader16(*destination, kHeaderExtensionTypeOffset, kExtensionSession);
}

}  // namespace Kelto
