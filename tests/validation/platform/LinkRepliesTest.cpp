// Covers the results list over the driver's record kinds 3 and 4: its count, every way of
// reading an entry, and records whose entries do not fit.
#include <gtest/gtest.h>

#include "tests/validation/platform/LinkStandIn.h"
#include "validation/core/BoundedText.h"
#include "validation/platform/LinkReplies.h"

namespace validation::testing {
namespace {

// Turns a record built by DriverRecord into a results list and reads it back in all its forms. The
// first test runs the same two entries through record kinds 4 and 3 and checks the full view and
// the enumerating calls against them. The second spoils a good record in three ways and expects
// ResultsRecordFits and the list to agree that nothing can be read. ListOver returns a counted
// list, so each test releases what it gets.
IValidationResultList* ListOver(const Bytes& record)
{
    // The list is read after the statement that made it, while the record passed in may be a
    // temporary that ends with that statement, so the bytes go into memory of their own.
    auto* copy = static_cast<uint8_t*>(AllocMemory(record.size()));
    std::memcpy(copy, record.data(), record.size());
    return ValidationResultList::Create(copy, record.size(), true);
}

TEST(ValidationResultList, ReadsEntriesOfBothRecordKinds)
{
    const std::vector<DriverEntry> entries = {
        {L"C:\\app.exe", kStatusVerified | 0x10, 0x9, 1, 7},
        {L"C:\\bad.dll", kStatusNotTrusted, 0, 0, 5},
    };
    for (const uint32_t kind : {4u, 3u}) {
        SCOPED_TRACE(kind);
        const bool full = kind == 4;
        IValidationResultList* list = ListOver(DriverRecord(entries, kind));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->GetCount(), 2u);

        ValidationEntryView view{};
        // The index works both ways: it names the entry to read and comes back as the next one,
        // here 0 in and 1 out.
        view.index = 0;
        ASSERT_TRUE(list->GetEntry(&view));
        EXPECT_EQ(view.version, 1u);
        EXPECT_EQ(view.index, 1u);
        EXPECT_STREQ(view.path, L"C:\\app.exe");
        EXPECT_EQ(view.isMainImage, 1);
        EXPECT_EQ(view.statusFlags, kStatusVerified | 0x10);
        EXPECT_EQ(view.privilegeMask, 0x9u);
        EXPECT_STREQ(view.subject, L"CN=Signer");
        EXPECT_NE(view.signerKey, nullptr);
        // Kind 3 entries end before the issuer. The source entry still had an issuer and a trust
        // result of 7, so null and 0 show that the list does not read past the short entry.
        if (full) {
            EXPECT_STREQ(view.issuer, L"CN=Issuer");
            EXPECT_EQ(view.trustResult, 7u);
        } else {
            EXPECT_EQ(view.issuer, nullptr);
            EXPECT_EQ(view.trustResult, 0u);
        }

        DWORD index = 1;
        // The outputs start with values the second entry does not have, so one left unwritten
        // would fail the checks below.
        const wchar_t* path = nullptr;
        BYTE isMain = 9;
        BOOL verified = TRUE;
        DWORD mask = 9;
        ASSERT_TRUE(list->NextVerified(&index, &path, &isMain, &verified, &mask, nullptr, nullptr));
        EXPECT_STREQ(path, L"C:\\bad.dll");
        EXPECT_EQ(isMain, 0);
        EXPECT_FALSE(verified);
        EXPECT_EQ(index, 2u);
        EXPECT_FALSE(list->NextVerified(&index, &path, &isMain, &verified, &mask, nullptr, nullptr));
        index = 0;
        ASSERT_TRUE(list->NextVerifiedShort(&index, &path, &isMain, &verified, &mask));
        EXPECT_TRUE(verified);
        EXPECT_EQ(mask, 0x9u);
        DWORD status = 0;
        const wchar_t* subject = nullptr;
        // The index is 1 after the call above, so this reads the second entry without being set
        // again. Outputs that are not wanted are passed as null.
        ASSERT_TRUE(list->NextWithoutIssuer(&index, nullptr, nullptr, &status, nullptr, &subject, nullptr));
        EXPECT_EQ(status, kStatusNotTrusted);
        EXPECT_STREQ(subject, L"CN=Signer");

        // Past the end the view is emptied.
        view.index = 2;
        view.path = L"x";
        EXPECT_FALSE(list->GetEntry(&view));
        EXPECT_EQ(view.path, nullptr);
        // A count of 2 after one AddRef shows that Create handed out exactly one reference.
        EXPECT_EQ(list->AddRef(), 2u);
        EXPECT_EQ(list->Release(), 1u);
        EXPECT_EQ(list->Release(), 0u);
    }
}

TEST(ValidationResultList, RecordsThatDoNotFitHoldNoEntries)
{
    Bytes full = DriverRecord({{L"C:\\a"}});
    Bytes otherKind = full;
    Store32(otherKind, 0, 0);
    Bytes countTooLarge = full;
    // The count is the last field of the 40-byte header. It now claims two entries where the
    // record has room for one.
    Store32(countTooLarge, 36, 2);
    Bytes shortHeader(full.begin(), full.begin() + 39);
    for (const Bytes* record : {&otherKind, &countTooLarge, &shortHeader}) {
        EXPECT_FALSE(ResultsRecordFits(record->data(), record->size()));
        IValidationResultList* list = ListOver(*record);
        EXPECT_EQ(list->GetCount(), 0u);
        DWORD index = 0;
        EXPECT_FALSE(list->Next(&index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        list->Release();
    }
    EXPECT_TRUE(ResultsRecordFits(full.data(), full.size()));
    // A header alone, with a count of 0, is a valid record. It differs from the 39-byte one above
    // by a single byte.
    EXPECT_TRUE(ResultsRecordFits(DriverRecord({}).data(), 40));
}

}  // namespace
}  // namespace validation::testing
