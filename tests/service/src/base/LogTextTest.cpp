// The log forms of outside text: identifiers by prefix and length, URLs with their identifier
// segments and query values shortened, and long texts cut to a head and their length.
#include "base/LogText.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

TEST(LogText, AnIdShowsItsFirstFourCharactersAndItsLength) {
    EXPECT_EQ(MaskedId(L"0123456789ABCDEF0123456789ABCDEF-0123456789AB"), L"0123...(45)");
    EXPECT_EQ(MaskedId(L"ab"), L"ab...(2)");
    EXPECT_EQ(MaskedId(L""), L"(empty)");
}

TEST(LogText, UrlsKeepTheirPlaceAndLoseTheirIdentifiers) {
    const struct {
        const wchar_t* url;
        const wchar_t* logged;
    } cases[] = {
        // The pending-command pull: application id, client id and the query value.
        {L"https://cmd.qa.base.test/Commands/Pending/Next/e4924ad0-c513-11e3-be43-ef8523d0c858/"
         L"ClientId(0123456789ABCDEF0123456789ABCDEF-0123456789AB)/?isClientConnected=false",
         L"https://cmd.qa.base.test/Commands/Pending/Next/e492...(36)/ClientId(0123...(45))/"
         L"?isClientConnected=fals...(5)"},
        {L"https://gns.base.test/GlobalNotifyClient/ClientID(ABCDEFGHIJ)", L"https://gns.base.test/GlobalNotifyClient/"
                                                                           L"ClientID(ABCD...(10))"},
        // Fixed service paths, host and port stay as they are.
        {L"https://enroll.base.test:8443/SyncClientId", L"https://enroll.base.test:8443/SyncClientId"},
        {L"https://ls.base.test/lightstreamer/create_session.txt", L"https://ls.base.test/lightstreamer/create_session.txt"},
        {L"https://sd.base.test", L"https://sd.base.test"},
        // Every query value, also next to an empty one and a bare name.
        {L"https://c.base.test/cache?account=9f8e7d6c&empty=&flag", L"https://c.base.test/cache?account=9f8e...(8)&empty=&"
                                                                   L"flag...(4)"},
        {L"https://c.base.test?token=secretvalue", L"https://c.base.test?token=secr...(11)"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskedUrl(c.url), c.logged) << c.url;
}

TEST(LogText, ALongTextKeepsItsHeadAndShowsItsLength) {
    EXPECT_EQ(CappedText(std::wstring(1024, L'x')), std::wstring(1024, L'x'));
    EXPECT_EQ(CappedText(std::wstring(1025, L'x')), std::wstring(1024, L'x') + L"...(1025 characters)");
    EXPECT_EQ(CappedText(L"abcdef", 3), L"abc...(6 characters)");
    EXPECT_EQ(CappedText(L""), L"");
}
