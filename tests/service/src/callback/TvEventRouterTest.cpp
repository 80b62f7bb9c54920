// The event routing procedure: which packets and registrations reach the application's library,
// and with which four arguments.
#include "callback/TvEventRouter.h"

#include "service/src/callback/CallbackTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using callbacktest::Library;

namespace {

// Feeds hand-built packets and registrations to CallbackRouting::OnNewEventRouter and checks its
// answer together with the calls the library recorded. The helpers build one matching pair, an
// event and a registration with the same category and id, and each test varies only the version,
// the registration text or the library. The answer alone is not enough, because true is returned
// for a skipped event as well as for a delivered one.
QELEvent::Packet Packet(const std::wstring& version) {
    QELEvent::Packet packet;
    packet.eventid = L"deviceidflip";
    packet.category = L"core";
    packet.eventAppid = L"e4924ad0-c513-11e3-be43-ef8523d0c858";
    packet.version = version;
    packet.eventdata = L"{\"n\":1}";
    return packet;
}

QELEvent::Context Context(const std::wstring& registration) {
    QELEvent::Context context;
    context.registrationdata = registration;
    context.passthrudata = L"pass-through";
    return context;
}

// Backslashes are doubled because the path goes into a JSON string: C:\a.dll must be written as
// C:\\a.dll or the text would not parse to the same path.
std::wstring Registration(const std::wstring& library) {
    return L"{\"eventcategory\":\"core\",\"eventid\":\"deviceidflip\",\"libpath\":\"" +
           stringutils::ReplaceAll(library, L"\\", L"\\\\") + L"\"}";
}

}  // namespace

TEST(EventRouterTest, RoutesVersionOneEventsToTheRegisteredLibrary) {
    callbacktest::CallbackEnvironment environment;
    EXPECT_TRUE(CallbackRouting::OnNewEventRouter(Packet(L"v1"), Context(Registration(Library(L"trusted.dll")))));
    // The record joins the function name and its four arguments with bars: event id, category,
    // event data and pass-through data. The packet's application id and version are not among
    // them.
    EXPECT_EQ(environment.Calls(),
              std::vector<std::wstring>{L"onQELEvent|deviceidflip|core|{\"n\":1}|pass-through"});
}

TEST(EventRouterTest, SkipsUnknownVersionsAndRefusesBadRegistrations) {
    callbacktest::CallbackEnvironment environment;
    const std::wstring good = Registration(Library(L"trusted.dll"));
    // The version is compared by case, so "V1" counts as unknown just like "v2". Both are skipped
    // with the answer true.
    EXPECT_TRUE(CallbackRouting::OnNewEventRouter(Packet(L"V1"), Context(good)));
    EXPECT_TRUE(CallbackRouting::OnNewEventRouter(Packet(L"v2"), Context(good)));
    // This registration lacks the event id and the library path; the next one is empty text. Both
    // give false.
    EXPECT_FALSE(CallbackRouting::OnNewEventRouter(Packet(L"v1"), Context(L"{\"eventcategory\":\"core\"}")));
    EXPECT_FALSE(CallbackRouting::OnNewEventRouter(Packet(L"v1"), Context(L"")));
    // A failing callback does not change the answer: the event was handed on.
    EXPECT_TRUE(CallbackRouting::OnNewEventRouter(Packet(L"v1"), Context(Registration(Library(L"unsigned.dll")))));
    EXPECT_TRUE(environment.Calls().empty());
}
