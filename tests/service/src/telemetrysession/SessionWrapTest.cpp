// The telemetry session scope: what it records, when it posts, and what a detached session keeps.
#include "telemetrysession/SessionWrap.h"

#include "base/ITvTelemetrySdk.h"
#include "base/ModuleConfig.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Telemetry;
using Torvan::TVQEL::ITvTelemetrySdk;

namespace {

// Stands in for the telemetry SDK and keeps the packets that sessions offer, so a test can read
// them after the session's scope has closed. The reference counts are constants because the
// fixture holds the object as a plain member, and Release must not delete it.
class RecordingSdk : public ITvTelemetrySdk {
public:
    std::int32_t AddRef() override { return 1; }
    std::int32_t Release() override { return 1; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool PostEvent(SessionPacket packet) override {
        // Stored before the answer is given, so the list counts offers and not acceptances; the
        // test with a refusing SDK depends on that.
        posted.push_back(std::move(packet));
        return accept;
    }
    bool Upload() override { return true; }

    std::vector<SessionPacket> posted;
    bool accept = true;
};

class SessionWrapTest : public ::testing::Test {
protected:
    // The holder is process-wide and the configuration leads to m_sdk, which dies with the
    // fixture. TearDown therefore clears the holder, or a session in a later test could reach a
    // destroyed object.
    void SetUp() override {
        m_config.m_pTelemetrySdk = &m_sdk;
        ModuleConfigHolder::Instance().Set(&m_config, true);
    }
    void TearDown() override { ModuleConfigHolder::Instance().Clear(); }

    RecordingSdk m_sdk;
    ModuleConfig m_config;
};

// The digit loop has to run before stoll, which throws on text without digits and silently ignores
// what follows a number. So "1700000000" passes, while "01700000000" and "1700000000s" are turned
// down.
bool IsDecimalSeconds(const std::wstring& text) {
    if (text.empty() || text[0] == L'0') return false;
    for (wchar_t c : text)
        if (c < L'0' || c > L'9') return false;
    return std::stoll(text) > 1600000000LL;
}

}  // namespace

// An origin alone does not count as content. The inner braces end the session before the check,
// because posting happens when the session goes out of scope.
TEST_F(SessionWrapTest, SessionThatRecordsNothingPostsNothing) {
    { SessionWrap session; session.SetOrigin(L"app", L"core", L"coreapi", L"X::Y"); }
    EXPECT_TRUE(m_sdk.posted.empty());
}

TEST_F(SessionWrapTest, FunctionCallIsStampedAndPosted) {
    {
        SessionWrap session;
        session.SetOrigin(L"app-id", L"core", L"coreapi", L"Torvan::TVQEL::coreSdk::ReportClientEvent");
        session.SetSuccess(true);  // no name yet: ignored
        session.SetFunctionName(L"ReportClientEvent", 17);
        // Naming the call does not bring back the success given earlier; it has to be set again
        // after the name.
        EXPECT_FALSE(session.Packet().functionCall.success);
        session.SetSuccess(true);
        EXPECT_TRUE(session.Packet().functionCall.success);
        // Gives the call a duration to measure. The check below asks for just 10 ms of these 20,
        // which leaves room for a coarse clock.
        Sleep(20);
    }
    // An ASSERT, because posted[0] would be out of range if nothing had been posted.
    ASSERT_EQ(m_sdk.posted.size(), 1u);
    const SessionPacket& p = m_sdk.posted[0];
    EXPECT_EQ(p.origin.appId, L"app-id");
    EXPECT_EQ(p.origin.module, L"core");
    EXPECT_EQ(p.origin.component, L"coreapi");
    EXPECT_EQ(p.origin.location, L"Torvan::TVQEL::coreSdk::ReportClientEvent");
    EXPECT_EQ(p.functionCall.type, L"fc");
    EXPECT_EQ(p.functionCall.name, L"ReportClientEvent");
    EXPECT_EQ(p.functionCall.size, 17);
    EXPECT_TRUE(p.functionCall.success);
    EXPECT_GE(p.functionCall.timeTakenMs, 10);
    EXPECT_TRUE(IsDecimalSeconds(p.functionCall.timestamp)) << p.functionCall.timestamp;
    EXPECT_TRUE(p.functionCall.data.empty());
    EXPECT_TRUE(p.events.empty());
}

TEST_F(SessionWrapTest, EventsWithoutFunctionCallArePostedInOrder) {
    {
        SessionWrap session;
        // The repeated key keeps its last value: error_id is given as 5 and then 7, and the stored
        // map has two entries with error_id at 7.
        session.AddEvent(L"error", L"SD Failure", {{L"error_id", L"5"}, {L"response", L"a"}, {L"error_id", L"7"}});
        session.AddEvent(L"binary", L"rest", {{L"is_success", L"1"}});
        // An event without a type or without a name is left out, so the four AddEvent calls leave
        // two events.
        session.AddEvent(L"", L"dropped", {{L"k", L"v"}});
        session.AddEvent(L"named", L"", {});
    }
    ASSERT_EQ(m_sdk.posted.size(), 1u);
    const SessionPacket& p = m_sdk.posted[0];
    // Events are enough to get the packet posted, but a function call that was never named keeps
    // its empty timestamp and zero duration.
    EXPECT_EQ(p.functionCall.name, L"");
    EXPECT_EQ(p.functionCall.timestamp, L"");
    EXPECT_EQ(p.functionCall.timeTakenMs, 0);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0].type, L"error");
    EXPECT_EQ(p.events[0].name, L"SD Failure");
    EXPECT_EQ(p.events[0].data, (DataMap{{L"error_id", L"7"}, {L"response", L"a"}}));
    EXPECT_TRUE(IsDecimalSeconds(p.events[0].timestamp));
    EXPECT_EQ(p.events[1].type, L"binary");
    EXPECT_EQ(p.events[1].data, (DataMap{{L"is_success", L"1"}}));
}

TEST_F(SessionWrapTest, DetachedSessionIsNeverPostedOrStamped) {
    SessionPacket copy;
    {
        // The argument detaches the session, so its content has to be read through Packet(). The
        // copy is taken inside the scope because the packet belongs to the session, and it shows
        // the packet as it stood at that moment.
        SessionWrap session(true);
        session.SetFunctionName(L"CheckIntegrity", 0);
        session.SetSuccess(true);
        session.AddEvent(L"error", L"corrupt", {});
        copy = session.Packet();
    }
    EXPECT_TRUE(m_sdk.posted.empty());
    EXPECT_EQ(copy.functionCall.timestamp, L"");
    EXPECT_EQ(copy.functionCall.timeTakenMs, 0);
    EXPECT_TRUE(copy.functionCall.success);
    ASSERT_EQ(copy.events.size(), 1u);
}

TEST_F(SessionWrapTest, RefusedOrMissingSdkDropsThePacket) {
    m_sdk.accept = false;
    { SessionWrap session; session.SetFunctionName(L"F", 0); }
    EXPECT_EQ(m_sdk.posted.size(), 1u);  // offered once, never retried

    ModuleConfigHolder::Instance().Clear();  // the built-in record holds no SDK
    { SessionWrap session; session.SetFunctionName(L"F", 0); }
    // Still the one offer from the first half: without an SDK the packet is dropped quietly.
    // TearDown clears the holder a second time, so Clear must bear being repeated.
    EXPECT_EQ(m_sdk.posted.size(), 1u);
}

// Both maps of the source are changed after the copy, and the copy must keep "y" and "v". The
// detached-session test needs this, since its copy outlives the session.
TEST(SessionPacket, CopyIsDeep) {
    SessionPacket a;
    a.functionCall.data[L"k"] = L"v";
    a.events.push_back(RawEvent{L"1", L"log", L"n", {{L"x", L"y"}}});
    SessionPacket b = a;
    a.events[0].data[L"x"] = L"changed";
    a.functionCall.data[L"k"] = L"changed";
    EXPECT_EQ(b.events[0].data[L"x"], L"y");
    EXPECT_EQ(b.functionCall.data[L"k"], L"v");
}

TEST_F(SessionWrapTest, EventsAreLoggedAtTrackLevel) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring path = std::wstring(temp) + L"qel-session-" + std::to_wstring(GetCurrentProcessId()) + L".log";
    // A file left by an earlier process with the same id could upset the exact line count at the
    // end.
    DeleteFileW(path.c_str());
    CTvQELLogger::Instance().Enable();
    CTvQELLogger::Instance().SetConfig(kLogTrack, path);
    {
        SessionWrap session;
        session.SetOrigin(L"app", L"core", L"coreapi", L"Loc::M");
        session.AddEvent(L"error", L"boom", {{L"error_id", L"5"}});
        session.AddEvent(L"", L"silent", {{L"k", L"v"}});
    }
    // The logger is process-wide, so it is configured anew before the file is read and deleted;
    // otherwise later tests would go on with this test's level and path.
    CTvQELLogger::Instance().SetConfig(4, L"");
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // Closed before the deletion, which Windows would refuse while the stream still holds the file
    // open.
    in.close();
    DeleteFileW(path.c_str());
    const std::string text = s.str();
    EXPECT_NE(text.find(" TrackLog "), std::string::npos) << text;
    EXPECT_NE(text.find("TELEMETRY Event: Location:Loc::M type:error name:boom component:coreapi module:core  "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TELEMETRY data:error_id=5 "), std::string::npos) << text;
    EXPECT_EQ(text.find("silent"), std::string::npos);
    // One accepted event writes two lines, the event line and its data line; the event without a
    // type adds none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}
