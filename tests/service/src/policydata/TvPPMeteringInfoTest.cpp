// Metering texts: their checks (lengths, header safety), storing them for applications but not
// for the service's own, the cache filled once from the table, and what a bad stored text gives.
#include "policydata/TvPPMeteringInfo.h"

#include "service/src/storage/StorageTestSupport.h"
#include "policydata/TvAppIdStore.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {

// Both the table and the process-wide cache are in play here. The folder is new for each test, the
// cache is not, so tests that fill it use application ids of their own or run in a child process.
class MeteringTest : public ::testing::Test {
protected:
    // The folder has to be declared before the config, which is built from its path and is
    // destroyed first.
    storagetest::TempFolder folder{L"meter"};
    storagetest::ActiveConfig config{folder.Path()};

    std::wstring StoredText(const std::wstring& appId) {
        // Opening a missing file would create an empty one.
        CTvDatabase db;
        // Exists must be asked first, as the short circuit keeps OpenPlain away from a missing
        // file.
        if (!folder.Exists(L"pp.db") || !storagetest::OpenPlain(db, folder.File(L"pp.db"))) return L"<no file>";
        return storagetest::ReadOne(db, L"SELECT ppMeteringData FROM tb_appid WHERE app_id=?", {appId});
    }

    // Child-process bodies: 0 when everything held.
    int FirstReadFillsTheCache() {
        // Written by an earlier run of the service, or behind its back: the second text no longer
        // passes the checks and is not sent.
        CTvAppIdStore::StorePPMeteringInfo(L"app-a", L"{\"k\":\"v\"}");
        // Writing through CTvAppIdStore goes past the checks of SetPPMeteringInfo; that is how a
        // value of 300 characters, over the limit of 256, gets into the table.
        CTvAppIdStore::StorePPMeteringInfo(L"app-b", L"{\"k\":\"" + std::wstring(300, L'x') + L"\"}");
        // This row exists, but its metering column is NULL, so the application must count as
        // having no metering text.
        CTvAppIdStore::Store({L"app-c", L"no metering"});
        storagetest::LogCapture log;
        CTvPPMeteringRequest a, b, c;
        // Each failing step returns its own number, which becomes the exit code of the child and
        // tells in the parent's message where it stopped.
        if (!CTvPPMeteringInfo::GetPPMeteringInfo(L"app-a", a) || a.pairs != stringutils::PairList{{L"k", L"v"}})
            return 1;
        if (!log.Contains("Performing Sync from db")) return 2;
        // A text that fails the checks still leaves its pair in the request, so the result is
        // false although one pair is there.
        if (CTvPPMeteringInfo::GetPPMeteringInfo(L"app-b", b) || b.pairs.size() != 1) return 3;
        if (CTvPPMeteringInfo::GetPPMeteringInfo(L"app-c", c)) return 4;
        // The later reads must have found the cache filled, without going to the table again.
        return log.Contains("Sync from db already happened") ? 0 : 5;
    }

    // The stored text is good and only the access to it fails, so the second attempt can succeed
    // once the folder is back.
    int FailedFillIsTriedAgain() {
        CTvAppIdStore::StorePPMeteringInfo(L"app-a", L"{\"k\":\"v\"}");
        storagetest::WriteBytes(folder.File(L"blocker"), "x");
        // A path below a plain file cannot be created, so opening the database fails.
        config.Config().m_dataFolder = folder.File(L"blocker");
        storagetest::LogCapture log;
        CTvPPMeteringRequest a;
        if (CTvPPMeteringInfo::GetPPMeteringInfo(L"app-a", a)) return 1;
        if (!log.Contains("Sync from db Failed") || !log.Contains("AppId PPMeteringInfo db sync failed")) return 2;
        config.Config().m_dataFolder = folder.Path();
        // If the failed attempt had marked the cache as filled, app-a would stay unknown here and
        // the result would be 3.
        return CTvPPMeteringInfo::GetPPMeteringInfo(L"app-a", a) && a.pairs.size() == 1 ? 0 : 3;
    }
};

// Nothing is escaped. A caller that passes \\r\\n in its literal puts a JSON escape into the text,
// and the real line break appears only when the text is parsed.
std::wstring Object(const std::wstring& name, const std::wstring& value) {
    return L"{\"" + name + L"\":\"" + value + L"\"}";
}

}  // namespace

TEST_F(MeteringTest, LoadChecks) {
    // Exactly 256 characters are still accepted, for name and value alike; the cases that add one
    // more are refused.
    const std::wstring n256(256, L'n'), v256(256, L'v');
    // The count of pairs is checked for refused texts too, because the pairs are collected before
    // they are judged: {"ok":"1","":"x"} is refused and still leaves two. An empty logged text
    // means that the log is not looked at.
    struct Case {
        std::wstring text;
        bool accepted;
        size_t pairs;
        std::string logged;
        bool lengthEvent;
    };
    const Case cases[] = {
        {L"", false, 0, "", false},
        {L"not json", false, 0, "Failed to load input json not json as deserialize failed", false},
        {L"[\"a\"]", false, 0, "Input Json [\"a\"] is empty", false},
        {L"{\"n\":1,\"o\":{\"x\":\"y\"}}", false, 0, "is empty", false},
        {L"{\"k\":\"v\",\"n\":5}", true, 1, "", false},
        {L"{\" k \":\" v \",\"k2\":\"v2\"}", true, 2, "", false},
        {Object(n256, v256), true, 1, "", false},
        {Object(n256 + L"n", L"v"), false, 1, "", true},
        {Object(L"k", v256 + L"v"), false, 1, "", true},
        {Object(L"k", L"   "), false, 1, "", true},
        {L"{\"ok\":\"1\",\"\":\"x\"}", false, 2, "", true},
        // Pairs that would not stay one header line.
        {Object(L"k", L"v\\r\\nQEL-TrackAppId: evil"), false, 1, "refused", false},
        {Object(L"a\\r\\nX-Injected", L"v"), false, 1, "refused", false},
        {Object(L"bad name", L"v"), false, 1, "refused", false},
        {Object(L"na:me", L"v"), false, 1, "refused", false},
        {Object(L"k", L"tab\\there"), false, 1, "refused", false},
        {Object(L"k\\u00e9", L"v"), false, 1, "refused", false},
        {Object(L"X-Partner.Id_2", L"caf\\u00e9 & more; ok=1"), true, 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Each case gets its own config so that its telemetry holds only the packets of this case.
        storagetest::ActiveConfig local(folder.Path());
        storagetest::LogCapture log;
        CTvPPMeteringRequest request;
        EXPECT_EQ(request.Load(c.text), c.accepted);
        EXPECT_EQ(request.pairs.size(), c.pairs);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
        const auto packets = local.Telemetry().Packets();
        if (c.lengthEvent) {
            // Only an empty or overlong name or value sends an event, and just one. Texts refused
            // for header characters are logged but send nothing, which the else branch checks.
            ASSERT_EQ(packets.size(), 1u);
            const auto& p = packets[0];
            // The event is sent under the service's own id, one of those for which
            // StoredForApplicationsOnly expects metering texts to be refused.
            EXPECT_EQ(p.origin.appId, L"e4924ad0-c513-11e3-be43-ef8523d0c858");
            EXPECT_EQ(p.origin.module, L"core");
            EXPECT_EQ(p.origin.component, L"PPMetering");
            EXPECT_EQ(p.origin.location, L"Torvan::TVQEL::CTvPPMeteringRequest::Load");
            ASSERT_EQ(p.events.size(), 1u);
            EXPECT_EQ(p.events[0].type, L"log");
            EXPECT_EQ(p.events[0].name, L"QEL_Metering json ky or val is empty or >256 langth");
            // The event carries the input as it was passed, before any trimming.
            EXPECT_EQ(p.events[0].data.at(L"input"), c.text);
        } else {
            EXPECT_TRUE(packets.empty());
        }
    }
    // The table above only counts pairs, so the trimming of names and values is checked here.
    CTvPPMeteringRequest trimmed;
    ASSERT_TRUE(trimmed.Load(L"{\" k \":\" v \"}"));
    EXPECT_EQ(trimmed.pairs, (stringutils::PairList{{L"k", L"v"}}));
}

TEST_F(MeteringTest, StoredForApplicationsOnly) {
    // The two blanks after the comma would be lost if the text were written anew from its pairs,
    // so they show that the original text is stored.
    const std::wstring text = L"{\"partner\":\"p1\",  \"sku\":\"s2\"}";
    // Upper and lower case forms are both listed because the comparison ignores case.
    for (const wchar_t* internal : {L"E4924AD0-C513-11E3-BE43-EF8523D0C858", L"KRV", L"krv",
                                    L"d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43", L"19d9d9d8-49be-4624-9925-78b60551327c"}) {
        storagetest::LogCapture log;
        EXPECT_FALSE(CTvPPMeteringInfo::SetPPMeteringInfo(internal, text));
        EXPECT_TRUE(log.Contains(" app is core QEL app,setting PPMeteringInfo not allowed")) << log.Text();
        EXPECT_NE(StoredText(internal).front(), L'{');
        CTvPPMeteringRequest none;
        EXPECT_FALSE(CTvPPMeteringInfo::GetPPMeteringInfo(internal, none));
    }

    storagetest::LogCapture log;
    // The cache outlives a test within the process, so this id is not used by the other tests.
    const std::wstring app = L"3f0c9d4e-0000-4000-8000-00000000a001";
    ASSERT_TRUE(CTvPPMeteringInfo::SetPPMeteringInfo(app, text));
    EXPECT_EQ(StoredText(app), text);  // exactly as given
    EXPECT_TRUE(log.Contains("Stored PPMeteringInfo {\"partner\":\"p1\",  \"sku\":\"s2\"} in local cache for app "
                             "3f0c9d4e-0000-4000-8000-00000000a001"));
    CTvPPMeteringRequest request;
    EXPECT_TRUE(CTvPPMeteringInfo::GetPPMeteringInfo(app, request));
    EXPECT_EQ(request.pairs, (stringutils::PairList{{L"partner", L"p1"}, {L"sku", L"s2"}}));

    CTvPPMeteringRequest other;
    EXPECT_FALSE(CTvPPMeteringInfo::GetPPMeteringInfo(L"no-such-app", other));
    EXPECT_TRUE(other.pairs.empty());

    // A replaced text replaces the pairs.
    ASSERT_TRUE(CTvPPMeteringInfo::SetPPMeteringInfo(app, L"{\"only\":\"one\"}"));
    // A new request is used so that pairs left from the earlier read cannot be mistaken for the
    // result.
    CTvPPMeteringRequest again;
    EXPECT_TRUE(CTvPPMeteringInfo::GetPPMeteringInfo(app, again));
    EXPECT_EQ(again.pairs, (stringutils::PairList{{L"only", L"one"}}));
}

TEST_F(MeteringTest, PairsThatWouldInjectHeadersAreNeverStored) {
    const std::wstring app = L"3f0c9d4e-0000-4000-8000-00000000a002";
    // The line break is tried once in the value and once in the name, since both become part of a
    // header.
    for (const std::wstring& text : {Object(L"k", L"v\\r\\nac: forged"), Object(L"k\\nac", L"v")}) {
        storagetest::LogCapture log;
        EXPECT_FALSE(CTvPPMeteringInfo::SetPPMeteringInfo(app, text));
        EXPECT_TRUE(log.Contains("refused"));
        EXPECT_NE(StoredText(app).front(), L'{');
    }
}

TEST_F(MeteringTest, AFailedWriteLeavesTheCache) {
    const std::wstring app = L"3f0c9d4e-0000-4000-8000-00000000a003";
    storagetest::WriteBytes(folder.File(L"blocker"), "x");
    config.Config().m_dataFolder = folder.File(L"blocker");
    {
        storagetest::LogCapture log;
        EXPECT_FALSE(CTvPPMeteringInfo::SetPPMeteringInfo(app, L"{\"k\":\"v\"}"));
        EXPECT_TRUE(log.Contains("Updating Cache and DB for 3f0c9d4e-0000-4000-8000-00000000a003 app with "
                                 "{\"k\":\"v\"} PPMeteringInfo failed"));
    }
    config.Config().m_dataFolder = folder.Path();
    CTvPPMeteringRequest request;
    // The folder is readable again, so a false can only mean that the text is in neither the table
    // nor the cache. A cache updated in spite of the failed write would answer true.
    EXPECT_FALSE(CTvPPMeteringInfo::GetPPMeteringInfo(app, request));
}

// The cache is filled once per process, so these run in child processes of their own.
TEST_F(MeteringTest, FirstReadFillsTheCacheFromTheTable) {
    // In this style the child starts the test program afresh instead of going on from a fork, so
    // its cache is unfilled even if earlier tests have filled the one here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(FirstReadFillsTheCache()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MeteringTest, AFailedFillIsTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(FailedFillIsTriedAgain()), ::testing::ExitedWithCode(0), "");
}
