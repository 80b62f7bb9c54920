// The environment: what each stored text selects for the discovery host and the built-in list's
// hosts, the texts refused, the single write, and the names kept for the process.
#include "discovery/EnvironmentStore.h"

#include "base/JsonUtils.h"
#include "base/QELConstants.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace Torvan::TVQEL;
using namespace discoverytest;

namespace {

// Hosts of the built-in list's services, in list order.
std::vector<std::wstring> ListHosts(const std::wstring& list) {
    std::vector<std::wstring> hosts;
    jsonutils::Document doc = jsonutils::NewDocument();
    // A list that does not parse gives no hosts, which the callers' checks on the count or on the
    // names then report.
    if (!jsonutils::Parse(doc, list)) return hosts;
    for (const auto& service : doc[0][L"urls"].GetArray()) {
        const std::wstring url = service[L"primary_url"].GetString();
        hosts.push_back(url.substr(8, url.find(L'/', 8) - 8));
    }
    return hosts;
}

// Uses the same cut as ListHosts and likewise expects an https URL. Without a path the length runs
// past the end, and the rest of the text is returned.
std::wstring HostOf(const std::wstring& url) { return url.substr(8, url.find(L'/', 8) - 8); }

}  // namespace

TEST(EnvironmentStore, RulesTable) {
    struct Case {
        const char* name;
        std::optional<std::wstring> stored;  // none: nothing stored; written behind the store's back
        bool unreadable;
        // The URL is built as sd, infix, qelcloud, a dot and the top-level domain. For a.b the
        // infix is .a. and the domain b, giving sd.a.qelcloud.b; a third label is ignored. A null
        // prefix means that GetPrefix must fail.
        const wchar_t *infix, *tld, *url, *prefix;
        bool errorLine;
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, false, L".", L"com", L"https://sd.qelcloud.com/applicationurls", L"", false},
        {"default", L".", false, L".", L"com", L"https://sd.qelcloud.com/applicationurls", L"", false},
        {"a.b", L"a.b", false, L".a.", L"b", L"https://sd.a.qelcloud.b/applicationurls", L"a", false},
        {"a", L"a", false, L".a.", L"com", L"https://sd.a.qelcloud.com/applicationurls", L"a", false},
        {"a.b.c", L"a.b.c", false, L".a.", L"b", L"https://sd.a.qelcloud.b/applicationurls", L"a", false},
        {"trailing dot", L"a.", false, L".a.", L"com", L"https://sd.a.qelcloud.com/applicationurls", L"a", false},
        {"test names", L"dev.test", false, L".dev.", L"test", L"https://sd.dev.qelcloud.test/applicationurls", L"dev",
         false},
        {"unreadable table", std::nullopt, true, L"", L"com", L"https://sdqelcloud.com/applicationurls", nullptr, false},
        {"stored before the check: redirect", L"x.evil.example/", false, L".", L"com",
         L"https://sd.qelcloud.com/applicationurls", L"", true},
        {"stored before the check: user info", L"a@evil", false, L".", L"com",
         L"https://sd.qelcloud.com/applicationurls", L"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryEnvironment env;
        if (c.stored) {
            // Goes in through SQL because Set would refuse the two bad texts, and the point is how
            // reading copes with them.
            ASSERT_TRUE(env.Execute(L"core.db", L"INSERT INTO tb_environment (env) VALUES(?)", {*c.stored}));
        }
        if (c.unreadable) {
            // A plain file takes the place of the data folder, so no database can be opened below
            // it. The failed read differs from an empty table: the infix lacks even its dot, which
            // gives sdqelcloud.com.
            const std::wstring blocked = env.Folder().File(L"blocked");
            storagetest::WriteBytes(blocked, "x");
            env.Config().Config().m_dataFolder = blocked;
        }
        // The capture starts before the read, since the error line is written while the names are
        // read.
        qeltest::LogCapture log;
        // Reads the table anew for each case. BuildDiscoveryUrl would not do here, as it keeps its
        // first good result for the process.
        const EnvironmentNames names = ReadEnvironmentNames();
        EXPECT_EQ(names.infix, c.infix);
        EXPECT_EQ(names.topLevelDomain, c.tld);
        EXPECT_EQ(DiscoveryUrlFor(names), c.url);
        // A start value that no case expects, so a GetPrefix that succeeds without writing its
        // result is noticed.
        std::wstring prefix = L"unset";
        EXPECT_EQ(EnvironmentStore::GetPrefix(prefix), c.prefix != nullptr);
        if (c.prefix) {
            EXPECT_EQ(prefix, c.prefix);
        }
        EXPECT_EQ(log.Contains("is no environment name; using the default environment"), c.errorLine);
    }
}

TEST(EnvironmentStore, SetRefusesWhatIsNoEnvironmentName) {
    const std::vector<std::wstring> refused = {L"a/b", L"a@b", L"a:443", L"a..b", L".a", L"..", L"a b", L"a\u00e9",
                                               L"a.b/", L"a_b", L"a.b..", L"a?b", L"a#b", L"a\\b", L"a%2fb"};
    DiscoveryEnvironment env;
    qeltest::LogCapture log;
    for (const auto& text : refused) {
        EXPECT_FALSE(EnvironmentStore::IsValid(text)) << U(text);
        // Set also returns false when an environment is stored already, so this alone does not
        // prove that the text was refused. The read after the loop and the final Set show that the
        // table stayed empty.
        EXPECT_FALSE(EnvironmentStore::Set(text)) << U(text);
    }
    EXPECT_TRUE(log.Contains("Refusing environment 'a/b'"));
    std::wstring stored = L"unset";
    ASSERT_TRUE(EnvironmentStore::Get(stored));
    EXPECT_EQ(stored, L"");  // nothing was written, so a good name can still be stored
    // A single trailing dot is accepted although a leading one is not, and hyphens, digits and
    // capitals are allowed.
    for (const wchar_t* good : {L".", L"a", L"a.b", L"a.b.c", L"a.", L"dev-1.test", L"A9.Z"})
        EXPECT_TRUE(EnvironmentStore::IsValid(good)) << U(good);
    EXPECT_TRUE(EnvironmentStore::Set(L"dev.test"));
}

TEST(EnvironmentStore, TheFirstEnvironmentStaysForGood) {
    DiscoveryEnvironment env;
    std::wstring value;
    // On a table without a row, GetOrDot answers with the default, and reading it stores nothing:
    // the Set that follows still succeeds.
    ASSERT_TRUE(EnvironmentStore::GetOrDot(value));
    EXPECT_EQ(value, L".");
    ASSERT_TRUE(EnvironmentStore::Set(L"a.b"));
    EXPECT_FALSE(EnvironmentStore::Set(L"c.d"));
    // Even the value already stored is refused, so false from Set does not mean that the
    // environment differs from the one asked for.
    EXPECT_FALSE(EnvironmentStore::Set(L"a.b"));
    ASSERT_TRUE(EnvironmentStore::Get(value));
    EXPECT_EQ(value, L"a.b");
    EXPECT_FALSE(EnvironmentStore::IsDefault(value));

    // A second data folder becomes the active configuration, so the environment stored above is
    // out of sight and the first Set works again.
    DiscoveryEnvironment other;
    ASSERT_TRUE(EnvironmentStore::Set(L""));  // stores the default, which then stays too
    ASSERT_TRUE(EnvironmentStore::Get(value));
    EXPECT_EQ(value, L".");
    EXPECT_TRUE(EnvironmentStore::IsDefault(value));
    EXPECT_FALSE(EnvironmentStore::Set(L"a"));
}

TEST(EnvironmentStore, BuiltInHostsTakeTheInfixBeforeTheBaseDomain) {
    struct Case {
        const wchar_t* env;
        const wchar_t* host;  // of QEL_Basic_Enroll
    };
    // The built-in hosts keep their own top-level domain whatever the environment names.
    const std::vector<Case> cases = {{L".", L"enroll.qelcloud.com"},     {L"a.b", L"enroll.a.qelcloud.com"},
                                     {L"a", L"enroll.a.qelcloud.com"},   {L"a.b.c", L"enroll.a.qelcloud.com"},
                                     {L"", L"enrollqelcloud.com"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.env));
        // Takes the infix alone, which is why the domain b of a.b never reaches these hosts. Each
        // call starts from the list's own pattern: two cases in a row with the infix .a. do not
        // pile up to a.a.
        ApplyEnvironmentToDefaultList(NamesForEnvironment(c.env).infix);
        const auto hosts = ListHosts(DefaultServiceList());
        // Stops the test before hosts[0] is read from a list that came back empty or short.
        ASSERT_EQ(hosts.size(), 11u);
        EXPECT_EQ(hosts[0], c.host);
        // A double dot would mean that the infix was joined to a dot already there, and a
        // remaining %s that it was not filled in. The last 12 characters are compared without a
        // leading dot, because an empty infix leaves none.
        for (const auto& host : hosts) {
            EXPECT_EQ(host.find(L".."), std::wstring::npos) << U(host);
            EXPECT_EQ(host.find(L"%s"), std::wstring::npos) << U(host);
            EXPECT_EQ(host.substr(host.size() - 12), L"qelcloud.com") << U(host);
        }
    }
}

TEST(EnvironmentStore, EveryNameTheTestsUseIsInTheNamespacesHostsFile) {
    const auto listed = cloudsim::Simulator::CloudHostNames();
    // An empty list would make each lookup below fail with a misleading message, so the test ends
    // here in that case.
    ASSERT_FALSE(listed.empty());
    auto has = [&](const std::wstring& host) {
        return std::find(listed.begin(), listed.end(), U(host)) != listed.end();
    };
    for (const wchar_t* env : {L".", L"dev.test"}) {
        SCOPED_TRACE(U(env));
        // Both hosts of an environment are looked up, the discovery host and those of the built-in
        // list. They can differ in top-level domain: for dev.test the first ends in test and the
        // others in com.
        const EnvironmentNames names = NamesForEnvironment(env);
        EXPECT_TRUE(has(HostOf(DiscoveryUrlFor(names)))) << U(DiscoveryUrlFor(names));
        ApplyEnvironmentToDefaultList(names.infix);
        for (const auto& host : ListHosts(DefaultServiceList())) EXPECT_TRUE(has(host)) << U(host);
    }
}

TEST(EnvironmentStore, DiscoveryUrlAndListAreKeptForTheProcess) {
    // The first build of the process (each case of this program runs in a process of its own).
    DiscoveryEnvironment env;
    ASSERT_TRUE(EnvironmentStore::Set(L"dev.test"));
    EXPECT_EQ(BuildDiscoveryUrl(), L"https://sd.dev.qelcloud.test/applicationurls");
    // Changes the row behind the store's back. If the second build read the table again, its URL
    // would name other instead of dev.
    ASSERT_TRUE(env.Execute(L"core.db", L"UPDATE tb_environment SET env='other'", {}));
    EXPECT_EQ(BuildDiscoveryUrl(), L"https://sd.dev.qelcloud.test/applicationurls");
    EXPECT_EQ(ListHosts(DefaultServiceList())[0], L"enroll.dev.qelcloud.com");
}

TEST(EnvironmentStore, ATableThatCouldNotBeReadIsReadAgainAtTheNextDiscovery) {
    // The first build of the process, while the data folder is not usable.
    DiscoveryEnvironment env;
    // Kept so that the usable folder can be put back for the second half of the test.
    const std::wstring dataFolder = env.Config().Config().m_dataFolder;
    const std::wstring blocked = env.Folder().File(L"blocked");
    storagetest::WriteBytes(blocked, "x");
    env.Config().Config().m_dataFolder = blocked;
    qeltest::LogCapture log;
    EXPECT_EQ(BuildDiscoveryUrl(), L"https://sdqelcloud.com/applicationurls");
    EXPECT_TRUE(log.Contains("The environment could not be read; it is read again at the next discovery"));
    // The list was built from the same failed read, so its hosts lack the dot as well.
    EXPECT_EQ(ListHosts(DefaultServiceList())[0], L"enrollqelcloud.com");

    env.Config().Config().m_dataFolder = dataFolder;
    // Succeeds because the failed read left no environment behind in the table.
    ASSERT_TRUE(EnvironmentStore::Set(L"dev.test"));
    // Unlike a good result, one from a failed read is not kept: this build reads the table again,
    // and the list's hosts are rebuilt with it.
    EXPECT_EQ(BuildDiscoveryUrl(), L"https://sd.dev.qelcloud.test/applicationurls");
    EXPECT_EQ(ListHosts(DefaultServiceList())[0], L"enroll.dev.qelcloud.com");
}
