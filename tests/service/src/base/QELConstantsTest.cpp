// Product constants: application-id comparisons, the table catalogue and the built-in
// service-discovery list.
#include "base/QELConstants.h"

#include "base/JsonUtils.h"

#include <gtest/gtest.h>

#include <set>

using namespace Torvan::TVQEL::Constants;

TEST(QELConstants, ApplicationIdComparisons) {
    EXPECT_TRUE(IsDefaultKeyAppId(CoreAppId));
    EXPECT_TRUE(IsDefaultKeyAppId(KRVAppId));
    EXPECT_TRUE(IsDefaultKeyAppId(SecondInternalAppId));
    EXPECT_FALSE(IsDefaultKeyAppId(L"E4924AD0-C513-11E3-BE43-EF8523D0C858"));  // exact comparison
    EXPECT_TRUE(IsOfflineEnrollmentAppId(L"015D26CD-0187-4158-BBBE-D0FE26163416"));
    EXPECT_FALSE(IsOfflineEnrollmentAppId(CoreAppId));
    EXPECT_TRUE(IsKrvFallbackExcluded(L"EB8E0511-F15F-4B76-93C5-D7363EF0851D"));
    const auto& keys = DefaultKeys();
    // Only the lengths of the two keys are checked, so a literal that was cut short or gained a
    // character is noticed without repeating the keys here.
    EXPECT_EQ(std::wstring(keys.appKey).size(), 32u);
    EXPECT_EQ(std::wstring(keys.sharedKey).size(), 44u);
    EXPECT_EQ(keys.hashIterations, 1000);
    EXPECT_EQ(keys.securePaddingLength, 6);
}

// The set drops duplicates, so a size of 30 proves that no name occurs twice. The first and last
// names pin the ends of the list, and adding a table means changing both counts.
TEST(QELConstants, ThirtyDistinctTables) {
    const auto names = TableNames();
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(std::wstring(names.front()), L"tb_servicediscovery");
    EXPECT_EQ(std::wstring(names.back()), L"tb_retrymessages");
    EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()).size(), 30u);
}

TEST(QELConstants, BuiltInDiscoveryList) {
    jsonutils::Document doc = jsonutils::NewDocument();
    // The fatal checks come first because the code below indexes into the document, which is only
    // valid for an array that has an element.
    ASSERT_TRUE(jsonutils::Parse(doc, BuiltInServiceDiscoveryList()));
    ASSERT_TRUE(doc.IsArray());
    ASSERT_EQ(doc.Size(), 1u);
    const auto& app = doc[0];
    EXPECT_STREQ(app[L"application_id"].GetString(), CoreAppId);
    // The values are strings even where they look like a number or a boolean, so "0" here and
    // "false" below are compared as text.
    EXPECT_STREQ(app[L"ttl"].GetString(), L"0");
    EXPECT_STREQ(app[L"profile_status"].GetString(), L"unknown");
    const auto& urls = app[L"urls"];
    ASSERT_EQ(urls.Size(), 11u);
    std::set<std::wstring> hosts;
    for (const auto& u : urls.GetArray()) {
        EXPECT_TRUE(u[L"secondary_url"].IsNull());
        EXPECT_STREQ(u[L"additional_params"][L"randomize"].GetString(), L"false");
        const std::wstring url = u[L"primary_url"].GetString();
        ASSERT_EQ(url.rfind(L"https://", 0), 0u);
        const std::wstring host = url.substr(8, url.find(L'/', 8) - 8);
        EXPECT_NE(host.find(L"%s"), std::wstring::npos) << url.c_str();
        // The placeholder must be inside the host but not at its start, so some fixed text always
        // comes before it.
        EXPECT_GT(host.find(L"%s"), 0u);
        hosts.insert(host);
        const std::wstring name = u[L"service_name"].GetString();
        if (name == L"QEL_GenAnalytics") {
            EXPECT_EQ(url.find(L'/', 8), std::wstring::npos) << url.c_str();
        }
        if (name == L"QEL_MSG") {
            EXPECT_EQ(url.substr(url.size() - 10), L"/messaging");
        }
    }
    // Eleven URLs with three of them on one host leave 11 - 2 = 9 different hosts.
    EXPECT_EQ(hosts.size(), 9u);  // command tracker, messaging and GNS share one host
}
