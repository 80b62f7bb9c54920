// Messages of the module-core bus: the header's template and total length, the default alias,
// the flag and reply-id helpers, the copy-in of received headers and the status names.
#include "msgbus/message/Message.h"
#include "msgbus/message/ModuleStatus.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Kelto;

TEST(Message, NewHeaderIsTheTemplateWithTheTotalLength) {
    const Message message(L"n", L"a", L"d");
    const MessageHeader& header = *message.getHeader();
    EXPECT_EQ(readHeader16(header, 0), 1);
    EXPECT_EQ(readHeader32(header, 2), 120u);  // 108 + 2 x 3 characters + 6
    EXPECT_EQ(readHeader32(header, 6), 0u);
    EXPECT_EQ(readHeader16(header, 10), 2);
    // This range includes the reply id at 92 to 99, so a new message carries none.
    for (std::size_t i = 12; i < 100; ++i) EXPECT_EQ(header.bytes[i], 0) << "byte " << i;
    // The last 8 bytes are the extension: its type field, its size of 8 and the session id. The 11
    // here is the same value that at offset 10 means no extension follows.
    EXPECT_EQ(readHeader16(header, 100), 11);
    EXPECT_EQ(readHeader16(header, 102), 8);
    EXPECT_EQ(readHeader32(header, 104), 0u);
    EXPECT_EQ(message.getName(), L"n");
    EXPECT_EQ(message.getAlias(), L"a");
    EXPECT_EQ(message.getData(), L"d");
}

TEST(Message, EmptyAliasBecomesTheModuleNameBeforeTheLengthIsCounted) {
    // In this test program the code lies in the program itself.
    EXPECT_EQ(getModuleFileName(), L"msgbus_tests.exe");
    const MessagePtr message = createMessage(L"", L"", L"");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->getAlias(), L"msgbus_tests.exe");
    // The default alias has 16 characters, which gives 108 + 32 + 6 = 146. Counting before the
    // alias was filled in would give only 114.
    EXPECT_EQ(readHeader32(*message->getHeader(), 2), 108u + 2 * 16 + 6);
    const MessagePtr named = createMessage(L"QEL.cat.1", L"QEL_Core", L"{}");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->getAlias(), L"QEL_Core");
}

TEST(Message, FlagAndReplyIdHelpers) {
    Message message(L"n", L"a", L"d");
    MessageHeader* header = message.getHeader();
    // Bits 0 and 31 are the two ends of the flag word, so together they read 0x80000001.
    setHeaderFlag(header, 0);
    setHeaderFlag(header, 31);
    EXPECT_TRUE(isHeaderFlagSet(header, 0));
    EXPECT_TRUE(isHeaderFlagSet(header, 31));
    EXPECT_FALSE(isHeaderFlagSet(header, 4));
    EXPECT_EQ(readHeader32(*header, 6), 0x80000001u);
    clearHeaderFlag(header, 0);
    EXPECT_EQ(readHeader32(*header, 6), 0x80000000u);
    // Bit numbers outside the word change nothing.
    setHeaderFlag(header, 32);
    // Shifting a 32-bit value by 32 is undefined in C++, so the helpers must check the number
    // before they build a mask.
    EXPECT_FALSE(isHeaderFlagSet(header, 32));
    EXPECT_EQ(readHeader32(*header, 6), 0x80000000u);

    for (std::size_t i = 92; i < 100; ++i) header->bytes[i] = 0xAB;
    // The bytes on either side of the reply id get values of their own, to show that the clearing
    // stays within 92 to 99.
    header->bytes[91] = 0x11;
    header->bytes[100] = 0x22;
    clearHeaderReplyId(header);
    for (std::size_t i = 92; i < 100; ++i) EXPECT_EQ(header->bytes[i], 0);
    EXPECT_EQ(header->bytes[91], 0x11);
    EXPECT_EQ(header->bytes[100], 0x22);
}

TEST(Message, FindHeaderExtension) {
    Message message(L"n", L"a", L"d");
    MessageHeader* header = message.getHeader();
    // The result points into the header itself and not to a copy, so it is valid only as long as
    // the message.
    EXPECT_EQ(findHeaderExtension(header, 2), header->bytes + 100);
    EXPECT_EQ(findHeaderExtension(header, 3), nullptr);  // even with 2 at offset 10
    writeHeader16(*header, 10, 11);
    // The extension bytes are still in place, but type 11 at offset 10 says that they do not
    // count.
    EXPECT_EQ(findHeaderExtension(header, 2), nullptr);
    EXPECT_EQ(findHeaderExtension(nullptr, 2), nullptr);
}

TEST(Message, CopyHeaderOfReceivedHeaders) {
    MessageHeader received{};
    // Every byte gets a different value, i + 1, so a misplaced copy would show: byte 50 must
    // arrive as 51. Length and type are overwritten afterwards.
    for (std::size_t i = 0; i < 108; ++i) received.bytes[i] = static_cast<std::uint8_t>(i + 1);

    // A 100-byte header: its first 100 bytes, 8 more in the length, the template's extension.
    writeHeader32(received, 2, 200);
    writeHeader16(received, 10, 11);
    MessageHeader out{};
    copyHeader(&out, &received);
    EXPECT_EQ(readHeader32(out, 2), 208u);
    EXPECT_EQ(readHeader16(out, 10), 2);
    EXPECT_EQ(out.bytes[50], 51);
    EXPECT_EQ(readHeader16(out, 100), 11);
    EXPECT_EQ(readHeader16(out, 102), 8);
    EXPECT_EQ(readHeader32(out, 104), 0u);

    // An unknown extension type counts as a 100-byte header too.
    writeHeader16(received, 10, 7);
    copyHeader(&out, &received);
    EXPECT_EQ(readHeader16(out, 10), 2);
    EXPECT_EQ(readHeader32(out, 104), 0u);

    // A 108-byte header is carried whole, session id included.
    writeHeader16(received, 10, 2);
    writeHeader32(received, 104, 7);
    copyHeader(&out, &received);
    // The whole header matches, length included: it stays at 200, since 8 is added only when the
    // extension is supplied by the copy.
    EXPECT_EQ(0, memcmp(out.bytes, received.bytes, 108));
    EXPECT_EQ(readHeader32(out, 104), 7u);

    // No source: the template.
    copyHeader(&out, nullptr);
    EXPECT_EQ(0, memcmp(out.bytes, headerTemplate().bytes, 108));
}

TEST(Message, StatusNames) {
    // 0x80000015 and 0x80000016 lie on either side of the end of the named run, and 0x800000FF is
    // a single name beyond it. 0x80000000 and 1 show that neither the high bit alone nor a small
    // number is enough for a name.
    const struct {
        ModuleStatus code;
        const wchar_t* name;
    } cases[] = {
        {0, L"MODULE_STATUS_SUCCESS"},
        {0x80000001, L"MODULE_STATUS_NOT_SUPPORTED"},
        {0x80000008, L"MODULE_STATUS_INVALID_PARAMETER"},
        {0x8000000A, L"MODULE_STATUS_NOT_FOUND"},
        {0x8000000F, L"MODULE_STATUS_UNKNOWN_EXCEPTION"},
        {0x80000015, L"MODULE_STATUS_SESSION_INVALID"},
        {0x80000016, L"MODULE_STATUS_UNKNOWN"},
        {0x800000FF, L"MODULE_STATUS_INVALID_STATE"},
        {0x80000000, L"MODULE_STATUS_UNKNOWN"},
        {1, L"MODULE_STATUS_UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_STREQ(moduleStatusName(c.code), c.name) << std::hex << c.code;
}

TEST(Message, GuardedCallTurnsExceptionsIntoAStatus) {
    EXPECT_EQ(guardedCall([] { return MODULE_STATUS_NOT_FOUND; }), MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(guardedCall([]() -> ModuleStatus { throw std::runtime_error("x"); }), MODULE_STATUS_UNKNOWN_EXCEPTION);
    // An int is not a std::exception, so this passes only if the guard catches everything.
    EXPECT_EQ(guardedCall([]() -> ModuleStatus { throw 5; }), MODULE_STATUS_UNKNOWN_EXCEPTION);
}
