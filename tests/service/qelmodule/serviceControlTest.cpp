// Covers the service control: it starts, stops and pauses what the active module configuration
// has published, and nothing when that is empty.
#include "qelmodule/serviceControl.h"

#include "service/qelmodule/FakeSdks.h"

#include <gtest/gtest.h>

namespace qeltest {
namespace {

// The module configuration holder is shared by the whole process, so it is cleared before and
// after each test; otherwise a later test could find pointers to fakes that no longer exist.
class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModuleConfigHolder::Instance().Clear();
        // The fake is a fixture member and lives as long as the fixture. The test never gives this
        // extra reference back.
        messages.AddRef();
        control = new serviceControl();
    }
    void TearDown() override { ModuleConfigHolder::Instance().Clear(); }

    // Declared ahead of the fakes because their initializers take it; members are built in this
    // order and destroyed in reverse.
    Journal journal;
    FakeScheduler scheduler{journal};
    FakeMsgService messages{journal};
    ModuleConfig config;
    TSafePtr<ITvServiceControl> control;
};

TEST_F(ServiceControlTest, StartsAndStopsWhatIsPublished) {
    config.m_pTaskScheduler = &scheduler;
    config.m_pMessageService = &messages;
    ModuleConfigHolder::Instance().Set(&config, false);
    EXPECT_TRUE(control->StartServices());
    control->PauseScheduler(180);
    control->StopServices();
    // The scheduler comes first in both directions, and the enabled flag changes before the
    // message service starts or stops.
    EXPECT_EQ(journal, (Journal{"scheduler start", "messages enabled 1", "messages start", "scheduler pause 180",
                                "scheduler stop", "messages enabled 0", "messages stop"}));
    EXPECT_EQ(control->GetMessageService(), &messages);
}

TEST_F(ServiceControlTest, NothingPublishedDoesNothing) {
    // Neither service pointer is assigned, and starting still reports success.
    ModuleConfigHolder::Instance().Set(&config, false);
    EXPECT_TRUE(control->StartServices());
    control->PauseScheduler(10);
    control->StopServices();
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(control->GetMessageService(), nullptr);
}

}  // namespace
}  // namespace qeltest
