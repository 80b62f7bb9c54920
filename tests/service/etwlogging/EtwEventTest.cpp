// The bytes of one provider event: the 80-byte header, its two MOF fields and the payload.
#include "etwlogging/EtwEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace ETWLogging;

namespace {

// Checks the bytes that BuildPayload, FillEventRecord, ClassLevelFor and PayloadBuffer produce,
// without sending an event. Counted and Le build the expected payload independently of the
// library. At copies a value out of raw memory at a fixed offset, so a header member that moves or
// changes size fails here even though code using it by name would still compile.
template <class T>
T At(const void* base, std::size_t offset) {
    T value{};
    std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof value);
    return value;
}

// Expected form of a string field: a 16-bit character count, then each UTF-16 unit, low byte first
// and with no terminator. The count is in characters, not bytes: L"host.exe" gives 08 00, then 16
// bytes, 18 in all.
std::vector<std::uint8_t> Counted(const wchar_t* text) {
    std::vector<std::uint8_t> out;
    const std::size_t n = std::wcslen(text);
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<std::uint8_t>(text[i] & 0xFF));
        out.push_back(static_cast<std::uint8_t>(text[i] >> 8));
    }
    return out;
}

// Shifting by 8 * i puts the lowest byte first, so -7 cast to 32 bits comes out as F9 FF FF FF.
void Le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

TEST(EtwEvent, PayloadFieldsInOrderWithoutPadding) {
    EventPayload fields;
    fields.processId = 0x11223344;
    fields.threadId = 0x55667788;
    fields.processImageName = L"host.exe";
    fields.file = L"src\\a.cpp";
    fields.function = L"N::C::F";
    fields.line = -7;
    fields.moduleFileName = L"lib.dll";
    fields.moduleVersion = L"1.2.3.4";
    fields.component = L"\u00e9QEL";  // non-ASCII stays UTF-16LE
    fields.messageLength = 0x0102030405060708ULL;
    PayloadBuffer payload;
    BuildPayload(fields, payload);

    std::vector<std::uint8_t> expected;
    Le(expected, 0x11223344, 4);
    Le(expected, 0x55667788, 4);
    for (const wchar_t* s : {L"host.exe", L"src\\a.cpp", L"N::C::F"}) {
        const auto c = Counted(s);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    Le(expected, static_cast<std::uint32_t>(-7), 4);
    for (const wchar_t* s : {L"lib.dll", L"1.2.3.4", L"\u00e9QEL"}) {
        const auto c = Counted(s);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    Le(expected, 0x0102030405060708ULL, 8);
    // The sizes must agree before memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(payload.Size(), expected.size());
    EXPECT_EQ(std::memcmp(payload.Data(), expected.data(), expected.size()), 0);
}

TEST(EtwEvent, HeaderLayout) {
    PayloadBuffer payload;
    // Four payload bytes, which is the length expected at offset 56.
    payload.AppendU32(42);
    const char message[] = "hello";
    TraceEventRecord record;
    FillEventRecord(record, 4, payload, message, 5);
    const void* bytes = &record;
    EXPECT_EQ(At<std::uint16_t>(bytes, 0), 80);                // size
    EXPECT_EQ(At<std::uint8_t>(bytes, 4), 1);                  // class type
    EXPECT_EQ(At<std::uint8_t>(bytes, 5), 4);                  // class level
    EXPECT_EQ(At<std::uint16_t>(bytes, 6), 2);                 // class version
    EXPECT_EQ(At<std::uint32_t>(bytes, 44), 0x120000u);        // traced GUID, MOF pointers
    const GUID guid = At<GUID>(bytes, 24);
    EXPECT_EQ(std::memcmp(&guid, &kEventClassGuid, sizeof guid), 0);
    EXPECT_EQ(kEventClassGuid.Data1, 0xCD1DAAD0u);
    EXPECT_EQ(kEventClassGuid.Data4[7], 0x66);
    // The record holds the addresses of the payload and the message, not copies, so both must
    // outlive its use. Each field takes 16 bytes: 48 + 16 = 64, and 64 + 16 = 80, the header's
    // size.
    EXPECT_EQ(At<std::uint64_t>(bytes, 48), reinterpret_cast<std::uint64_t>(payload.Data()));
    EXPECT_EQ(At<std::uint32_t>(bytes, 56), 4u);
    EXPECT_EQ(At<std::uint64_t>(bytes, 64), reinterpret_cast<std::uint64_t>(message));
    EXPECT_EQ(At<std::uint32_t>(bytes, 72), 5u);
    // The four bytes behind each 32-bit length must be zero, not left over from the stack.
    EXPECT_EQ(At<std::uint32_t>(bytes, 60), 0u);
    EXPECT_EQ(At<std::uint32_t>(bytes, 76), 0u);
}

TEST(EtwEvent, ClassLevelOutsideOneToFiveIsThree) {
    struct Case { std::uint32_t level; UCHAR expected; };
    for (const Case& c : {Case{0, 3}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 5}, Case{6, 3},
                          Case{9, 3}, Case{0xFFFFFFFF, 3}}) {
        EXPECT_EQ(ClassLevelFor(c.level), c.expected) << c.level;
    }
}

TEST(EtwEvent, PayloadBufferGrowsPastItsInlineBytes) {
    PayloadBuffer buffer;
    for (std::uint32_t i = 0; i < 64; ++i) buffer.AppendU32(i);  // exactly 256 bytes
    EXPECT_FALSE(buffer.OnHeap());
    // Two bytes past 256 force the move to the heap; the loop below proves that the inline bytes
    // were carried over.
    buffer.AppendU16(0xBEEF);
    EXPECT_TRUE(buffer.OnHeap());
    ASSERT_EQ(buffer.Size(), 258u);
    for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(At<std::uint32_t>(buffer.Data(), i * 4), i);
    EXPECT_EQ(At<std::uint16_t>(buffer.Data(), 256), 0xBEEF);

    PayloadBuffer counted;
    // 70000 characters do not fit a 16-bit count, so the text is cut to 65535 to keep count and
    // content in step: 2 + 131070 bytes.
    const std::wstring huge(70000, L'x');
    counted.AppendCounted(huge);
    EXPECT_EQ(At<std::uint16_t>(counted.Data(), 0), 0xFFFF);
    EXPECT_EQ(counted.Size(), 2u + 0xFFFF * 2);
}
