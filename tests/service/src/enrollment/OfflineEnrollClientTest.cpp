// Offline client ids: who may make one, the rollout bucket, and the id's format and digest.
#include "enrollment/OfflineEnroll_Client.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "security/TvTokenKeyStore.h"
#include "service/src/enrollment/EnrollmentTestSupport.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <vector>

using namespace Torvan::TVQEL;

namespace {
// One of the three application ids that may generate an offline id. The table below also passes it
// in upper case, since the comparison ignores case.
constexpr const wchar_t* kOfflineApp = L"a053060c-3a34-11e4-8a01-005056b7244f";
}

TEST(OfflineRolloutBucketTest, IsTheFnvHashOfBothTextsInOneToHundred) {
    // Computed independently of the code under test.
    EXPECT_EQ(OfflineRolloutBucket(L"sw-id-for-tests", L"offline_enrollment"), 26u);
    // These fixed values pin the hash itself: a change to it would move installations to other
    // buckets and so change who falls within a given throttle.
    EXPECT_EQ(OfflineRolloutBucket(L"00000000-0000-0000-0000-000000000000", L"offline_enrollment"), 54u);
    // An empty software id still hashes to a bucket, 98; refusing it is left to
    // ShouldGenerateOfflineId.
    EXPECT_EQ(OfflineRolloutBucket(L"", L"offline_enrollment"), 98u);
    // The next two ids land on 1 and 100, so both ends of the range are shown to be reachable.
    EXPECT_EQ(OfflineRolloutBucket(L"sw-26", L"offline_enrollment"), 1u);
    EXPECT_EQ(OfflineRolloutBucket(L"sw-21", L"offline_enrollment"), 100u);
    // Random ids check the range more widely, and hashing each one twice shows that the bucket
    // depends on the two texts alone.
    for (int i = 0; i < 500; ++i) {
        const std::wstring id = stringutils::NewGuidString();
        const std::uint32_t bucket = OfflineRolloutBucket(id, L"offline_enrollment");
        EXPECT_GE(bucket, 1u);
        EXPECT_LE(bucket, 100u);
        EXPECT_EQ(OfflineRolloutBucket(id, L"offline_enrollment"), bucket);
    }
}

TEST(OfflineEnrollmentTest, OnlyTheThreeApplicationsAndTheThrottledShareMayGenerate) {
    enrolltest::EnrollmentEnvironment environment;
    struct Case {
        const wchar_t* softwareId;  // its bucket in the comment
        const wchar_t* appId;
        std::int32_t throttle;
        bool allowed;
    };
    // An id is allowed when its bucket is at most the throttle: sw-35, in bucket 21, passes at 21,
    // and sw-21, in bucket 100, passes at 100 but not at 99. A throttle of 0 means the default of
    // 20, and 101 is not taken as a share, or bucket 21 would pass. The core application is
    // refused even with bucket 1 at 100, and so is an empty software id, although its bucket 98
    // would fit.
    const Case cases[] = {
        {L"sw-18", kOfflineApp, 0, true},                                      // 20 <= default 20
        {L"sw-35", kOfflineApp, 0, false},                                     // 21
        {L"sw-35", kOfflineApp, -1, false},
        {L"sw-35", kOfflineApp, 101, false},
        {L"sw-35", kOfflineApp, 21, true},
        {L"sw-21", kOfflineApp, 100, true},                                    // 100
        {L"sw-21", kOfflineApp, 99, false},
        {L"sw-26", kOfflineApp, 1, true},                                      // 1
        {L"sw-18", kOfflineApp, 1, false},
        {L"sw-26", L"A053060C-3A34-11E4-8A01-005056B7244F", 1, true},
        {L"sw-26", L"b2ad1115-45c9-11e4-8a01-005056b7244f", 100, true},
        {L"sw-26", L"015d26cd-0187-4158-bbbe-d0fe26163416", 100, true},
        {L"sw-26", Constants::CoreAppId, 100, false},
        {L"sw-26", L"", 100, false},
        {L"", kOfflineApp, 100, false},
    };
    for (const auto& c : cases) {
        // The software id reaches the client through the configuration and not as an argument, so
        // it has to be set before the call.
        environment.Config().m_softwareId = c.softwareId;
        EXPECT_EQ(OfflineEnrollment::Client().ShouldGenerateOfflineId(c.appId, c.throttle), c.allowed)
            << stringutils::ToUtf8(c.softwareId) << " " << stringutils::ToUtf8(c.appId) << " " << c.throttle;
    }
}

TEST(OfflineEnrollmentTest, MakesAnUpperCaseIdCheckedByTheSharedKey) {
    enrolltest::EnrollmentEnvironment environment;
    CTvTokenKeyStore keys;
    // The digest below is recomputed with the core application's shared key, so that key has to
    // load first.
    ASSERT_TRUE(keys.Load(Constants::CoreAppId));
    std::wstring first;
    for (int i = 0; i < 20; ++i) {
        std::wstring id, temp;
        ASSERT_TRUE(OfflineEnrollment::Client().Generate(id, temp));
        // 32 guid characters, a hyphen, 10 digest characters and 2 closing ones make 45.
        ASSERT_EQ(id.size(), 45u) << stringutils::ToUtf8(id);
        EXPECT_EQ(id[32], L'-');
        // The last two characters repeat the first two of the id.
        EXPECT_EQ(id.substr(43), id.substr(0, 2));
        for (wchar_t c : id) EXPECT_FALSE(std::iswlower(c)) << stringutils::ToUtf8(id);
        const std::wstring guid = id.substr(0, 32);
        EXPECT_EQ(guid.find(L'-'), std::wstring::npos);
        // The digest covers the guid in its final form, upper case and without hyphens, followed
        // directly by the shared key. Hashing the guid before that conversion would give other
        // characters.
        EXPECT_EQ(id.substr(33, 10), stringutils::Sha256Hex(guid + keys.m_sharedKey).substr(0, 10));
        // Unlike the id, the temporary id keeps its four hyphens, hence 36 characters.
        ASSERT_EQ(temp.size(), 36u);
        for (wchar_t c : temp) EXPECT_FALSE(std::iswlower(c));
        // Each id is compared with the one made just before it; in the first round that is an
        // empty string.
        EXPECT_NE(id, first);
        first = id;
    }
}

TEST(OfflineEnrollmentTest, OnlyTheIdsGuidMustBeThereTheTempidIsTakenAsItComes) {
    enrolltest::EnrollmentEnvironment environment;
    // The first guid becomes the id and the second the temporary id. An empty second guid still
    // succeeds and yields an empty temporary id, while an empty first one fails even though a good
    // second guid is waiting.
    const struct {
        std::vector<std::wstring> guids;
        bool generated;
        std::wstring tempId;
    } cases[] = {
        {{L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", L""}, true, L""},
        {{L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", L"ffffffff-0000-1111-2222-333333333333"}, true,
         L"FFFFFFFF-0000-1111-2222-333333333333"},
        {{L"", L"ffffffff-0000-1111-2222-333333333333"}, false, L"kept"},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        // The injected source hands out the row's guids in order and then empty strings, so a
        // further request cannot read past the end.
        OfflineEnrollment::Client client([&] { return next < c.guids.size() ? c.guids[next++] : std::wstring(); });
        // The marker text shows whether an output was written: a failed Generate has to leave both
        // strings as they were.
        std::wstring id = L"kept", temp = L"kept";
        EXPECT_EQ(client.Generate(id, temp), c.generated);
        EXPECT_EQ(temp, c.tempId);
        EXPECT_EQ(id.substr(0, 32), c.generated ? L"0A1B2C3D4E5F60718293A4B5C6D7E8F9" : L"kept");
    }
}
