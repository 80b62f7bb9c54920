// The telemetry session scope: what it posts to the telemetry SDK of the active configuration.
#include "SessionWrap.h"

#include "../src/StorageTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

TEST(SessionWrap, PostsEventsInOrderAndNothingWhenEmpty) {
    storagetest::ActiveConfig config(L"C:\\unused");
    { Telemetry::SessionWrap quiet; }
    EXPECT_TRUE(config.Telemetry().Packets().empty());
    {
        Telemetry::SessionWrap session;
        // The arguments are application, module, component and location, in that order; the checks
        // below look for each in its own field.
        session.SetOrigin(L"app", L"core", L"qeldb", L"Torvan::TVQEL::X::Y");
        // The same key is given twice, and the later value, 2, is the one that must reach the
        // packet.
        session.AddEvent(L"error", L"A", {{L"k", L"1"}, {L"k", L"2"}});
        // An event lacking either its type or its name is left out, so the four calls give two
        // events, A and B. The packet itself is posted when the scope closes.
        session.AddEvent(L"", L"dropped", {});
        session.AddEvent(L"named", L"", {});
        session.AddEvent(L"named", L"B", {});
    }
    const auto packets = config.Telemetry().Packets();
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = packets[0];
    EXPECT_EQ(p.origin.appId, L"app");
    EXPECT_EQ(p.origin.module, L"core");
    EXPECT_EQ(p.origin.component, L"qeldb");
    EXPECT_EQ(p.origin.location, L"Torvan::TVQEL::X::Y");
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0].type, L"error");
    EXPECT_EQ(p.events[0].name, L"A");
    EXPECT_EQ(p.events[0].data.at(L"k"), L"2");
    EXPECT_FALSE(p.events[0].timestamp.empty());
    EXPECT_EQ(p.events[1].name, L"B");
    // No function call was recorded in this session, which the packet shows by an empty name and
    // timestamp and a zero duration.
    EXPECT_TRUE(p.functionCall.name.empty());
    EXPECT_TRUE(p.functionCall.timestamp.empty());
    EXPECT_EQ(p.functionCall.timeTakenMs, 0);
}

TEST(SessionWrap, DropsThePacketWithoutATelemetrySdk) {
    ModuleConfigHolder::Instance().Clear();
    Telemetry::SessionWrap session;
    // The event is still collected with no active configuration; the missing SDK matters only when
    // the session ends, which must pass quietly.
    session.AddEvent(L"error", L"A", {});
    EXPECT_EQ(session.Packet().events.size(), 1u);
}

TEST(SessionWrap, ASuppressedSessionIsNotPosted) {
    storagetest::ActiveConfig config(L"C:\\unused");
    {
        Telemetry::SessionWrap session;
        session.AddEvent(L"binary", L"Hit.x", {});
        session.Suppress(true);
    }
    EXPECT_TRUE(config.Telemetry().Packets().empty());
    {
        Telemetry::SessionWrap session;
        // Suppression is judged when the session ends, not when an event is added. Hit.y is added
        // while suppressed and still posted, because the flag is off again by the end. The count
        // of 1 is this packet alone, as the block above posted none.
        session.Suppress(true);
        session.AddEvent(L"binary", L"Hit.y", {});
        session.Suppress(false);
    }
    EXPECT_EQ(config.Telemetry().Packets().size(), 1u);
}
