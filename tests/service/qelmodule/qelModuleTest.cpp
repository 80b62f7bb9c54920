// Covers the module root: getters before and after Init, create-once and retry of the SDK
// objects, the core API built before the objects that depend on it, and the Deinit order.
#include "qelmodule/qelModule.h"

#include "service/coresdk/CoreSdkTestSupport.h"
#include "service/qelmodule/FakeSdks.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qeltest {
namespace {

// Drives qelModule with factories that write a journal, and compares that journal with the
// expected order of creation and destruction. Harness fills a table of create and destroy
// functions, Init receives it, and the getters then build objects on demand. The core factory
// publishes the scheduler in the configuration, and later create entries use that pointer to show
// whether the core came first. The active configuration sits in a shared holder, so the fixture
// clears it around each test. The closing test replaces the fakes with the service's own factory
// table.
struct Harness {
    // Declared before the two fakes, which keep a reference to it.
    Journal journal;
    FakeScheduler scheduler{journal};
    FakeMsgService messages{journal};
    // How many of the next create calls of each pair fail.
    std::map<std::string, int> failures;
    SdkFactories factories;

    Harness() {
        // This reference is not given back, so releases elsewhere can't bring the count to zero
        // and delete a member.
        messages.AddRef();  // lives on the stack
        Fill<FakeCoreSdk>(factories.coreSdk, "core",
                          [this](ModuleConfig& config) { config.m_pTaskScheduler = &scheduler; });
        Fill<FakeCoreSetup>(factories.coreSetup, "setup");
        Fill<FakeCdcSdk>(factories.cdcSdk, "cdc");
        Fill<FakeCacheSdk>(factories.cacheSdk, "cache");
        Fill<FakeMsgSdk>(factories.msgSdk, "msg",
                         [this](ModuleConfig& config) { config.m_pMessageService = &messages; });
    }

    // Builds both functions of a pair. They capture this, so the Harness must stay where it is and
    // outlive the module that calls them. The name and the publish function are copied into the
    // lambda.
    template <class Fake, class I>
    void Fill(SdkFactoryPair<I>& pair, const std::string& name, std::function<void(ModuleConfig&)> publish = {}) {
        pair.create = [this, name, publish](ModuleConfig& config, TSafePtr<I>& out) {
            // Emptied first, so a create call that fails leaves no older object in the caller's
            // pointer.
            out.Reset();
            // The scheduler pointer stands for a finished core API. The first core creation
            // therefore carries the suffix itself, and a dependent object carries it if it was
            // built too early.
            const bool coreReady = config.m_pTaskScheduler != nullptr;
            journal.push_back("create " + name + (coreReady ? "" : " (no core yet)"));
            // The entry is already written at this point, so failed attempts count too. With
            // failures at 1 the first call returns false and the second succeeds.
            if (failures[name] > 0) {
                --failures[name];
                return false;
            }
            // Runs after the failure check, so a failed factory leaves the configuration as it
            // was.
            if (publish)
                publish(config);
            out = new Fake(journal, name);
            return true;
        };
        pair.destroy = [this, name](TSafePtr<I>& object) {
            if (!object)
                return false;
            // Written before the pointer is released, so "destroy cdc" comes ahead of the "deleted
            // cdc" that the destructor adds.
            journal.push_back("destroy " + name);
            object.Reset();
            return true;
        };
    }

    // Compares whole entries: "create core" does not match "create core (no core yet)".
    std::size_t Count(const std::string& entry) const {
        return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), entry));
    }
};

class QelModuleTest : public ::testing::Test {
protected:
    // The holder is shared by all tests of the process, so a record left active by an earlier one
    // would otherwise be seen here.
    void SetUp() override { ModuleConfigHolder::Instance().Clear(); }
    void TearDown() override {
        module.Deinit();
        ModuleConfigHolder::Instance().Clear();
    }

    // The module is declared last and so goes first. TearDown also calls Deinit while the
    // factories and the journal still exist.
    Harness harness;
    ModuleConfig config;
    qelModule module;
};

TEST_F(QelModuleTest, GettersFailBeforeInit) {
    LogCapture log;
    TSafePtr<ITvCoreSdk> core;
    TSafePtr<ITvCoreSetUp> setup;
    TSafePtr<ITvCdcSdk> cdc;
    TSafePtr<ITvCacheSdk> cache;
    TSafePtr<ITvMsgSdk> msg;
    TSafePtr<ITvServiceControl> control;
    EXPECT_FALSE(module.GetCoreSdk(core));
    EXPECT_FALSE(module.GetCoreSetup(setup));
    EXPECT_FALSE(module.GetCdcSdk(cdc));
    EXPECT_FALSE(module.GetCacheSdk(cache));
    EXPECT_FALSE(module.GetMsgSdk(msg));
    EXPECT_FALSE(module.GetServiceControl(control));
    EXPECT_FALSE(core || setup || cdc || cache || msg || control);
    EXPECT_TRUE(log.Contains("call initialize before this"));
    EXPECT_TRUE(harness.journal.empty());
}

TEST_F(QelModuleTest, SecondInitKeepsTheFirstConfigurationAndFactories) {
    config.m_locale = L"first";
    ASSERT_TRUE(module.Init(config, harness.factories));
    // The holder and the module refer to the same record, so a change made through one is seen
    // through the other.
    EXPECT_EQ(&ModuleConfigHolder::Instance().Get(), &module.Config());

    LogCapture log;
    ModuleConfig other;
    other.m_locale = L"second";
    // The second call returns true but its arguments are dropped. The core getter below proves it
    // for the factories: with this empty table it would have nothing to call.
    EXPECT_TRUE(module.Init(other, SdkFactories{}));
    EXPECT_TRUE(log.Contains("already initialized"));
    EXPECT_EQ(module.Config().m_locale, L"first");
    TSafePtr<ITvCoreSdk> core;
    EXPECT_TRUE(module.GetCoreSdk(core));
}

// The CDC, cache and messaging getters create the core API first, exactly once, and their own
// object exactly once.
TEST_F(QelModuleTest, DependentGettersCreateTheCoreApiFirstAndOnlyOnce) {
    // Each entry asks for both a true result and a filled pointer, and lets go of its reference at
    // once.
    const std::vector<std::pair<std::string, std::function<bool(qelModule&)>>> getters = {
        {"cdc", [](qelModule& m) { TSafePtr<ITvCdcSdk> p; return m.GetCdcSdk(p) && p; }},
        {"cache", [](qelModule& m) { TSafePtr<ITvCacheSdk> p; return m.GetCacheSdk(p) && p; }},
        {"msg", [](qelModule& m) { TSafePtr<ITvMsgSdk> p; return m.GetMsgSdk(p) && p; }},
    };
    for (const auto& [name, get] : getters) {
        SCOPED_TRACE(name);
        // A new harness and module for each getter, as a core API left from the previous one would
        // hide a wrong order.
        Harness local;
        qelModule fresh;
        ModuleConfig record;
        ASSERT_TRUE(fresh.Init(record, local.factories));
        ASSERT_TRUE(get(fresh));
        ASSERT_TRUE(get(fresh));
        // Two calls leave two entries. The second has no suffix, so the core had published its
        // scheduler before the dependent object was built.
        EXPECT_EQ(local.journal, (Journal{"create core (no core yet)", "create " + name}));
        fresh.Deinit();
    }
}

TEST_F(QelModuleTest, FailedFactoryIsRetriedOnTheNextCall) {
    // With one failure each, the first call stops at the core, the second builds the core and
    // fails at the CDC factory, and the third succeeds. That makes two "create cdc" entries in
    // all.
    harness.failures["core"] = 1;
    harness.failures["cdc"] = 1;
    ASSERT_TRUE(module.Init(config, harness.factories));
    LogCapture log;
    TSafePtr<ITvCdcSdk> cdc;
    EXPECT_FALSE(module.GetCdcSdk(cdc));  // the core API fails: nothing else is tried
    EXPECT_TRUE(log.Contains(" core sdk factory failed"));
    EXPECT_TRUE(log.Contains("core sdk creation failed"));
    EXPECT_EQ(harness.Count("create cdc"), 0u);
    EXPECT_FALSE(module.GetCdcSdk(cdc));  // now the core API exists, the CDC factory fails once
    EXPECT_TRUE(log.Contains(" cdc sdk factory failed"));
    EXPECT_TRUE(module.GetCdcSdk(cdc));
    EXPECT_TRUE(cdc);
    EXPECT_EQ(harness.Count("create cdc"), 2u);
    EXPECT_TRUE(log.Contains("created cdc sdk"));
}

TEST_F(QelModuleTest, IncompletePairIsNeverUsed) {
    // One missing half is enough to rule out the pair. The cache still has its create function,
    // but an object that couldn't be destroyed later must not be built, so the journal shows no
    // attempt.
    harness.factories.cacheSdk.destroy = nullptr;
    harness.factories.coreSetup.create = nullptr;
    ASSERT_TRUE(module.Init(config, harness.factories));
    TSafePtr<ITvCacheSdk> cache;
    TSafePtr<ITvCoreSetUp> setup;
    EXPECT_FALSE(module.GetCacheSdk(cache));
    EXPECT_FALSE(module.GetCoreSetup(setup));
    EXPECT_EQ(harness.Count("create cache"), 0u);
}

TEST_F(QelModuleTest, DeinitDestroysInOrderAndClearsTheActiveConfiguration) {
    ASSERT_TRUE(module.Init(config, harness.factories));
    TSafePtr<ITvCoreSetUp> setup;
    TSafePtr<ITvCoreSdk> core;
    TSafePtr<ITvMsgSdk> msg;
    TSafePtr<ITvCdcSdk> cdc;
    TSafePtr<ITvCacheSdk> cache;
    TSafePtr<ITvServiceControl> control;
    ASSERT_TRUE(module.GetCoreSetup(setup));
    ASSERT_TRUE(module.GetCoreSdk(core));
    ASSERT_TRUE(module.GetMsgSdk(msg));
    ASSERT_TRUE(module.GetCdcSdk(cdc));
    ASSERT_TRUE(module.GetCacheSdk(cache));
    ASSERT_TRUE(module.GetServiceControl(control));
    // The test gives up its own references first. With one still held, the "deleted" entry would
    // come after the test's release and not right behind "destroy".
    setup.Reset();
    core.Reset();
    msg.Reset();
    cdc.Reset();
    cache.Reset();
    control.Reset();
    // Drops the create entries so that the comparison below covers the teardown alone.
    harness.journal.clear();

    // Another record made active in the meantime is cleared all the same; the service control
    // works on that active record.
    ModuleConfig other;
    // The service control takes the scheduler and the message service from the active record.
    // Without these two pointers the stop entries would be missing from the journal.
    other.m_pTaskScheduler = &harness.scheduler;
    other.m_pMessageService = &harness.messages;
    ModuleConfigHolder::Instance().Set(&other, true);
    LogCapture log;
    module.Deinit();
    EXPECT_TRUE(log.Contains("unloading qelmodule"));
    // The services stop first, with messaging disabled before it is stopped, and then the objects
    // go. The order is fixed and not the reverse of creation: cdc was requested before cache and
    // is also destroyed before it.
    EXPECT_EQ(harness.journal,
              (Journal{"scheduler stop", "messages enabled 0", "messages stop", "destroy cdc", "deleted cdc",
                       "destroy cache", "deleted cache", "destroy msg", "deleted msg", "destroy core", "deleted core",
                       "destroy setup", "deleted setup"}));
    EXPECT_FALSE(ModuleConfigHolder::Instance().IsActive());
}

TEST_F(QelModuleTest, AfterDeinitGettersFailUntilTheNextInit) {
    ASSERT_TRUE(module.Init(config, harness.factories));
    {
        TSafePtr<ITvCoreSdk> core;
        ASSERT_TRUE(module.GetCoreSdk(core));
    }
    module.Deinit();
    TSafePtr<ITvCoreSdk> core;
    TSafePtr<ITvCacheSdk> cache;
    EXPECT_FALSE(module.GetCoreSdk(core));
    EXPECT_FALSE(module.GetCacheSdk(cache));
    ASSERT_TRUE(module.Init(config, harness.factories));
    EXPECT_TRUE(module.GetCoreSdk(core));
    // The second Init builds a new core API. Both entries carry the suffix, so the scheduler
    // pointer of the first round was not carried over.
    EXPECT_EQ(harness.Count("create core (no core yet)"), 2u);
}

TEST_F(QelModuleTest, ServiceControlWorksWithoutMessaging) {
    // More failures than the test makes calls, so no message service gets published.
    harness.failures["msg"] = 100;
    ASSERT_TRUE(module.Init(config, harness.factories));
    TSafePtr<ITvServiceControl> control;
    ASSERT_TRUE(module.GetServiceControl(control));
    TSafePtr<ITvServiceControl> again;
    ASSERT_TRUE(module.GetServiceControl(again));
    // The service control is created once and then handed out again, as the SDK objects are.
    EXPECT_EQ(control.Get(), again.Get());
    harness.journal.clear();
    // Start succeeds with the scheduler alone. The missing message service is skipped and is no
    // error.
    EXPECT_TRUE(control->StartServices());
    EXPECT_EQ(harness.journal, (Journal{"scheduler start"}));
    EXPECT_EQ(control->GetMessageService(), nullptr);
}

}  // namespace
}  // namespace qeltest

namespace coretest {
namespace {

// The service's own table: the real core API comes first, then the real cloud data objects, and
// Deinit takes them all down again.
TEST(QelModuleWithCoreTest, BuildsAndTearsDownTheServicesOwnObjects) {
    CoreWorld world;
    const SdkFactories table = SdkFactories::WithCore();
    EXPECT_TRUE(table.coreSdk.IsComplete() && table.coreSetup.IsComplete() && table.cdcSdk.IsComplete() &&
                table.cacheSdk.IsComplete() && table.msgSdk.IsComplete());
    world.config.m_messagingType = 1;  // no push messaging: an idle message service

    qelModule module;
    ASSERT_TRUE(module.Init(world.config, table));
    {
        // CDC is requested first and the core is not asked for, so the pointers checked next exist
        // just because the getter built the core on its own. The block also releases all
        // references before Deinit.
        TSafePtr<ITvCdcSdk> cdc;
        ASSERT_TRUE(module.GetCdcSdk(cdc));
        EXPECT_NE(module.Config().m_pTaskScheduler, nullptr) << "published by the core API first";
        EXPECT_NE(module.Config().m_pAnalyticsModel, nullptr);
        EXPECT_NE(module.Config().m_pTelemetrySdk, nullptr);
        TSafePtr<ITvCacheSdk> cache;
        ASSERT_TRUE(module.GetCacheSdk(cache));
        TSafePtr<ITvCoreSetUp> setup;
        ASSERT_TRUE(module.GetCoreSetup(setup));
        TSafePtr<ITvMsgSdk> msg;
        ASSERT_TRUE(module.GetMsgSdk(msg));
        TSafePtr<ITvServiceControl> control;
        ASSERT_TRUE(module.GetServiceControl(control));
        EXPECT_NE(control->GetMessageService(), nullptr) << "published by the messaging object";
    }
    module.Deinit();
    EXPECT_FALSE(ModuleConfigHolder::Instance().IsActive());
    // The objects behind these pointers were destroyed, so the configuration must be cleared of
    // them.
    EXPECT_EQ(module.Config().m_pTaskScheduler, nullptr);
    EXPECT_EQ(module.Config().m_pAnalyticsModel, nullptr);
}

}  // namespace
}  // namespace coretest
