// The validation records' sizes and the rules that keep their status words consistent.
#include <gtest/gtest.h>

#include "validation/core/ValidationRecords.h"

namespace validation {
namespace {

TEST(ValidationRecords, RecordWithoutEntriesIsOnlyItsHeader)
{
    // 40 bytes is the header alone and 6232 bytes each entry, so two entries give 40 + 12464 =
    // 12504.
    EXPECT_EQ(ValidationResultsSize(0), 40u);
    EXPECT_EQ(ValidationResultsSize(2), 40u + 2 * 6232u);
    ValidationResultsHeader header{};
    // The entries must begin exactly where the header ends; otherwise the size rule and the entry
    // pointer would disagree about the layout.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ResultsEntries(&header)) - reinterpret_cast<uint8_t*>(&header), 40);
}

TEST(ValidationRecords, VerifiedAndNotTrustedExcludeEachOther)
{
    uint32_t flags = kStatusChainTrusted | kStatusNotTrusted;
    MarkVerified(flags);
    // Setting one verdict bit clears the other, while the chain bit, which is independent of both,
    // stays as it was.
    EXPECT_EQ(flags, kStatusChainTrusted | kStatusVerified);
    MarkNotTrusted(flags);
    EXPECT_EQ(flags, kStatusChainTrusted | kStatusNotTrusted);
    flags = kStatusProtectedFile;
    MarkNotTrusted(flags);
    // The literal pins the real bit values, so renumbering the constants fails here even if they
    // still agree with each other.
    EXPECT_EQ(flags, 0x401u);
}

TEST(ValidationRecords, UndeterminedPrivilegeIsFlaggedAndPassesAnyTest)
{
    ValidationEntry entry{};
    MarkVerified(entry.statusFlags);
    MarkPrivilegeUndetermined(entry);
    EXPECT_EQ(entry.privilegeMask, kPrivilegeUndetermined);
    EXPECT_NE(entry.statusFlags & kStatusUndetermined, 0u);
    EXPECT_TRUE(GrantsPrivilege(entry.statusFlags, entry.privilegeMask, 0x8));
    // Only the status word changes here. The mask still reads undetermined, so the refusal that
    // follows comes from the lost verdict.
    MarkNotTrusted(entry.statusFlags);
    EXPECT_FALSE(GrantsPrivilege(entry.statusFlags, entry.privilegeMask, 0x8));
    EXPECT_FALSE(GrantsPrivilege(kStatusVerified, 0x1, 0x8));
}

// The library's own decisions read the all-ones mask as no privilege at all.
TEST(ValidationRecords, UndeterminedPrivilegeHoldsNothingForTheLibrary)
{
    // A mask must hold the required bits: 0x9 holds 0x8, 0x1 does not. A plain bit test would let
    // the all-ones mask pass both of its rows, so HoldsPrivilege has to treat it separately.
    struct Case {
        uint32_t mask;
        uint32_t required;
        bool holds;
    } cases[] = {
        {0x9, 0x8, true}, {0x9, 0x9, true}, {0x1, 0x8, false}, {0, 0x1, false},
        {kPrivilegeUndetermined, 0x1, false}, {kPrivilegeUndetermined, 0x8, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HoldsPrivilege(c.mask, c.required), c.holds) << c.mask << " " << c.required;
    EXPECT_TRUE(HoldsAnyPrivilege(0x1));
    EXPECT_FALSE(HoldsAnyPrivilege(0));
    EXPECT_FALSE(HoldsAnyPrivilege(kPrivilegeUndetermined));
}

}  // namespace
}  // namespace validation
