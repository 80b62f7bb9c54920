// The discovery documents: client requests, operation words, the request body, answers with
// their validity rules, URL normalisation and the https rule, and the answer a client sees.
#include "discovery/TvServiceDiscoverySerializer.h"

#include "discovery/EnvironmentStore.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace discoverytest;

namespace {

struct RequestCase {
    const char* name;
    std::string json;
    bool valid;
    // Null means the id is not compared: the 64-character row checks acceptance alone, and invalid
    // rows stop before the comparison.
    const wchar_t* appId;
    const wchar_t* op;
    stringutils::PairList params;
};

}  // namespace

TEST(SDRequest, FromJsonTable) {
    // 64 characters is the longest application id accepted; the table tries this string and the
    // same one with a letter added.
    const std::string id64(64, 'a');
    // Member names match without regard to case and string values are trimmed, but a routing
    // parameter keeps the case of its own name: "K" stays "K". A routing value that is not a
    // string is skipped and the request stays valid, whereas a blank value or an empty name makes
    // the whole request invalid.
    const std::vector<RequestCase> cases = {
        {"plain", R"({"application_id":"app","op":"get","pp_version":"2"})", true, L"app", L"get", {}},
        {"upper-case keys", R"({"Application_ID":" app ","OP":"add","Routing_Params":{"K":"v"}})", true, L"app",
         L"add", {{L"K", L"v"}}},
        {"unlisted member keeps its name and is ignored", R"({"application_id":"a","op":"x","Other":1})", true, L"a",
         L"x", {}},
        {"numeric routing value skipped", R"({"application_id":"a","op":"upd","routing_params":{"n":1,"s":" t "}})",
         true, L"a", L"upd", {{L"s", L"t"}}},
        {"64 characters", "{\"application_id\":\"" + id64 + "\",\"op\":\"get\"}", true, nullptr, L"get", {}},
        {"65 characters", "{\"application_id\":\"" + id64 + "a\",\"op\":\"get\"}", false, nullptr, nullptr, {}},
        {"empty op", R"({"application_id":"a","op":""})", false, nullptr, nullptr, {}},
        {"numeric application id", R"({"application_id":5,"op":"get"})", false, nullptr, nullptr, {}},
        {"empty routing value", R"({"application_id":"a","op":"add","routing_params":{"k":" "}})", false, nullptr,
         nullptr, {}},
        {"empty routing name", R"({"application_id":"a","op":"add","routing_params":{"":"v"}})", false, nullptr,
         nullptr, {}},
        {"no JSON", R"({"application_id":)", false, nullptr, nullptr, {}},
        {"array root", R"([{"application_id":"a","op":"get"}])", false, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SDRequest request;
        EXPECT_EQ(request.FromJson(W(c.json)), c.valid);
        // After a refusal the contents of the request are left unchecked, so callers should not
        // rely on them.
        if (!c.valid) continue;
        if (c.appId) {
            EXPECT_EQ(request.application_id, c.appId);
        }
        EXPECT_EQ(request.op, c.op);
        EXPECT_EQ(request.routing_params, c.params);
    }
}

TEST(SDRequest, ParseOperationWords) {
    // The numbers are the values of the operation enumeration, with 4 for a word that is not
    // known. Blanks around the word and its case do not matter, but the word must match in full:
    // upd is accepted and update is not.
    const std::vector<std::pair<std::wstring, int>> cases = {
        {L"get", 0}, {L" GET\t", 0}, {L"Add", 1}, {L"upd", 2}, {L"RESET", 3},
        {L"gets", 4}, {L"get x", 4}, {L"", 4}, {L"update", 4},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(ParseSDOperation(word), expected) << U(word);
}

TEST(SDInfo, ValidityRulesTable) {
    const Services one{{"QEL_Policy", "https://policy.example.test/"}};
    // The root must be an array whose first element is an object with non-blank strings for
    // application_id, ttl and profile_status. A missing member, a number in place of the string
    // and a blank string all fail alike. The shape of urls is not judged: an object instead of an
    // array still passes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {Answer("app", "100", one), true},
        {"[" + Entry("app", "100", one) + ",5]", true},  // later entries are not judged
        {"{\"application_id\":\"app\",\"ttl\":\"1\",\"profile_status\":\"x\"}", false},  // object root
        {"[]", false},
        {"[5]", false},
        {R"([{"ttl":"1","profile_status":"x"}])", false},
        {R"([{"application_id":"a","profile_status":"x"}])", false},
        {R"([{"application_id":"a","ttl":1,"profile_status":"x"}])", false},  // a numeric ttl reads as empty
        {R"([{"application_id":"a","ttl":"1","profile_status":" "}])", false},
        {R"([{"application_id":"a","ttl":"1","profile_status":"x","urls":{}}])", true},
        {"[{", false},
    };
    for (const auto& [text, valid] : cases) {
        SDInfo info;
        // Three entries are put in beforehand and no text here holds more than two elements, so a
        // count above two would mean old entries survived the read.
        info.entries.resize(3);  // dropped in every case
        EXPECT_EQ(info.FromJson(W(text)), valid) << text;
        EXPECT_LE(info.entries.size(), 2u) << text;
    }
    // An invalid first entry keeps what was read.
    SDInfo info;
    // The ttl is missing, so the result is false although the entry is there. Callers have to look
    // at the result, not at whether entries is empty.
    EXPECT_FALSE(info.FromJson(LR"([{"application_id":"a","profile_status":"x"}])"));
    ASSERT_EQ(info.entries.size(), 1u);
    EXPECT_EQ(info.entries[0].application_id, L"a");
}

TEST(SDInfo, ServiceUrlsAreNormalisedAndOnlyHttpsIsKept) {
    // A has a parenthesised part to cut, B lacks the final slash and C is already in normal form.
    // D is empty, E and G use other schemes, and F shows that the scheme is compared without
    // regard to case while its spelling is kept.
    const Services services{
        {"A", "https://a.test/path(v2)"}, {"B", "https://b.test"}, {"C", "https://c.test/x/"}, {"D", ""},
        {"E", "http://e.test/"},          {"F", "HTTPS://f.test/"}, {"G", "ftp://g.test/"}};
    qeltest::LogCapture log;
    SDInfo info;
    ASSERT_TRUE(info.FromJson(W(Answer("app", "1", services))));
    const auto entries = info.GetServiceEntries();
    // A refused URL empties the field but leaves the service in the list, so the count and the
    // order still match what the server sent.
    ASSERT_EQ(entries.size(), 7u);
    const std::vector<std::wstring> expected{L"https://a.test/path/", L"https://b.test/", L"https://c.test/x/", L"",
                                             L"", L"HTTPS://f.test/", L""};
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].primary_url, expected[i]) << i;
    EXPECT_EQ(entries[0].secondary_url, L"");  // null reads as empty
    EXPECT_TRUE(log.Contains("Refusing service URL that is not https: service E url http://e.test/"));

    EXPECT_EQ(NormaliseServiceUrl(L""), L"");
    // Cutting the parentheses leaves nothing here, and an empty URL gets no slash; a lone "/"
    // would look like a URL to callers that test for empty.
    EXPECT_EQ(NormaliseServiceUrl(L"(x)"), L"");
    EXPECT_EQ(NormaliseServiceUrl(L"https://h/p(a)(b)"), L"https://h/p/");
}

TEST(SDInfo, FindServiceEntryIsExactAndLooksAtTheFirstEntryOnly) {
    SDInfo info;
    // QEL_MSG is listed in the second entry alone, so finding it below would mean the search went
    // past the first.
    ASSERT_TRUE(info.FromJson(W("[" + Entry("a", "1", {{"QEL_Policy", "https://p.test/"}}) + "," +
                                Entry("b", "1", {{"QEL_MSG", "https://m.test/"}}) + "]")));
    SDServiceEntry entry;
    EXPECT_TRUE(info.FindServiceEntry(L"QEL_Policy", entry));
    EXPECT_EQ(entry.primary_url, L"https://p.test/");
    EXPECT_EQ(entry.additional_params.http_method, L"POST");
    EXPECT_FALSE(info.FindServiceEntry(L"qel_policy", entry));
    EXPECT_FALSE(info.FindServiceEntry(L"QEL_MSG", entry));
    // Without entries the search reports nothing found instead of reaching for a first entry that
    // does not exist.
    EXPECT_FALSE(SDInfo{}.FindServiceEntry(L"QEL_Policy", entry));
    EXPECT_TRUE(SDInfo{}.GetServiceEntries().empty());
}

TEST(SDInfo, WritesBackWhatItReadKeepingUnlistedMembers) {
    // primary_id stands for a member the reader has no field for; the blanks around its value show
    // that such values are trimmed as well.
    const std::string text = "[" + Entry("app", "123", {{"QEL_Policy", "https://p.test/"}}, ",\"primary_id\":\" p1 \"") + "]";
    SDInfo info;
    ASSERT_TRUE(info.FromJson(W(text)));
    // Set in memory after reading, so it was not in the received text and has to appear among the
    // members written new.
    info.entries[0].data_status = L"fresh";
    std::wstring out;
    ASSERT_TRUE(info.ToJson(out));
    // The output is parsed again so that the order of the members can be checked without depending
    // on the exact text.
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, out));
    const auto& app = doc[0];
    std::vector<std::wstring> names;
    for (auto m = app.MemberBegin(); m != app.MemberEnd(); ++m) names.emplace_back(m->name.GetString());
    // The received members first, in their order, then the ones written new.
    const std::vector<std::wstring> expected{L"application_id", L"ttl",  L"profile_status", L"primary_id", L"deviceid",
                                             L"urls",           L"hwid", L"swid",           L"data_status"};
    EXPECT_EQ(names, expected);
    EXPECT_STREQ(app[L"primary_id"].GetString(), L"p1");
    EXPECT_STREQ(app[L"data_status"].GetString(), L"fresh");
    EXPECT_STREQ(app[L"urls"][0][L"secondary_url"].GetString(), L"");  // null is written back as ""
    EXPECT_NE(out.find(L"\n    {"), std::wstring::npos);               // four-space indentation

    SDInfo again;
    // The written text must itself pass the validity rules, because a stored answer is read back
    // the same way.
    ASSERT_TRUE(again.FromJson(out));
    EXPECT_EQ(again.entries[0].urls.size(), 1u);
}

TEST(SDInfo, MarkDataStatusFollowsTheTtl) {
    SDInfo info;
    // The ttl is a point in time in seconds, not a duration: 600 s ahead of the clock reads as
    // fresh, one second behind it as stale.
    ASSERT_TRUE(info.FromJson(W(Answer("app", std::to_string(Now() + 600), {}))));
    info.MarkDataStatus();
    EXPECT_EQ(info.entries[0].data_status, L"fresh");
    info.entries[0].ttl = std::to_wstring(Now() - 1);
    // The second call has to overwrite the earlier "fresh"; the status follows the ttl at the time
    // of the call.
    info.MarkDataStatus();
    EXPECT_EQ(info.entries[0].data_status, L"stale");
}

TEST(SDInfo, ClientJsonCarriesIdentityIdsAndPartnerValues) {
    DiscoveryEnvironment env;
    {
        // The ids are written under the record's lock, and the block releases it before
        // ToClientJson runs. A std::mutex is not recursive, so code below that locks it on this
        // thread could not proceed while the test held it.
        std::lock_guard<std::mutex> lock(env.Config().Config().m_recordLock);
        env.Config().Config().m_hardwareId = L"hw-1";
        env.Config().Config().m_softwareId = L"sw-1";
    }
    SDInfo info;
    // count is a number and nested an object. Both are there to show that the client's JSON leaves
    // out unlisted members that are not strings.
    ASSERT_TRUE(info.FromJson(
        W("[" + Entry("app", "5", {}, ",\"primary_id\":\"p\",\"deviceid\":\"old\",\"count\":7,\"nested\":{}") + "]")));

    std::wstring askedFor;
    // Stands in for the partner store: it notes which application it was asked for and returns one
    // pair. askedFor is captured by reference and must outlive the reader.
    const PartnerValueReader reader = [&](const std::wstring& appId, stringutils::PairList& pairs) {
        askedFor = appId;
        pairs = {{L"partner", L"acme"}};
        return true;
    };
    // No stored identity: the entry's device id stays as read.
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, info.ToClientJson(reader)));
    EXPECT_EQ(askedFor, L"app");
    EXPECT_STREQ(doc[0][L"deviceid"].GetString(), L"old");
    EXPECT_STREQ(doc[0][L"hwid"].GetString(), L"hw-1");
    EXPECT_STREQ(doc[0][L"swid"].GetString(), L"sw-1");
    EXPECT_STREQ(doc[0][L"partner"].GetString(), L"acme");
    EXPECT_STREQ(doc[0][L"primary_id"].GetString(), L"p");
    EXPECT_FALSE(doc[0].HasMember(L"count"));
    EXPECT_FALSE(doc[0].HasMember(L"nested"));

    DiscoveryEnvironment::StoreIdentity(L"device-7", L"nonce-7");
    // The same SDInfo is written a second time without being read again, so the stored identity is
    // looked up during the call. It now replaces the entry's own "old".
    ASSERT_TRUE(jsonutils::Parse(doc, info.ToClientJson(reader)));
    EXPECT_STREQ(doc[0][L"deviceid"].GetString(), L"device-7");

    qeltest::LogCapture log;
    SDAppEntry entry;
    // A reader that fails is logged and goes no further; the entry simply gets no partner values.
    ReadPartnerValuesFromDB(entry, [](const std::wstring&, stringutils::PairList&) { return false; });
    EXPECT_TRUE(log.Contains("CTvPartnerValueStore::Get() Failed."));
    // No entries gives an empty array, which a client can still parse.
    EXPECT_EQ(SDInfo{}.ToClientJson(reader), L"[]");
}

TEST(SDRequestDocument, BodyCarriesIdentityLocaleVersionAndEnvironmentPrefix) {
    DiscoveryEnvironment env;
    SDRequest request;
    request.application_id = L"app";
    request.op = L"get";
    request.pp_version = L"7";

    // Builds the body anew at each call, so changes to the request, the identity or the
    // environment in between show up in the next document.
    auto body = [&] {
        jsonutils::Document doc = jsonutils::NewDocument();
        EXPECT_TRUE(jsonutils::Parse(doc, BuildDiscoveryRequest(request)));
        return doc;
    };
    jsonutils::Document doc = body();
    std::vector<std::wstring> names;
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) names.emplace_back(m->name.GetString());
    // The order of the members is part of the check, not just their presence; adding or moving one
    // in the builder changes this list.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"app_list", L"locale", L"client_id", L"nonce", L"op", L"sdk_version",
                                                L"env"}));
    ASSERT_EQ(doc[L"app_list"].Size(), 1u);
    EXPECT_STREQ(doc[L"app_list"][0][L"application_id"].GetString(), L"app");
    EXPECT_STREQ(doc[L"app_list"][0][L"pp_version"].GetString(), L"7");
    // Without routing parameters the member is left out altogether instead of being written as an
    // empty object.
    EXPECT_FALSE(doc[L"app_list"][0].HasMember(L"routing_params"));
    EXPECT_STREQ(doc[L"locale"].GetString(), L"en-US");
    // client_id and nonce are present but empty as long as no identity is stored, so the server
    // sees the same members in both states.
    EXPECT_STREQ(doc[L"client_id"].GetString(), L"");
    EXPECT_STREQ(doc[L"nonce"].GetString(), L"");
    EXPECT_STREQ(doc[L"sdk_version"].GetString(), L"3.3.122.0");
    EXPECT_STREQ(doc[L"env"].GetString(), L"");

    DiscoveryEnvironment::StoreIdentity(L"device-1", L"nonce-1");
    // Of "dev.test" just the part before the dot is sent, which is why env is expected to read
    // "dev".
    ASSERT_TRUE(EnvironmentStore::Set(L"dev.test"));
    request.routing_params = {{L"region", L"eu"}};
    doc = body();
    EXPECT_STREQ(doc[L"client_id"].GetString(), L"device-1");
    EXPECT_STREQ(doc[L"nonce"].GetString(), L"nonce-1");
    EXPECT_STREQ(doc[L"env"].GetString(), L"dev");
    EXPECT_STREQ(doc[L"app_list"][0][L"routing_params"][L"region"].GetString(), L"eu");
}
