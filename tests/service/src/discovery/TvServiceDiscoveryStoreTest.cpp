// The stored discovery answers: rows in both files, the row cache and what it answers, expiry,
// and a stored text that no longer parses.
#include "discovery/TvServiceDiscoveryStore.h"

#include "service/src/discovery/DiscoveryTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace discoverytest;

namespace {

// Rows are found by application id, so two requests built for the same id address the same row.
SDRequest For(const std::string& appId) {
    SDRequest request;
    request.application_id = W(appId);
    request.op = L"get";
    return request;
}

}  // namespace

TEST(CTvServiceDiscoveryStore, StoreWritesBothFilesAndReadCarriesTheRowsTtlAndParameters) {
    DiscoveryEnvironment env;
    const SDRequest request = For("app-1");
    const std::wstring text = W(Answer("app-1", "77", {{"QEL_Policy", "https://p.test/"}}));
    // The column gets 500 while the text says 77, so a later read shows which of the two counts. z
    // is given twice, out of order, to exercise both sorting and duplicates.
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {{L"z", L"2"}, {L"a", L"1"}, {L"z", L"3"}}, text, L"500",
                                                L"\"e1\""));
    for (const wchar_t* file : {L"core.db", L"pp.db"}) {
        const auto row = env.Row(file, "app-1");
        // The four columns are the routing parameters as a JSON object, the answer's text, the ttl
        // and the ETag. A missing row would come back with another size, so the size is asserted
        // before indexing.
        ASSERT_EQ(row.size(), 4u) << U(file);
        // Ordered by name, a later duplicate winning.
        stringutils::PairList params;
        ASSERT_TRUE(jsonutils::ParseObjectToPairs(row[0], params));
        EXPECT_EQ(params, (stringutils::PairList{{L"a", L"1"}, {L"z", L"3"}}));
        // Looks at the raw text, since the order is meant to hold in the column itself and not
        // just after parsing.
        EXPECT_LT(row[0].find(L"\"a\""), row[0].find(L"\"z\""));
        EXPECT_EQ(row[1], text);
        EXPECT_EQ(row[2], L"500");
        EXPECT_EQ(row[3], L"\"e1\"");
    }

    SDInfo answer;
    ASSERT_TRUE(CTvServiceDiscoveryStore::Read(request, answer));
    EXPECT_EQ(answer.entries[0].ttl, L"500");  // the column, not the text's "77"
    EXPECT_EQ(answer.entries[0].routingParams, (stringutils::PairList{{L"a", L"1"}, {L"z", L"3"}}));

    // A second store for the same id replaces the row as a whole: the old parameters and the old
    // ETag do not linger when the new ones are empty.
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, text, L"600", L""));
    for (const wchar_t* file : {L"core.db", L"pp.db"}) {
        EXPECT_EQ(env.RowCount(file, "app-1"), 1);  // updated, not added
        EXPECT_EQ(env.Row(file, "app-1")[2], L"600");
        stringutils::PairList params;
        // No parameters are stored as an empty JSON object, not as blank text, so the column still
        // parses.
        EXPECT_TRUE(jsonutils::ParseObjectToPairs(env.Row(file, "app-1")[0], params));
        EXPECT_TRUE(params.empty());
    }
    SDInfo none;
    EXPECT_FALSE(CTvServiceDiscoveryStore::Read(For("other"), none));
}

TEST(CTvServiceDiscoveryStore, EtagComesFromTheCacheOnlyAfterAStore) {
    DiscoveryEnvironment env;
    const SDRequest request = For("app-2");
    std::wstring etag;
    // With no row at all the result is false; that differs from the row with an empty ETag further
    // down, where it is true.
    EXPECT_FALSE(CTvServiceDiscoveryStore::GetEtag(request, etag));

    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, W(Answer("app-2", "1", {})), L"1", L"\"e1\""));
    // Behind the cache's back: the cached ETag still answers.
    ASSERT_TRUE(env.Execute(L"core.db", L"UPDATE tb_servicediscovery SET etag='\"db\"'", {}));
    ASSERT_TRUE(CTvServiceDiscoveryStore::GetEtag(request, etag));
    EXPECT_EQ(etag, L"\"e1\"");

    // A row the cache took from a read has three parts: the ETag comes from the file.
    CTvDbRowCache::ServiceDiscoveryCache().Remove(Constants::TB_SERVICEDISCOVERY, L"app-2");
    SDInfo answer;
    ASSERT_TRUE(CTvServiceDiscoveryStore::Read(request, answer));
    ASSERT_TRUE(CTvServiceDiscoveryStore::GetEtag(request, etag));
    EXPECT_EQ(etag, L"\"db\"");

    // A stored row without an ETag still counts.
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, W(Answer("app-2", "1", {})), L"1", L""));
    // The leftover text shows that the call really writes the empty ETag and does not merely leave
    // the argument as it was.
    etag = L"left";
    EXPECT_TRUE(CTvServiceDiscoveryStore::GetEtag(request, etag));
    EXPECT_EQ(etag, L"");
}

TEST(CTvServiceDiscoveryStore, ExpireTtlMarksAStoredRowOnly) {
    DiscoveryEnvironment env;
    // Expiring an unknown id fails and must not create a row, which the count afterwards confirms.
    EXPECT_FALSE(CTvServiceDiscoveryStore::ExpireTtl(For("nobody")));
    EXPECT_EQ(env.RowCount(L"core.db", "nobody"), 0);

    const SDRequest request = For("app-3");
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, W(Answer("app-3", "1", {})), std::to_wstring(Now() + 600),
                                                L"\"e3\""));
    ASSERT_TRUE(CTvServiceDiscoveryStore::ExpireTtl(request));
    // Zero lies in the past for any current clock, so the row counts as expired in both files
    // while its text and ETag stay.
    for (const wchar_t* file : {L"core.db", L"pp.db"}) EXPECT_EQ(env.Row(file, "app-3")[2], L"0");
    SDInfo answer;
    ASSERT_TRUE(CTvServiceDiscoveryStore::Read(request, answer));
    // The earlier store had put the row in the cache with a ttl 600 s ahead; reading "0" shows the
    // cached copy was expired along with the files.
    EXPECT_EQ(answer.entries[0].ttl, L"0");
    std::wstring etag;
    ASSERT_TRUE(CTvServiceDiscoveryStore::GetEtag(request, etag));
    EXPECT_EQ(etag, L"\"e3\"");  // kept for the revalidation
}

TEST(CTvServiceDiscoveryStore, AStoredTextThatNoLongerParsesReadsAsNoRow) {
    DiscoveryEnvironment env;
    const SDRequest request = For("app-4");
    // The text is good JSON but lacks ttl and profile_status, so it breaks the validity rules.
    // Store writes it without judging it, and the refusal comes when it is read.
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, L"[{\"application_id\":\"app-4\"}]", L"1", L""));
    SDInfo answer;
    EXPECT_FALSE(CTvServiceDiscoveryStore::Read(request, answer));
    std::wstring etag;
    EXPECT_TRUE(CTvServiceDiscoveryStore::GetEtag(request, etag));  // the row is still there
}

TEST(CTvServiceDiscoveryStore, AnUnreadableFolderStoresNothing) {
    DiscoveryEnvironment env;
    // The data folder is a file: no database can be opened in it.
    const std::wstring blocked = env.Folder().File(L"blocked");
    storagetest::WriteBytes(blocked, "x");
    env.Config().Config().m_dataFolder = blocked;
    const SDRequest request = For("app-5");
    // The store reports failure, and the calls after it find nothing: an answer that reached no
    // file must not be served from the cache either.
    EXPECT_FALSE(CTvServiceDiscoveryStore::Store(request, {}, W(Answer("app-5", "1", {})), L"1", L""));
    SDInfo answer;
    EXPECT_FALSE(CTvServiceDiscoveryStore::Read(request, answer));
    std::wstring etag;
    EXPECT_FALSE(CTvServiceDiscoveryStore::GetEtag(request, etag));
    EXPECT_FALSE(CTvServiceDiscoveryStore::ExpireTtl(request));
}
