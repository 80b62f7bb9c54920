// The networking callback: what waitForNetwork returns with the internet up, down and back, how
// stop releases a blocked or waiting caller at once, and start and stop in any order.
#include "network/TvNetworkingCallback.h"

#include "FakeNetworkPlatform.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using Torvan::TVQEL::ITvQELNetworkingCallbackV2;
using Torvan::TVQEL::TSafePtr;

class NetworkingCallbackTest : public ::testing::Test {
protected:
    NetworkingCallbackTest() : m_list(m_platform.UseFakeNetworkList()), m_callback(new TvNetworkingCallback()) {}

    fakes::FakeNetworkPlatform m_platform;
    fakes::FakeNetworkList& m_list;
    fakes::LogCapture m_log;
    TSafePtr<ITvQELNetworkingCallbackV2> m_callback;
};

TEST_F(NetworkingCallbackTest, NotStartedNeverWaits) {
    m_list.SetConnected(false);
    EXPECT_FALSE(m_callback->waitForNetwork(0));
    EXPECT_TRUE(m_log.Contains("already stop triggered"));
    EXPECT_EQ(m_list.ListEventsPoint().Advised(), 0);
    m_callback->stop();
    EXPECT_TRUE(m_log.Contains("not running right now"));
}

TEST_F(NetworkingCallbackTest, InternetUpReturnsTrueAfterTheWait) {
    m_callback->start();
    EXPECT_TRUE(m_callback->waitForNetwork(0));
    EXPECT_TRUE(m_log.Contains("internet is up . but have to wait for 0 seconds"));
    EXPECT_TRUE(m_log.Contains("cancelevent is timedout"));
    EXPECT_TRUE(m_log.Contains("status of internet = 1"));
    EXPECT_EQ(m_list.ListEventsPoint().Advised(), 0);  // no need to subscribe
}

TEST_F(NetworkingCallbackTest, InternetDownBlocksUntilItIsBackAndReturnsFalse) {
    m_list.SetConnected(false);
    m_callback->start();
    auto waiting = std::async(std::launch::async, [&] { return m_callback->waitForNetwork(0); });
    ASSERT_TRUE(m_list.ListEventsPoint().WaitFor(1, 0));
    m_list.SetConnected(true);
    EXPECT_EQ(m_list.FireConnectivityChanged(static_cast<NLM_CONNECTIVITY>(0x40)), 1);
    EXPECT_FALSE(waiting.get());  // it had to block
    EXPECT_TRUE(m_log.Contains("No internet.So blocking till connection"));
    EXPECT_TRUE(m_log.Contains("status of internet = 1"));

    // The event the sink set is cleared again: the next wait runs its full time.
    EXPECT_TRUE(m_callback->waitForNetwork(0));
    EXPECT_TRUE(m_log.Contains("cancelevent is timedout"));
    EXPECT_FALSE(m_log.Contains("cancelevent is signalled"));
}

TEST_F(NetworkingCallbackTest, StopReleasesABlockedCaller) {
    m_list.SetConnected(false);
    m_callback->start();
    auto waiting = std::async(std::launch::async, [&] { return m_callback->waitForNetwork(0); });
    ASSERT_TRUE(m_list.ListEventsPoint().WaitFor(1, 0));
    m_callback->stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(m_log.Contains("stopped now "));
    EXPECT_TRUE(m_log.Contains("status of internet = 0"));
    EXPECT_EQ(m_list.ListEventsPoint().Subscribed(), 0u);

    // Stopped: no more blocking, until the next start.
    EXPECT_FALSE(m_callback->waitForNetwork(0));
    EXPECT_EQ(m_list.ListEventsPoint().Advised(), 1);
}

TEST_F(NetworkingCallbackTest, StopReleasesTheWaitAfterConnectivity) {
    m_callback->start();
    auto waiting = std::async(std::launch::async, [&] { return m_callback->waitForNetwork(3600); });
    ASSERT_TRUE(m_log.WaitFor("internet is up . but have to wait for 3600 seconds"));
    m_callback->stop();
    EXPECT_TRUE(waiting.get());  // the internet was up at the call
    EXPECT_TRUE(m_log.Contains("cancelevent is signalled"));
}

TEST_F(NetworkingCallbackTest, StartAgainAfterStopWaitsAgain) {
    m_callback->start();
    m_callback->start();
    EXPECT_EQ(m_log.Count("starting TvNetworkingCallback"), 1);
    m_callback->stop();
    m_callback->stop();
    EXPECT_EQ(m_log.Count("stopped now "), 1);
    EXPECT_EQ(m_log.Count("not running right now"), 1);

    m_callback->start();
    EXPECT_TRUE(m_callback->waitForNetwork(0));
    EXPECT_TRUE(m_log.Contains("cancelevent is timedout"));  // start cleared the stop's event
    EXPECT_FALSE(m_log.Contains("cancelevent is signalled"));
}

// A wait that cannot be made is not reported as one that ended with the internet back (the caller
// would retry at once, for ever): it waits the given seconds as with the internet up, until a stop.
TEST(NetworkingCallback, AWaitThePlatformCannotMakeIsNotReportedAsTheNetworkBack) {
    for (const fakes::BrokenWait& broken : fakes::kBrokenWaits) {
        SCOPED_TRACE(broken.what);
        fakes::FakeNetworkPlatform platform;
        fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
        list.SetConnected(false);
        broken.apply(platform, list);
        fakes::LogCapture log;
        TSafePtr<ITvQELNetworkingCallbackV2> callback(new TvNetworkingCallback());
        callback->start();
        EXPECT_TRUE(callback->waitForNetwork(0));
        EXPECT_TRUE(log.Contains("connectivity cannot be watched, waiting 0 seconds instead"));
        EXPECT_TRUE(log.Contains("status of internet = 0"));

        auto waiting = std::async(std::launch::async, [&] { return callback->waitForNetwork(3600); });
        ASSERT_TRUE(log.WaitFor("connectivity cannot be watched, waiting 3600 seconds instead"));
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        callback->stop();
        EXPECT_FALSE(waiting.get());  // stopped
        EXPECT_FALSE(callback->waitForNetwork(0));
    }
}

}  // namespace
