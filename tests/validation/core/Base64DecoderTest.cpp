// Base64 decoding across line breaks, in pieces with the state carried, and into a full buffer.
#include <gtest/gtest.h>

#include <string>

#include "validation/core/Base64Decoder.h"

namespace validation {
namespace {

// Pins what Base64Decode writes and how much input it reports as consumed. Decode runs a whole
// text in one call without carried state and expects all of it to be consumed, skipped characters
// included. The split test takes that result as its reference for two calls sharing one state, and
// the last test checks where decoding halts.
std::string Decode(const std::string& text)
{
    uint8_t buffer[256];
    uint32_t consumed = 0;
    uint32_t n = Base64Decode(text.c_str(), static_cast<uint32_t>(text.size()), buffer, sizeof buffer, nullptr,
                              &consumed);
    EXPECT_EQ(consumed, text.size());
    return std::string(reinterpret_cast<char*>(buffer), n);
}

TEST(Base64Decoder, LineBreaksAndOtherCharactersAreIgnored)
{
    EXPECT_EQ(Decode("TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"), "Many hands make light work.");
    EXPECT_EQ(Decode("TWFueSBoYW5k\r\ncyBtYWtlIGxp\nZ2h0IHdvcmsu\r\n"), "Many hands make light work.");
    // The three groups give "M", "Ma" and "Man", so padding in the middle of the text doesn't end
    // the decoding.
    EXPECT_EQ(Decode("TQ==TWE=TWFu"), "MMaMan") << "'=' ends each group";
    EXPECT_EQ(Decode("T W\tF u !"), "Man");
    EXPECT_EQ(Decode("+/+/"), "\xFB\xFF\xBF");
}

TEST(Base64Decoder, PiecesWithTheStateCarriedGiveTheSameBytes)
{
    const std::string text = "TWFueSBo\r\nYW5kcyBt\r\nYWtlIGxpZ2h0IHdvcmsu";
    const std::string whole = Decode(text);
    // The range takes in both ends, so one of the two pieces is empty at 0 and at text.size().
    // Other splits fall inside a group or between '\r' and '\n'.
    for (size_t split = 0; split <= text.size(); ++split) {
        uint8_t buffer[64];
        // Starts at 0 and goes to both calls, since it holds the bits of a group that the first
        // piece left unfinished.
        uint32_t state = 0;
        uint32_t consumed = 0;
        uint32_t first = Base64Decode(text.c_str(), static_cast<uint32_t>(split), buffer, sizeof buffer, &state,
                                      &consumed);
        EXPECT_EQ(consumed, split);
        uint32_t second = Base64Decode(text.c_str() + split, static_cast<uint32_t>(text.size() - split),
                                       buffer + first, sizeof buffer - first, &state, &consumed);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), first + second), whole) << "split at " << split;
    }
}

TEST(Base64Decoder, StopsAtAFullBufferAndAtTheTerminator)
{
    uint8_t buffer[2];
    uint32_t state = 0;
    uint32_t consumed = 0;
    EXPECT_EQ(Base64Decode("TWFu", 4, buffer, 2, &state, &consumed), 2u);
    // Three characters carry 18 bits: two whole bytes fill the buffer and two bits stay in state.
    // The next call adds the six bits of 'u' to them and gets 'n'.
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(Base64Decode("TWFu" + consumed, 4 - consumed, buffer, 2, &state, &consumed), 1u);
    EXPECT_EQ(buffer[0], 'n');
    uint8_t wide[8];
    // The length given is no real bound here, so only the terminator can stop the call. The four
    // units before it are counted as consumed, the terminator is not.
    EXPECT_EQ(Base64Decode(L"TWFu\0TWFu", 0xFFFFFFFF, wide, sizeof wide, nullptr, &consumed), 3u);
    EXPECT_EQ(consumed, 4u);
}

}  // namespace
}  // namespace validation
