// Covers the SDK error record: a fresh record is empty, and the HRESULT of a failure is taken
// from the low 32 bits of its code.
#include "base/TvSdkError.h"

#include <gtest/gtest.h>

using Torvan::TVQEL::TvSdkError;

TEST(TvSdkErrorTest, FreshRecordIsEmptyAndSetFillsBothFields) {
    TvSdkError error;
    EXPECT_EQ(error.code, 0);
    EXPECT_TRUE(error.message.empty());
    error.Set(13, L"policy");
    EXPECT_EQ(error.code, 13);
    EXPECT_EQ(error.message, L"policy");
}

TEST(TvSdkErrorTest, HResultOfAFailure) {
    const std::pair<std::int64_t, std::uint32_t> cases[] = {
        {10, 0x8004030Au},
        {25, 0x80040319u},
        {35, 0x80040323u},
        {1, 0x80040301u},
        {0x100000002LL, 0x80040302u},  // only the low 32 bits count
    };
    for (const auto& [code, expected] : cases) {
        TvSdkError error;
        error.Set(code, L"m");
        EXPECT_EQ(error.ToHResult(), expected) << code;
    }
}
