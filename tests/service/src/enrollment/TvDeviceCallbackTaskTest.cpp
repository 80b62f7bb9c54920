// The device-id change task end to end: each registered library called through a real callback
// process with the stored id, registrations pruned only when the library is unusable, messaging
// restarted and "deviceidflip" posted.
#include "enrollment/TvDeviceCallbackTask.h"

#include "base/QELConstants.h"
#include "callback/TvEventDelegator.h"
#include "security/DeviceEnrollmentStore.h"
#include "service/src/enrollment/EnrollmentTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Torvan::TVQEL;
using callbacktest::Library;

namespace {

// Googletest builds a new fixture for each test, so each one starts with its own environment and
// recorded calls.
class DeviceCallbackTaskTest : public ::testing::Test {
protected:
    // The time limit is static and would carry over into later tests. TearDown also runs after a
    // failed ASSERT, so it is reset in that case too.
    void TearDown() override { CTvEventDelegator::SetTimeLimit(0); }

    // Returns just the application ids, sorted, so that comparisons do not depend on the order in
    // which the store lists its registrations.
    static std::vector<std::wstring> RegisteredApps() {
        std::vector<DeviceCallbackStore::Registration> all;
        DeviceCallbackStore::GetAll(all);
        std::vector<std::wstring> apps;
        for (const auto& r : all) apps.push_back(r.first);
        std::sort(apps.begin(), apps.end());
        return apps;
    }

    enrolltest::EnrollmentEnvironment env;
};

}  // namespace

TEST_F(DeviceCallbackTaskTest, CallsEveryLibraryAndDropsOnlyUnusableOnes) {
    // The limit ends the hanging library's call, and every other library's process must start, load
    // and answer within it: on a loaded machine that takes seconds under Wine, and a late answer
    // would be taken for a hang (the registration kept).
    CTvEventDelegator::SetTimeLimit(15000);
    // The task is given no id by its caller: it reads the saved device record, so the record must
    // be stored before Execute.
    ASSERT_TRUE((DeviceInfo{L"NEW-DEVICE-ID", L"nonce", L"4102444800", L"1700000000", L"enrolled"}).Save());
    struct Row {
        const wchar_t* app;
        std::wstring library;
        bool kept;
    };
    // Libraries that are absent or cannot be used lose their registration, while one that was
    // called and then hung or crashed keeps it. Of the eight rows, app-trusted, app-hang and
    // app-crash remain.
    const Row rows[] = {
        {L"app-trusted", Library(L"trusted.dll"), true},
        {L"app-missing", Library(L"missing.dll"), false},       // 5
        {L"app-unsigned", Library(L"unsigned.dll"), false},     // 4
        {L"app-other-root", Library(L"other-root.dll"), false}, // 4
        {L"app-x86", Library(L"x86.dll"), false},               // 6
        {L"app-noexport", Library(L"noexport.dll"), false},     // 7
        {L"app-hang", Library(L"hang.dll"), true},              // the time limit: kept
        {L"app-crash", Library(L"crash.dll"), true},            // a crash: kept
    };
    for (const auto& r : rows) ASSERT_TRUE(DeviceCallbackStore::Store(r.app, r.library));

    CTvQELDeviceCallbackTask task;
    EXPECT_EQ(task.GetFrequency(), 0);
    EXPECT_FALSE(task.UsesPersistedLastExecution());
    // The result is 5 in all the tests here, whether the callbacks succeed, fail or are not made
    // at all, so it says nothing about how they went.
    EXPECT_EQ(task.Execute(), 5);
    EXPECT_EQ(task.DeviceId(), L"NEW-DEVICE-ID");

    std::vector<std::wstring> kept;
    for (const auto& r : rows)
        if (r.kept) kept.push_back(r.app);
    // RegisteredApps returns a sorted list, so the expected names are sorted as well; the table
    // has app-trusted first, the store result has it last.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(RegisteredApps(), kept);
    const auto calls = env.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), L"QELDeviceIdChanged|NEW-DEVICE-ID"), calls.end());
    // The hanging and crashing libraries record their call before they fail. Finding both entries
    // shows that they were really reached and that one bad library did not stop the others.
    EXPECT_NE(std::find(calls.begin(), calls.end(), L"hanging QELDeviceIdChanged|NEW-DEVICE-ID"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), L"crashing QELDeviceIdChanged|NEW-DEVICE-ID"), calls.end());

    // Messaging restarts once and one event is posted per run, not per library, however many
    // registrations there are.
    EXPECT_EQ(env.messaging.restarts, 1);
    ASSERT_EQ(env.dispatcher.posted.size(), 1u);
    const QELEvent::Packet& event = env.dispatcher.posted[0];
    EXPECT_EQ(event.eventid, L"deviceidflip");
    EXPECT_EQ(event.category, L"core");
    EXPECT_EQ(event.eventAppid, Constants::CoreAppId);
    EXPECT_EQ(event.version, L"v1");
    // The event carries no data, so the new device id is not part of it; the libraries receive the
    // id through their callback instead.
    EXPECT_TRUE(event.ppAppid.empty() && event.eventdata.empty());
}

// Here the callback process itself cannot be used, which says nothing about the libraries. The
// missing library under app-b therefore stays registered, although the same file costs app-missing
// its registration in the test above.
TEST_F(DeviceCallbackTaskTest, AFailingCallbackProcessKeepsEveryRegistration) {
    ASSERT_TRUE((DeviceInfo{L"ID", L"nonce", L"4102444800", L"1700000000", L"enrolled"}).Save());
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-a", Library(L"trusted.dll")));
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-b", Library(L"missing.dll")));
    // The folder is switched after the registrations are stored and before the task runs, so the
    // change affects the callback process alone.
    env.Config().m_installFolder = callbacktest::UnsignedHostFolder();
    EXPECT_EQ(CTvQELDeviceCallbackTask().Execute(), 5);
    EXPECT_EQ(RegisteredApps(), (std::vector<std::wstring>{L"app-a", L"app-b"}));
    EXPECT_TRUE(env.Calls().empty());
}

// No device record is saved, and the environment has cleared the cached row, so the task finds no
// id. It then skips the libraries and keeps their registrations, but still restarts messaging and
// posts the event.
TEST_F(DeviceCallbackTaskTest, WithoutADeviceIdNobodyIsCalledButTheEventStillGoes) {
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-a", Library(L"trusted.dll")));
    EXPECT_EQ(CTvQELDeviceCallbackTask().Execute(), 5);
    EXPECT_TRUE(env.Calls().empty());
    EXPECT_EQ(env.messaging.restarts, 1);
    EXPECT_EQ(env.dispatcher.posted.size(), 1u);
    EXPECT_EQ(RegisteredApps(), std::vector<std::wstring>{L"app-a"});
}

TEST_F(DeviceCallbackTaskTest, WithoutDispatcherOrMessagingTheCallbacksStillRun) {
    env.Config().m_pEventDispatcher = nullptr;
    env.Config().m_pMessageService = nullptr;
    ASSERT_TRUE((DeviceInfo{L"ID-2", L"nonce", L"4102444800", L"1700000000", L"enrolled"}).Save());
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app-a", Library(L"trusted.dll")));
    EXPECT_EQ(CTvQELDeviceCallbackTask().Execute(), 5);
    // Comparing the whole list, and not searching it, also shows that the library was called
    // exactly once.
    EXPECT_EQ(env.Calls(), std::vector<std::wstring>{L"QELDeviceIdChanged|ID-2"});
}
