// Discovery as the lower layers reach it through their base interfaces: one client per call, the
// caller's module handed on, the serialized answer and its service entries.
#include "discovery/TvServiceDiscoveryAccess.h"

#include "runtime/TvComponent.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace discoverytest;

TEST(CTvServiceDiscoveryAccess, LookupAndAnswerThroughTheInterfaces) {
    DiscoveryEnvironment env;
    cloudsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.StartByName(&error)) << error;
    Script script;
    // The ttl lies 900 s ahead, so the answer is still fresh for the later calls and they need no
    // further request.
    script.answer = Answer("app", std::to_string(Now() + 900),
                           {{"QEL_Policy", "https://policy.qelcloud.com/a/"}, {"QEL_MSG", "https://msg.qelcloud.com/"}});
    ASSERT_TRUE(sim.State("applicationurls", script.ToJson()));

    // The caller's second name, policy, must turn up in the log as the module; that shows the
    // component was passed through to the client.
    TvComponent caller(L"policyclient", L"policy", 0);
    qeltest::LogCapture log;
    ITvServiceUrlLookup& lookup = CTvServiceDiscoveryAccess::Instance();
    std::vector<std::wstring> urls;
    ASSERT_TRUE(lookup.GetServersForService(L"app", false, true, &caller, L"QEL_Policy", urls));
    EXPECT_EQ(urls, std::vector<std::wstring>{L"https://policy.qelcloud.com/a/"});
    EXPECT_TRUE(log.Contains("Module : policy"));
    // An empty application id is refused. The caller may be null, as the successful call further
    // down also shows.
    EXPECT_FALSE(lookup.GetServersForService(L"", false, true, nullptr, L"QEL_Policy", urls));

    ITvServiceDiscoveryAccess& access = CTvServiceDiscoveryAccess::Instance();
    std::wstring answer;
    ASSERT_TRUE(access.GetSerializedSDInfo(L"app", false, true, nullptr, answer));
    EXPECT_NE(answer.find(L"\"data_status\": \"fresh\""), std::wstring::npos);
    // The names come in the order the server listed them, QEL_Policy before QEL_MSG.
    EXPECT_EQ(access.GetServiceEntries(answer), (std::vector<std::wstring>{L"QEL_Policy", L"QEL_MSG"}));
    SDServiceEntry entry;
    ASSERT_TRUE(access.FindServiceEntry(answer, L"QEL_MSG", entry));
    EXPECT_EQ(entry.primary_url, L"https://msg.qelcloud.com/");
    EXPECT_FALSE(access.FindServiceEntry(answer, L"QEL_GNS", entry));
    // Text that does not parse gives an empty list, so a caller cannot tell it from an answer
    // without services.
    EXPECT_TRUE(access.GetServiceEntries(L"not json").empty());
    EXPECT_EQ(DiscoveryRequests(sim).size(), 1u);  // the later calls found the stored answer fresh
}
