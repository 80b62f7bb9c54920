// The module configuration record and the holder that picks the active one.
#include "base/ModuleConfig.h"

// The interfaces the record points at: each must stand on its own.
#include "base/ITvContextDataProvider.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvMsgBus.h"
#include "base/ITvOSFactory.h"
#include "base/ITvQELSettingsBaseCallBack.h"
#include "base/ITvQELStore.h"
#include "base/ITvTaskScheduler.h"
#include "base/TvSdkError.h"
#include "base/ITvMsgService.h"
#include "base/ITvQELMessagingCallback.h"
#include "base/ITvAnalyticsModel.h"
#include "base/ITvTelemetrySdk.h"

#include <gtest/gtest.h>

using Torvan::TVQEL::ModuleConfig;
using Torvan::TVQEL::ModuleConfigHolder;

TEST(ModuleConfig, DefaultRecordBeforeAnyModuleIsActive) {
    // The holder is shared by the whole process, so a record set by another test could still be
    // active. After Clear, Get still returns a usable record, one with the default values checked
    // here.
    ModuleConfigHolder::Instance().Clear();
    const ModuleConfig& c = ModuleConfigHolder::Instance().Get();
    EXPECT_EQ(c.m_messagingType, 3u);
    EXPECT_EQ(c.m_logSize, 10485760u);
    EXPECT_EQ(c.m_instrumentationFrequency, 86400);
    EXPECT_EQ(c.m_taskRetryDelay, 300u);
    EXPECT_EQ(c.m_retryInterval, 60u);
    EXPECT_TRUE(c.m_instrumentationEnabled);
    EXPECT_TRUE(c.m_batteryCheck);
    EXPECT_EQ(c.m_pFactory, nullptr);
    EXPECT_EQ(c.m_pTelemetrySdk, nullptr);
    EXPECT_EQ(c.m_pMsgBus, nullptr);
    EXPECT_FALSE(c.m_routingProcedure);
}

TEST(ModuleConfig, SetWithoutForceKeepsTheFirstRecord) {
    auto& holder = ModuleConfigHolder::Instance();
    holder.Clear();
    ModuleConfig first, second;
    first.m_locale = L"first";
    second.m_locale = L"second";
    // The holder keeps the address, not a copy, as the comparisons of addresses show. A record
    // therefore has to outlive its time as the active one.
    holder.Set(&first, false);
    holder.Set(&second, false);
    EXPECT_EQ(&holder.Get(), &first);
    holder.Set(&second, true);
    EXPECT_EQ(&holder.Get(), &second);
    // Both records are locals of this test, so the holder must let go of them before they are
    // destroyed.
    holder.Clear();
    EXPECT_EQ(holder.Get().m_locale, L"");
}

TEST(ModuleConfig, CopyKeepsTheTargetsRetryDelay) {
    ModuleConfig source;
    source.m_dataFolder = L"C:\\data";
    source.m_taskRetryDelay = 5;
    source.m_routingProcedure = [](Torvan::TVQEL::QELEvent::Packet, Torvan::TVQEL::QELEvent::Context) { return true; };
    ModuleConfig target;
    target.m_taskRetryDelay = 77;
    // Assignment takes over the other fields checked here, but the target keeps its own retry
    // delay: 77 stays, and the source's 5 is not copied.
    target = source;
    EXPECT_EQ(target.m_dataFolder, L"C:\\data");
    EXPECT_EQ(target.m_taskRetryDelay, 77u);
    EXPECT_TRUE(target.m_routingProcedure);
    // Copy construction leaves the delay out as well, so the new record has the default 300 and
    // not 5.
    ModuleConfig constructed(source);
    EXPECT_EQ(constructed.m_taskRetryDelay, 300u);
    EXPECT_EQ(constructed.m_dataFolder, L"C:\\data");
}

TEST(TBase, ReleaseDeletesAtZeroEvenWithoutAnAddRef) {
    // Reports its destruction through a counter that lives outside the object, so the count can
    // still be read once the object is gone.
    struct Counted : Torvan::TVQEL::TBase<Torvan::TVQEL::ITvBase> {
        explicit Counted(int& deaths) : m_deaths(deaths) {}
        ~Counted() override { ++m_deaths; }
        int& m_deaths;
    };
    int deaths = 0;
    (new Counted(deaths))->Release();  // never added to: the first Release deletes it
    EXPECT_EQ(deaths, 1);
    // The count starts at 0, not 1. Two AddRef calls bring it to 2, the first Release to 1 with
    // the object still alive, and the second to 0, which deletes it.
    auto* kept = new Counted(deaths);
    kept->AddRef();
    kept->AddRef();
    kept->Release();
    EXPECT_EQ(deaths, 1);
    kept->Release();
    EXPECT_EQ(deaths, 2);
}
