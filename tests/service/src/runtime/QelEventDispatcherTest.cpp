// The event dispatcher end to end with its real store: calls before Init, registration rules and
// their persistence across a restart, matching, the order and single delivery of posted events,
// listeners that change registrations from their own callback, and what goes to the bus.
#include "runtime/QelEventDispatcher.h"

#include "service/src/runtime/DispatcherTestSupport.h"
#include "runtime/QelEventStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

using namespace dispatchertest;
using storagetest::LogCapture;

// Makes the same five calls in two rounds, on a dispatcher that was never started and again after
// an Init and Deinit, so a stopped object has to refuse work just as a new one does. The identity
// has no empty field, which rules out the identity checks as the cause of a refusal.
TEST_F(DispatcherTest, CallsBeforeInitAndAfterDeinitFail) {
    LogCapture log;
    QelEventDispatcher d;
    std::wstring token = L"untouched";
    QELEvent::InternalListener listener;
    static_cast<QELEvent::Identity&>(listener) = {L"a", L"e", L"c", L"a"};
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(d.Register(MakeRegistration(L"a", L"e", L"c", L"a")));
        EXPECT_EQ(d.GetLastError(), L"Event Dispatcher Init not called");
        EXPECT_EQ(d.GetLastError(), L"") << "reading the last error clears it";
        EXPECT_FALSE(d.Unregister(MakeRegistration(L"a", L"e", L"c", L"a")));
        EXPECT_FALSE(d.Post(MakePacket(L"a", L"e", L"c")));
        EXPECT_FALSE(d.InternalRegister(listener, token));
        EXPECT_FALSE(d.InternalUnregister(L"t"));
        // A refused InternalRegister must leave the caller's token alone. The marker text would
        // reveal any write, even one of an empty string.
        EXPECT_EQ(token, L"untouched");
        if (round == 0) {
            ASSERT_TRUE(d.Init(Router()));
            d.Deinit();
            // Stopping a dispatcher that is already stopped has to be harmless, so Deinit is
            // called twice before round 1 begins.
            d.Deinit();
        }
    }
    // The dispatcher still exists here, so the two shutdown texts below cannot come from its
    // destructor; they belong to the Deinit calls inside the loop.
    EXPECT_TRUE(log.Contains("Event Dispatcher Init not called"));
    EXPECT_TRUE(log.Contains("call Init first"));
    EXPECT_TRUE(log.Contains("QelEventDispatcher Init not called"));
    EXPECT_TRUE(log.Contains("shutdown event disptacher"));
    EXPECT_TRUE(log.Contains("Exiting event disptacher thread"));
}

// An empty procedure makes Init fail but leaves the object fit for a later Init. Calling Init on a
// running dispatcher returns true and drops the new procedure: event "one" is recorded by the
// first, and the second stays empty.
TEST_F(DispatcherTest, InitNeedsARoutingProcedureAndKeepsTheFirst) {
    LogCapture log;
    QelEventDispatcher d;
    EXPECT_FALSE(d.Init(nullptr));
    EXPECT_TRUE(log.Contains("routingProc is empty"));
    ASSERT_TRUE(d.Init(Router()));
    Recorder second;
    EXPECT_TRUE(d.Init([&second](QELEvent::Packet p, QELEvent::Context c) {
        second.Add(p, c);
        return true;
    }));
    ASSERT_TRUE(d.Register(MakeRegistration(L"app", L"e", L"c", L"app")));
    ASSERT_TRUE(d.Post(MakePacket(L"app", L"e", L"c", L"one")));
    // Delivery does not happen inside Post, so the test waits for the first procedure's record.
    // Without the wait, an empty second recorder would prove nothing.
    ASSERT_TRUE(m_routed.WaitFor(L"one"));
    EXPECT_TRUE(second.Get().empty());
}

// A refused Register leaves its reason in the last error and in the log; for Unregister the test
// looks at the result and the log. An Unregister counts as successful when the registration was
// both in memory and in the database.
TEST_F(DispatcherTest, RegistrationChecksAndTheLastError) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    LogCapture log;
    // The limit counts characters of passthrudata and includes its end: 1024 are accepted, 1025
    // are refused.
    EXPECT_TRUE(d.Register(MakeRegistration(L"a", L"e", L"c", L"a", std::wstring(1024, L'x'))));
    EXPECT_FALSE(d.Register(MakeRegistration(L"a", L"e", L"c", L"a", std::wstring(1025, L'x'))));
    EXPECT_EQ(d.GetLastError(), L"Maximum context data size exceeded");
    EXPECT_TRUE(log.Contains("maximum context data size is 1024"));
    EXPECT_FALSE(d.Register(MakeRegistration(L"a", L"", L"c", L"")));
    // The text names the empty fields and ends in ":empty". Here the event id and the event
    // application are empty, while ppAppid "a" and category "c" are filled and so not listed.
    EXPECT_EQ(d.GetLastError(), L"id eventAppid :empty");
    EXPECT_TRUE(log.Contains("Failed to register for ppappid=a eventid= category=c eventappid="));
    EXPECT_TRUE(log.Contains(" register successfull for ppappid=a eventid=e category=c eventappid=a"));

    // A registration that is not in memory cannot be removed, even when a row holds it.
    std::wstring error;
    // Written straight through the store after Init has loaded the registrations, so the
    // dispatcher's own list never learns of this row.
    ASSERT_TRUE(QelEventStore::RegisterAppToEvent(MakeRegistration(L"b", L"e", L"c", L"b"), error));
    EXPECT_FALSE(d.Unregister(MakeRegistration(L"b", L"e", L"c", L"b")));
    EXPECT_TRUE(log.Contains(" unregister failed for ppappid=b eventid=e category=c  eventappid=b"));
    // In memory but no longer stored: removed from memory, reported as not deleted.
    ASSERT_TRUE(QelEventStore::UnregisterAppFromEvent(MakeRegistration(L"a", L"e", L"c", L"a")));
    // Both calls return false, for different reasons. The first finds the entry in memory despite
    // the capitals and drops it, but has no row left to delete; the second no longer finds the
    // entry in memory.
    EXPECT_FALSE(d.Unregister(MakeRegistration(L"A", L"E", L"C", L"A")));
    EXPECT_FALSE(d.Unregister(MakeRegistration(L"a", L"e", L"c", L"a")));
    // Registering again restores the entry in memory as well as the row, so the Unregister that
    // follows can succeed on both.
    ASSERT_TRUE(d.Register(MakeRegistration(L"a", L"e", L"c", L"a")));
    EXPECT_TRUE(d.Unregister(MakeRegistration(L"a", L"e", L"c", L"a")));
    EXPECT_TRUE(log.Contains(" unregister successfull for ppappid=a eventid=e category=c  eventappid=a"));
}

// Registrations are chosen by event id, category and event application, without regard to letter
// case, and a packet with no application reaches every application registered for that event. The
// passthrudata of each registration serves as its label in the expected sets.
TEST_F(DispatcherTest, MatchingDecidesWhichRegistrationsAreCalled) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    ASSERT_TRUE(d.Register(MakeRegistration(L"appA", L"Login", L"Account", L"B", L"A-for-B")));
    ASSERT_TRUE(d.Register(MakeRegistration(L"appC", L"login", L"account", L"C", L"C-for-C")));
    ASSERT_TRUE(d.Register(MakeRegistration(L"appD", L"login", L"account", L"B", L"D-for-B")));
    ASSERT_TRUE(d.Register(MakeRegistration(L"appA", L"logout", L"account", L"B", L"A-logout")));
    // Its identity differs from the first registration in letter case alone, so it takes that
    // one's place. The label "A-for-B" therefore appears in none of the expected sets.
    ASSERT_TRUE(d.Register(MakeRegistration(L"appA", L"LOGIN", L"ACCOUNT", L"b", L"A-for-B-again")));  // replaces

    // The eventdata differs from case to case, so each routed call can be traced back to the
    // packet that caused it.
    struct Case { QELEvent::Packet packet; std::set<std::wstring> reached; };
    const Case cases[] = {
        {MakePacket(L"", L"LOGIN", L"Account", L"all"), {L"A-for-B-again", L"C-for-C", L"D-for-B"}},
        {MakePacket(L"b", L"login", L"account", L"b"), {L"A-for-B-again", L"D-for-B"}},
        {MakePacket(L"C", L"Login", L"ACCOUNT", L"c"), {L"C-for-C"}},
        {MakePacket(L"e", L"login", L"account", L"none"), {}},
        {MakePacket(L"", L"logout", L"Account", L"logout"), {L"A-logout"}},
    };
    for (const Case& c : cases) ASSERT_TRUE(d.Post(c.packet));
    // The packet for application "e" reaches nobody, so there is no record to wait for; draining
    // the whole queue is what makes its empty set meaningful.
    Drain(d);
    const auto routed = m_routed.Get();
    for (const Case& c : cases) {
        std::set<std::wstring> reached;
        for (const auto& r : routed)
            if (r.packet.eventdata == c.packet.eventdata) {
                reached.insert(r.context.passthrudata);
                // What the routing procedure is handed: the stored, lower-cased identity.
                EXPECT_EQ(r.packet.eventid, ToLower(c.packet.eventid));
                EXPECT_EQ(r.packet.ppAppid, r.packet.eventAppid);
                EXPECT_EQ(r.context.registrationdata, L"{\"dll\":\"x.dll\"}");
            }
        EXPECT_EQ(reached, c.reached) << std::string(c.packet.eventdata.begin(), c.packet.eventdata.end());
    }
    // The cases add up to 3 + 2 + 1 + 0 + 1 = 7 calls. A set would hide a registration called
    // twice for one event; this count would not.
    EXPECT_EQ(routed.size(), 7u);
}

// The two application ids of a packet are compared with letter case: "APP" is refused beside
// "app", although matching against registrations ignores case. An empty event id is refused as
// well.
TEST_F(DispatcherTest, PacketWhoseSenderIsNotItsApplicationIsRefused) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    LogCapture log;
    for (const wchar_t* eventApp : {L"other", L"APP"}) {
        QELEvent::Packet p = MakePacket(L"app", L"e", L"c");
        p.eventAppid = eventApp;
        EXPECT_FALSE(d.Post(p));
    }
    EXPECT_FALSE(d.Post(MakePacket(L"app", L"", L"c")));
    EXPECT_TRUE(log.Contains("Post even failed eventappid=APP eventid=e category=c"));
    EXPECT_TRUE(d.Post(MakePacket(L"app", L"e", L"c")));
    EXPECT_TRUE(log.Contains("Post even successfull eventappid=app eventid=e category=c"));
}

// Covers two kinds of restart, the same object started again and a new object on the same data
// folder. Registrations come back from the database, while a listener has to be registered again
// after each Init.
TEST_F(DispatcherTest, RegistrationsSurviveARestartListenersDoNot) {
    {
        QelEventDispatcher d;
        ASSERT_TRUE(d.Init(Router()));
        ASSERT_TRUE(d.Register(MakeRegistration(L"App", L"Update", L"Policy", L"App", L"kept")));
        Recorder gone;
        Listen(d, gone, L"update", L"policy");
        d.Deinit();
        ASSERT_TRUE(d.Init(Router()));  // the same object again: registrations back, listeners not
        ASSERT_TRUE(d.Post(MakePacket(L"app", L"update", L"policy", L"first")));
        ASSERT_TRUE(m_routed.WaitFor(L"first"));
        // Lets the pass finish first, so that an empty recorder means the listener was dropped and
        // not that its turn is still to come.
        Drain(d);
        EXPECT_TRUE(gone.Get().empty());
    }
    QelEventDispatcher restarted;
    ASSERT_TRUE(restarted.Init(Router()));
    ASSERT_TRUE(restarted.Post(MakePacket(L"app", L"update", L"policy", L"second")));
    ASSERT_TRUE(m_routed.WaitFor(L"second"));
    const auto routed = m_routed.Get();
    // One record comes from each start. Index 1 belongs to the new object, so the two checks below
    // show that passthrudata and registrationdata both survived in the database.
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[1].context.passthrudata, L"kept");
    EXPECT_EQ(routed[1].context.registrationdata, L"{\"dll\":\"x.dll\"}");
    // Registered as "App", "Update", "Policy" and removed in lower case, so the reloaded entry is
    // still found without regard to letter case.
    EXPECT_TRUE(restarted.Unregister(MakeRegistration(L"app", L"update", L"policy", L"app")));
}

TEST_F(DispatcherTest, StoredEventsWaitForTheFirstPostAndComeInRowOrder) {
    // Twelve events left by an earlier run: rows 1 to 12, so "10" and "11" sort before "2" as text.
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(QelEventStore::StoreEvent(MakePacket(L"", L"e", L"c", L"old-" + std::to_wstring(i))));
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    Recorder seen;
    Listen(d, seen, L"e", L"c");
    // Looks into the table directly. Init has run and a matching listener is in place, so all that
    // is missing for delivery is a post.
    QelEventStore::EventMap waiting;
    EXPECT_TRUE(QelEventStore::GetEvents(waiting));
    EXPECT_EQ(waiting.size(), 12u) << "nothing is delivered before a post wakes the dispatcher";
    // This post gets the row after the twelve old ones. Once "new" has been seen, everything
    // before it must have been delivered.
    ASSERT_TRUE(d.Post(MakePacket(L"", L"e", L"c", L"new")));
    ASSERT_TRUE(seen.WaitFor(L"new"));
    std::vector<std::wstring> expected;
    for (int i = 1; i <= 12; ++i) expected.push_back(L"old-" + std::to_wstring(i));
    expected.push_back(L"new");
    // Ordering the row ids as text would give old-1, old-10, old-11, old-12, old-2 and so on; the
    // comparison of whole vectors would catch that.
    EXPECT_EQ(seen.Data(), expected);
}

// Delivery must let a callback change the lists it is being served from; holding a non-recursive
// lock across the callback would hang here. Event 1 swaps the first listener for the second and
// registers "app", event 2 unregisters "app", and event 3 reaches the second listener alone.
TEST_F(DispatcherTest, ListenersMayRegisterAndUnregisterFromTheirOwnCallback) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    Recorder first, second;
    std::wstring firstToken, secondToken;
    std::atomic<bool> unregistered{false};
    QELEvent::InternalListener l1;
    static_cast<QELEvent::Identity&>(l1) = {L"core", L"tick", L"t", L"core"};
    l1.callback = [&](QELEvent::Packet p, QELEvent::Context c) {
        first.Add(p, c);
        QELEvent::InternalListener l2 = l1;
        // This callback runs after the outer call has returned, so it may use the test's own
        // locals (second, unregistered, d) but not p, c or l2, which are gone by event 2.
        l2.callback = [&](QELEvent::Packet p2, QELEvent::Context c2) {
            second.Add(p2, c2);
            // exchange returns the old value, so the removal happens on event 2 and is skipped on
            // event 3, when the registration is gone and Unregister would return false.
            if (!unregistered.exchange(true)) {
                EXPECT_TRUE(d.Unregister(MakeRegistration(L"app", L"tick", L"t", L"app")));
            }
            return true;
        };
        EXPECT_TRUE(d.InternalRegister(l2, secondToken));
        // The token was filled in before the first post, so it can be read here. If the listener
        // stayed, event 2 would run it again and add yet another second listener.
        EXPECT_TRUE(d.InternalUnregister(firstToken));
        EXPECT_TRUE(d.Register(MakeRegistration(L"app", L"tick", L"t", L"app")));
        return true;
    };
    ASSERT_TRUE(d.InternalRegister(l1, firstToken));
    EXPECT_EQ(firstToken.size(), 36u);
    ASSERT_TRUE(d.Post(MakePacket(L"", L"tick", L"t", L"1")));
    ASSERT_TRUE(d.Post(MakePacket(L"", L"tick", L"t", L"2")));
    ASSERT_TRUE(d.Post(MakePacket(L"", L"tick", L"t", L"3")));
    Drain(d);
    // A listener's changes to the listeners apply from the next event on. The registered
    // applications are copied after the listeners have run, so the registration made in
    // event 1 is served with event 1, and the one removed in event 2 no longer with event 2.
    EXPECT_EQ(first.Data(), (std::vector<std::wstring>{L"1"}));
    EXPECT_EQ(second.Data(), (std::vector<std::wstring>{L"2", L"3"}));
    EXPECT_EQ(m_routed.Data(), (std::vector<std::wstring>{L"1"}));
    // This token was already used up in the callback, so a second removal fails, and an empty
    // token matches no listener. The second listener is still registered and can be removed once.
    EXPECT_FALSE(d.InternalUnregister(firstToken));
    EXPECT_FALSE(d.InternalUnregister(L""));
    EXPECT_TRUE(d.InternalUnregister(secondToken));

    QELEvent::InternalListener invalid;
    static_cast<QELEvent::Identity&>(invalid) = {L"core", L"tick", L"", L"core"};
    std::wstring token = L"untouched";
    EXPECT_FALSE(d.InternalRegister(invalid, token));
    EXPECT_EQ(token, L"untouched");
}

// The routing procedure may change the registrations too, even remove the one it is being called
// for. The call for "first" does so while "second" is still to be served for the same event.
TEST_F(DispatcherTest, RoutingProcedureMayChangeRegistrationsFromItsCall) {
    QelEventDispatcher d;
    std::atomic<int> calls{0};
    ASSERT_TRUE(d.Init([&](QELEvent::Packet p, QELEvent::Context c) {
        m_routed.Add(p, c);
        // Limited to the first call, which is event 1 for "first". Repeated later, the Unregister
        // would fail because that registration is gone.
        if (++calls == 1) {
            EXPECT_TRUE(d.Unregister(MakeRegistration(L"first", L"e", L"c", L"first")));
            EXPECT_TRUE(d.Register(MakeRegistration(L"third", L"e", L"c", L"third", L"third")));
        }
        return true;
    }));
    ASSERT_TRUE(d.Register(MakeRegistration(L"first", L"e", L"c", L"first", L"first")));
    ASSERT_TRUE(d.Register(MakeRegistration(L"second", L"e", L"c", L"second", L"second")));
    ASSERT_TRUE(d.Post(MakePacket(L"", L"e", L"c", L"1")));
    ASSERT_TRUE(d.Post(MakePacket(L"", L"e", L"c", L"2")));
    Drain(d);
    // Event 1 goes to the copy taken before the change; event 2 to the changed set.
    std::vector<std::wstring> reached;
    for (const auto& r : m_routed.Get()) reached.push_back(r.packet.eventdata + L":" + r.context.passthrudata);
    // A vector, not a set: it checks that applications are served in the order they registered,
    // besides who is served.
    EXPECT_EQ(reached, (std::vector<std::wstring>{L"1:first", L"1:second", L"2:second", L"2:third"}));
}

// The category as posted doubles as the eventdata, which keeps its capitals, so "Internal" and
// "internal" can be told apart after the store has lower-cased the category.
TEST_F(DispatcherTest, OnlyCategoryInternalStaysOffTheBus) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    ASSERT_TRUE(d.Register(MakeRegistration(L"app", L"e", L"internal", L"app")));
    Recorder listener;
    Listen(d, listener, L"e", L"internal");
    // The store hands categories back lower-cased, so a posted "Internal" is "internal" too.
    for (const wchar_t* category : {L"internal", L"Internal", L"internals", L"policy"})
        ASSERT_TRUE(d.Post(MakePacket(L"", L"e", category, category)));
    Drain(d);
    // Staying off the bus does not hold an internal event back from the listener or the registered
    // application; both get the two of them in post order.
    EXPECT_EQ(listener.Data(), (std::vector<std::wstring>{L"internal", L"Internal"}));
    EXPECT_EQ(m_routed.Data(), (std::vector<std::wstring>{L"internal", L"Internal"}));
    std::vector<std::wstring> published;
    for (const auto& p : m_bus.recorder.Get())
        if (p.packet.eventid == L"e") published.push_back(p.packet.eventdata);
    // "internals" is published, so the whole category is compared and not just its beginning.
    EXPECT_EQ(published, (std::vector<std::wstring>{L"internals", L"policy"}));
}

TEST_F(DispatcherTest, FailedRoutingIsLoggedAndTheEventStillGoes) {
    LogCapture log;
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router(false)));
    ASSERT_TRUE(d.Register(MakeRegistration(L"app", L"e", L"c", L"app")));
    ASSERT_TRUE(d.Post(MakePacket(L"app", L"e", L"c", L"failing")));
    Drain(d);
    // A single record after the queue has drained: the procedure did run, and its false result led
    // to no second attempt.
    EXPECT_EQ(m_routed.Data(), (std::vector<std::wstring>{L"failing"}));
    EXPECT_TRUE(log.Contains("Processing failed"));
    // The event's own document may name the device: only its size is logged.
    EXPECT_TRUE(log.Contains("processing packet : eventid:e category:c appid:app data:7 characters"));
    EXPECT_FALSE(log.Contains("data:failing"));
    // The pass removes its rows once it has delivered them all, the drain marker included.
    bool emptied = false;
    // GetEvents returns false for an empty table, hence the negation. The rows go after the
    // deliveries, so the test polls with a pause of 1 ms, up to 60000 times, instead of checking
    // once.
    for (int i = 0; i < 60000 && !emptied; ++i) {
        QelEventStore::EventMap left;
        emptied = !QelEventStore::GetEvents(left);
        if (!emptied) Sleep(1);
    }
    EXPECT_TRUE(emptied) << "delivered or not, the event is removed after its pass";
    // A routing that failed must not be reported as a dispatched event, so a packet from this
    // component may be present only if it carries no events.
    for (const auto& packet : m_config.Telemetry().Packets())
        EXPECT_TRUE(packet.events.empty() || packet.origin.component != L"eventdispatcher");
}

// One posted event that reaches one application gives one telemetry packet with one named event.
// The origin carries the application as it was registered, "TargetApp" with its capitals, while
// the event name shows the lower-cased id and category from the store.
TEST_F(DispatcherTest, EveryRoutedEventIsReportedToTelemetry) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    ASSERT_TRUE(d.Register(MakeRegistration(L"app", L"Update", L"Policy", L"TargetApp")));
    ASSERT_TRUE(d.Post(MakePacket(L"", L"Update", L"Policy", L"x")));
    Drain(d);
    std::vector<Telemetry::SessionPacket> mine;
    for (const auto& packet : m_config.Telemetry().Packets())
        if (packet.origin.component == L"eventdispatcher") mine.push_back(packet);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].origin.appId, L"TargetApp") << "the registration's own event application";
    EXPECT_EQ(mine[0].origin.module, L"core");
    EXPECT_EQ(mine[0].origin.location, L"Torvan::TVQEL::QelEventDispatcher::ForwardtoExternalListeners");
    ASSERT_EQ(mine[0].events.size(), 1u);
    EXPECT_EQ(mine[0].events[0].type, L"named");
    EXPECT_EQ(mine[0].events[0].name, L"Dispatched Event. Id:update Category:policy");
    // The eventdata "x" stays out of the report; the name alone tells which event it was.
    EXPECT_TRUE(mine[0].events[0].data.empty());
}
