// The event dispatcher under a long run of posts: every event delivered once, in post order, to
// the listeners, the registered applications and the bus.
#include "service/src/runtime/DispatcherTestSupport.h"

#include <gtest/gtest.h>

using namespace dispatchertest;

TEST_F(DispatcherTest, TenThousandEventsAreDeliveredOnceEachInPostOrder) {
    QelEventDispatcher d;
    ASSERT_TRUE(d.Init(Router()));
    ASSERT_TRUE(d.Register(MakeRegistration(L"app", L"bulk", L"load", L"app")));
    Recorder listener;
    Listen(d, listener, L"bulk", L"load");
    constexpr int kEvents = 10000;
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(d.Post(MakePacket(L"", L"bulk", L"load", std::to_wstring(i))));
    ASSERT_TRUE(listener.WaitFor(std::to_wstring(kEvents - 1)));
    Drain(d);
    std::vector<std::wstring> expected;
    for (int i = 0; i < kEvents; ++i) expected.push_back(std::to_wstring(i));
    EXPECT_EQ(listener.Data(), expected);
    EXPECT_EQ(m_routed.Data(), expected);
    std::vector<std::wstring> published;
    for (const auto& p : m_bus.recorder.Get())
        if (p.packet.eventid == L"bulk") published.push_back(p.packet.eventdata);
    EXPECT_EQ(published, expected);
}
