// A message of the module-core bus: three texts and the 108-byte binary header shared with the
// outside bus library, plus the rules this library applies to that header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Kelto {

// 108 bytes, little-endian, no padding. Offsets: 0 fixed value 1; 2 total length; 6 flag bits;
// 10 type of the first extension (2 session extension present, 11 none); 12..91 carried as they
// are; 92 reply identifier; 100 the session extension: next type, length 8, session id.
struct MessageHeader {
    std::uint8_t bytes[108];
};
static_assert(sizeof(MessageHeader) == 108, "the header is a wire format");

inline constexpr std::size_t kHeaderSize = 108;
inline constexpr std::size_t kShortHeaderSize = 100;
inline constexpr std::size_t kHeaderTotalLengthOffset = 2;
inline constexpr std::size_t kHeaderFlagsOffset = 6;
inline constexpr std::size_t kHeaderExtensionTypeOffset = 10;
inline constexpr std::size_t kHeaderReplyIdOffset = 92;
inline constexpr std::size_t kHeaderSessionExtensionOffset = 100;
inline constexpr std::size_t kHeaderSessionIdOffset = 104;
inline constexpr std::uint16_t kExtensionSession = 2;
inline constexpr std::uint16_t kExtensionNone = 11;

// Flag bits of the word at offset 6.
inline constexpr unsigned kFlagReply = 0;
inline constexpr unsigned kFlagNoNonReplyCopy = 3;
inline constexpr unsigned kFlagNonReplyCopyFollows = 4;

// What every new header starts as.
const MessageHeader& headerTemplate();

std::uint16_t readHeader16(const MessageHeader& header, std::size_t offset);
std::uint32_t readHeader32(const MessageHeader& header, std::size_t offset);
void writeHeader16(MessageHeader& header, std::size_t offset, std::uint16_t value);
void writeHeader32(MessageHeader& header, std::size_t offset, std::uint32_t value);

class Message {
public:
    // Allocates the header from the template and computes its total length.
    Message(std::wstring name, std::wstring alias, std::wstring data);
    virtual ~Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    const std::wstring& getName() const { return m_name; }
    const std::wstring& getAlias() const { return m_alias; }
    const std::wstring& getData() const { return m_data; }
    MessageHeader* getHeader() { return m_header.get(); }
    const MessageHeader* getHeader() const { return m_header.get(); }

private:
    std::wstring m_name;
    std::wstring m_alias;
    std::wstring m_data;
    std::unique_ptr<MessageHeader> m_header;
};

using MessagePtr = std::shared_ptr<Message>;

// Empty when construction threw. An empty alias is replaced by getModuleFileName().
MessagePtr createMessage(std::wstring name, std::wstring alias, std::wstring data);

// The file name of the module holding this code ("TvQELMsgBusDLL.dll"), computed once per
// process; empty when it cannot be read.
const std::wstring& getModuleFileName();

// Bits 0-31 of the flag word; other bit numbers test false and change nothing.
bool isHeaderFlagSet(const MessageHeader* header, unsigned bit);
void setHeaderFlag(MessageHeader* header, unsigned bit);
void clearHeaderFlag(MessageHeader* header, unsigned bit);
void clearHeaderReplyId(MessageHeader* header);
// The 8-byte session extension when asked for type 2 and the header says it is present.
const std::uint8_t* findHeaderExtension(const MessageHeader* header, std::uint16_t type);
// Rebuilds a header received from the outside library: a 108-byte one is copied whole, any
// other is taken as a 100-byte header and given the template's session extension.
void copyHeader(MessageHeader* destination, const MessageHeader* source);

}  // namespace Kelto
