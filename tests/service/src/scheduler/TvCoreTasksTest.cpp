// The core scheduled tasks: their periods from policy, enrollment and analytics state, what
// each run calls and the result it reports, and their registration with a scheduler.
#include "scheduler/TvCoreTasks.h"
#include "base/StringUtils.h"
#include "scheduler/TvCustomPolicyRefreshTask.h"
#include "scheduler/TvDAUploadTask.h"
#include "scheduler/TvEnrollmentDataUploadTask.h"
#include "scheduler/TvEnrollmentTask.h"
#include "scheduler/TvInstrumentationDataUploadTask.h"
#include "scheduler/TvPolicyRefreshTask.h"
#include "scheduler/TvTaskScheduler.h"

#include "service/src/scheduler/SchedulerTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace schedtest;

namespace {

// Exercises the core tasks against fakes and compares their periods, results and recorded calls
// with tables of expected values. A TaskRig owns the fakes and a clock that moves only when told.
// Its context hands the policy, enrollment, analytics factory and clock to a task, while the
// analytics model and the telemetry object are reached through the active module configuration. A
// test changes fields of the fakes, asks a task for its period or runs it, then reads what the
// fakes recorded. Two tests put tasks into a scheduler to see the period turn into a delay. The
// rig has to outlive the tasks built from it.
class CountingTelemetry : public storagetest::FakeTelemetrySdk {
public:
    bool Upload() override {
        ++m_uploads;
        return true;
    }
    int m_uploads = 0;
};

// The member order matters: config needs the folder's path, and context takes the addresses of
// fakes declared above it. Destruction runs the other way round, so the folder goes last.
struct TaskRig {
    storagetest::TempFolder folder{L"coretasks"};
    storagetest::ActiveConfig config{folder.Path()};
    ManualClock clock;
    FakePolicy policy;
    FakeEnrollment enrollment;
    FakeAnalyticsModel model;
    FakeAnalyticsFactory factory;
    CountingTelemetry telemetry;
    TvCoreTaskContext context{&policy, &enrollment, &factory, &clock};

    // The model and telemetry pointers live in the configuration, not in the context. A test can
    // therefore set one to null after the task has been built, and the task has to notice at its
    // next call.
    TaskRig() {
        config.Config().m_pAnalyticsModel = &model;
        config.Config().m_pTelemetrySdk = &telemetry;
    }
    std::int64_t Now() { return clock.Now(); }
    // Both numbers are points in time, passed on as decimal text. With ttl = Now() + 7200 and
    // lastEnrollment = Now() the expected period is 7200; with ttl = Now() - 10 it is 0, not -10.
    DeviceInfo Device(const std::wstring& status, std::int64_t ttl, std::int64_t lastEnrollment) {
        DeviceInfo info;
        info.deviceid = L"device-1";
        info.enrollstatus = status;
        info.ttl = std::to_wstring(ttl);
        info.lastEnrollmentTime = std::to_wstring(lastEnrollment);
        return info;
    }
};

// Lets a table row name its task without building it, because a task needs the context of a rig
// that is created fresh for each row.
enum class Kind { DA, Enrollment, ContextUpload, Instrumentation, PolicyRefresh, CustomPolicyRefresh };

// The caller owns the result. Every enumerator has its own case, so a new kind has to be added
// here as well as to the enumeration.
std::unique_ptr<CTvScheduledTask> MakeTask(Kind kind, const TvCoreTaskContext& context) {
    switch (kind) {
    case Kind::DA: return std::make_unique<CTvDAUploadTask>(context);
    case Kind::Enrollment: return std::make_unique<CTvEnrollmentTask>(context);
    case Kind::ContextUpload: return std::make_unique<CTvEnrollmentDataUploadTask>(context);
    case Kind::Instrumentation: return std::make_unique<CTvInstrumentationDataUploadTask>(context);
    case Kind::PolicyRefresh: return std::make_unique<CTvPolicyRefreshTask>(context);
    case Kind::CustomPolicyRefresh: return std::make_unique<CTvCustomPolicyRefreshTask>(context);
    }
    // Reached only for a value outside the enumeration; callers dereference the result without a
    // check.
    return nullptr;
}

}  // namespace

TEST(TvCoreTasks, PeriodsComeFromPolicyEnrollmentAndAnalyticsState) {
    // One row is one independent situation: it gets its own rig and its own task, so nothing
    // carries over from the row before.
    struct Case {
        const char* what;
        Kind kind;
        // Receives the task as well as the rig because overrides, the last execution time and
        // earlier runs are state of the task, while policy, identity and queue are state of the
        // fakes.
        std::function<void(TaskRig&, CTvScheduledTask&)> setUp;
        // Seconds from the last run. A negative period means there is nothing to run, and the
        // scheduler skips such a task; 0 means it is due at once.
        std::int64_t period;
    };
    // For rows that expect what a task answers when the fakes are left as they were built.
    const auto none = [](TaskRig&, CTvScheduledTask&) {};
    const Case cases[] = {
        // Analytics upload.
        {"DA: device id unreadable", Kind::DA, [](TaskRig& r, CTvScheduledTask&) { r.enrollment.m_deviceIdOk = false; }, -1},
        {"DA: no analytics model", Kind::DA, [](TaskRig& r, CTvScheduledTask&) { r.config.Config().m_pAnalyticsModel = nullptr; }, -1},
        {"DA: nothing waiting", Kind::DA, none, -1},
        {"DA: due in 200 s, measured from the run 50 s ago", Kind::DA,
         [](TaskRig& r, CTvScheduledTask& t) {
             // The log went out 100 s ago and is due every 300 s, so 200 s remain. The scheduler
             // counts a period from the last run, which was 50 s ago, so the task has to answer
             // 200 + 50 = 250 for the run to fall at the right moment.
             r.model.m_next = UploadQueueEntry{L"app", L"log", r.Now() - 100, 300};
             t.SetLastExecutionTime(r.Now() - 50);
         },
         250},
        {"DA: interval passed", Kind::DA,
         [](TaskRig& r, CTvScheduledTask&) { r.model.m_next = UploadQueueEntry{L"app", L"log", r.Now() - 400, 300}; }, 0},
        {"DA: override", Kind::DA, [](TaskRig&, CTvScheduledTask& t) { t.SetOverrideFrequency(42); }, 42},
        // Basic enrollment.
        {"enrolled: time to live", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask&) { r.enrollment.m_info = r.Device(L"enrolled", r.Now() + 7200, r.Now()); }, 7200},
        {"registered: a time to live before the last enrollment gives 0", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask&) { r.enrollment.m_info = r.Device(L"registered", r.Now() - 10, r.Now()); }, 0},
        {"offline id: sync interval, built-in default", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask&) { r.enrollment.m_info = r.Device(L"offline", 0, 0); }, 10800},
        {"no identity: the policy's sync interval", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.enrollment_sync_interval = 5000; }, 5000},
        {"no identity: sync interval 0", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.enrollment_sync_interval = 0; }, 10800},
        {"no identity: policy unreadable", Kind::Enrollment, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_fail = true; }, 10800},
        {"enrolled, just run: an hour", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask& t) {
             // The time to live lies 99999 s away, so the expected 3600 can only come from the run
             // just made and not from the identity.
             r.enrollment.m_info = r.Device(L"enrolled", r.Now() + 99999, r.Now());
             t.Execute();
             r.clock.Advance(300);
         },
         3600},
        {"enrolled, an hour once given stays until the next run", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask& t) {
             // The first question fixes the hour, then 5000 s pass, which is more than that hour.
             // The second answer must still be 3600: if it jumped to the distant time to live, the
             // scheduler would find the task not due just when its hour had ended.
             r.enrollment.m_info = r.Device(L"enrolled", r.Now() + 99999, r.Now());
             t.Execute();
             t.GetFrequency();
             r.clock.Advance(5000);
         },
         3600},
        // Context-enrollment upload.
        {"context: built-in default", Kind::ContextUpload, none, 259200},
        {"context: -1", Kind::ContextUpload, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.context_upload_interval = -1; }, 259200},
        {"context: 0 would upload every pass", Kind::ContextUpload,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.context_upload_interval = 0; }, 259200},
        {"context: policy value", Kind::ContextUpload, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.context_upload_interval = 500; }, 500},
        {"context: other negatives would never upload again", Kind::ContextUpload,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.context_upload_interval = -7; }, 259200},
        {"context: policy unreadable", Kind::ContextUpload, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_fail = true; }, 259200},
        {"context: the smallest of two overrides", Kind::ContextUpload,
         [](TaskRig&, CTvScheduledTask& t) {
             // Asking in between makes the task take in 300 before 600 arrives. The later and
             // larger request must not push back a delay that has already been given out.
             t.SetOverrideFrequency(300);
             t.GetFrequency();
             t.SetOverrideFrequency(600);
         },
         300},
        {"context: a run forgets the overrides", Kind::ContextUpload,
         [](TaskRig&, CTvScheduledTask& t) {
             // The question makes the task remember 300 before it runs, so the row shows that
             // Execute clears the remembered minimum too and the period returns to the default of
             // 259200.
             t.SetOverrideFrequency(300);
             t.GetFrequency();
             t.Execute();
         },
         259200},
        // Instrumentation and policy refreshes.
        {"instrumentation: built-in default", Kind::Instrumentation, none, 86400},
        {"instrumentation: 0", Kind::Instrumentation, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.tel_uploadInterval = 0; }, 86400},
        {"instrumentation: policy value", Kind::Instrumentation,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.tel_uploadInterval = 7200; }, 7200},
        {"instrumentation: policy unreadable", Kind::Instrumentation, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_fail = true; }, 86400},
        {"policy refresh: built-in default", Kind::PolicyRefresh, none, 1800},
        {"policy refresh: 0", Kind::PolicyRefresh, [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.policyrefresh_task_interval = 0; }, 1800},
        {"policy refresh: policy value", Kind::PolicyRefresh,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.policyrefresh_task_interval = 900; }, 900},
        {"custom policy refresh: built-in default", Kind::CustomPolicyRefresh, none, 3600},
        {"custom policy refresh: 0", Kind::CustomPolicyRefresh,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.custompolicyrefresh_task_interval = 0; }, 3600},
        {"custom policy refresh: override", Kind::CustomPolicyRefresh, [](TaskRig&, CTvScheduledTask& t) { t.SetOverrideFrequency(0); }, 0},
        {"no identity: negative sync interval", Kind::Enrollment,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.enrollment_sync_interval = -3; }, 10800},
        {"instrumentation: negative", Kind::Instrumentation,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.tel_uploadInterval = -3; }, 86400},
        {"policy refresh: negative", Kind::PolicyRefresh,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.policyrefresh_task_interval = -3; }, 1800},
        {"custom policy refresh: negative", Kind::CustomPolicyRefresh,
         [](TaskRig& r, CTvScheduledTask&) { r.policy.m_settings.custompolicyrefresh_task_interval = -3; }, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskRig rig;
        // Built before the set-up, which needs the task. A task must therefore read policy,
        // enrollment and configuration when asked, not keep what it saw in its constructor.
        std::unique_ptr<CTvScheduledTask> task = MakeTask(c.kind, rig.context);
        c.setUp(rig, *task);
        EXPECT_EQ(task->GetFrequency(), c.period);
        // For each kind the qualified name adds nothing to the plain one.
        EXPECT_EQ(task->GetFullyQualifiedName(), task->GetName());
    }
}

// A period below one from policy is the policy's mistake: one Warning names it, however often the
// scheduler asks, and a new such value is named again.
TEST(TvCoreTasks, APolicyPeriodBelowOneIsWarnedOnce) {
    struct Case {
        Kind kind;
        // A pointer to member lets one loop write a different setting in each row; the name beside
        // it is the text the log line must contain.
        int PolicyGeneralSettings::*setting;
        const char* name;
    };
    // The analytics upload is absent because its period comes from the upload queue and not from a
    // policy setting.
    const Case cases[] = {
        {Kind::Enrollment, &PolicyGeneralSettings::enrollment_sync_interval, "enrollment_sync_interval"},
        {Kind::ContextUpload, &PolicyGeneralSettings::context_upload_interval, "context_upload_interval"},
        {Kind::Instrumentation, &PolicyGeneralSettings::tel_uploadInterval, "tel_uploadInterval"},
        {Kind::PolicyRefresh, &PolicyGeneralSettings::policyrefresh_task_interval, "policyrefresh_task_interval"},
        {Kind::CustomPolicyRefresh, &PolicyGeneralSettings::custompolicyrefresh_task_interval,
         "custompolicyrefresh_task_interval"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRig rig;
        std::unique_ptr<CTvScheduledTask> task = MakeTask(c.kind, rig.context);
        // Counts how often the log names this value with this setting, for example "policy value 0
        // of 'tel_uploadInterval'". The search goes on one character after each hit, so repeated
        // lines are counted and the loop ends at npos.
        auto warnings = [&](const storagetest::LogCapture& log, int value) {
            const std::string text = log.Text();
            const std::string line = "policy value " + std::to_string(value) + " of '" + c.name + "'";
            int count = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
            return count;
        };
        // Capturing starts after the task is built, so only lines logged by the questions below
        // are counted.
        storagetest::LogCapture log;
        rig.policy.m_settings.*c.setting = 0;
        // Three questions stand for three scheduler passes over an unchanged policy; a task that
        // did not remember the reported value would give 3.
        for (int i = 0; i < 3; ++i) task->GetFrequency();
        EXPECT_EQ(warnings(log, 0), 1);
        // A different bad value must be reported again. Both lines end up in the same capture,
        // which is why the value is part of the text searched for.
        rig.policy.m_settings.*c.setting = -2;
        for (int i = 0; i < 3; ++i) task->GetFrequency();
        EXPECT_EQ(warnings(log, -2), 1);
    }
}

// The enrollment period is logged with the identity it was read for, offline or not: masked.
TEST(TvCoreTasks, TheEnrollmentPeriodLogsTheClientIdMasked) {
    // The id has 32 + 1 + 12 = 45 characters. Its masked form keeps the first four and gives the
    // length, hence "AB01...(45)" below.
    const std::wstring id = L"AB0123456789ABCDEF0123456789ABCD-0123456789AB";
    for (const wchar_t* status : {L"offline", L"enrolled"}) {
        TaskRig rig;
        // The std::wstring on the right makes this compare text; two wchar_t pointers would
        // compare addresses. The offline device has a time to live of 0, the enrolled one two
        // hours.
        rig.enrollment.m_info = rig.Device(status, status == std::wstring(L"offline") ? 0 : rig.Now() + 7200, 0);
        rig.enrollment.m_info.deviceid = id;
        CTvEnrollmentTask task(rig.context);
        storagetest::LogCapture log;
        task.GetFrequency();
        const std::string text = log.Text();
        // The captured log is narrow text, so the id is converted before the search. It may not
        // appear in full for either status.
        EXPECT_EQ(text.find(stringutils::ToUtf8(id)), std::string::npos) << text;
        // Only the offline status is held to the exact masked text; for the enrolled one it is
        // enough that the full id is absent.
        if (status == std::wstring(L"offline")) {
            EXPECT_NE(text.find("clientid=AB01...(45)"), std::string::npos) << text;
        }
    }
}

TEST(TvCoreTasks, AnalyticsUploadReportsTheUploadsOutcome) {
    struct Case {
        const char* what;
        std::optional<CTvErrorInfo> error;
        // False removes the analytics model before the run, which is the one row that fails
        // without leaving any error record.
        bool model;
        std::int32_t result;
    };
    const Case cases[] = {
        {"uploaded", std::nullopt, true, kTaskSucceeded},
        {"network error", MakeError(kErrorCategoryNetwork, L"app", L"QEL_DataAnalytics"), true, kTaskNetworkError},
        {"server error", MakeError(kErrorCategoryHttp, L"app", L"QEL_DataAnalytics"), true, kTaskFailed},
        {"no analytics model", std::nullopt, false, kTaskFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskRig rig;
        // Last uploaded at time 0 with an interval of 300 s, so the entry is long overdue and the
        // period without an override is 0.
        rig.model.m_next = UploadQueueEntry{L"app", L"log", 0, 300};
        rig.model.m_uploadError = c.error;
        CTvDAUploadTask task(rig.context);
        // An old error of another service, put in place to show whether the run keeps it, replaces
        // it or clears it.
        task.SetLastError(MakeError(kErrorCategoryHttp, L"old", L"QEL_Policy"));
        // Setting -1 withdraws the override: the period goes from 5 back to 0, the queue's own
        // answer.
        task.SetOverrideFrequency(5);
        ASSERT_EQ(task.GetFrequency(), 5);
        task.SetOverrideFrequency(-1);
        ASSERT_EQ(task.GetFrequency(), 0);
        // Comes after the period checks because a task without a model answers -1, which would
        // fail the assertion above.
        if (!c.model) rig.config.Config().m_pAnalyticsModel = nullptr;
        EXPECT_EQ(task.Execute(), c.result);
        EXPECT_EQ(task.GetOverrideFrequency(), -1);
        // Three outcomes are expected. An error record brings its own service, a success keeps
        // QEL_Policy, and a failure without a record leaves the name empty. The success case
        // matters because the scheduler resets the back-off count of the service named in the last
        // error.
        std::wstring service;
        task.GetLastError().GetParam(kErrorParamServiceName, service);
        // A failure without an error record must not leave the old service to be backed off.
        EXPECT_EQ(service, c.error ? L"QEL_DataAnalytics" : (c.model ? L"QEL_Policy" : L""));
        if (c.model) {
            // The upload was tried exactly once, also in the rows where it failed.
            EXPECT_EQ(rig.model.m_uploads, std::vector<std::wstring>{L"app/log"});
        }
    }
}

TEST(TvCoreTasks, UninstallUploadTriesEveryApplication) {
    // The table's rows differ only in the application name; times and intervals stay 0.
    const auto entry = [](const wchar_t* app) { return UploadQueueEntry{app, L"log", 0, 0}; };
    struct Case {
        const char* what;
        std::vector<UploadQueueEntry> entries;
        // The application whose upload fails; empty stands for none, as no entry has an empty
        // name.
        std::wstring failing;
        bool initOk;
        std::int32_t result;
        // Counts attempts, not successes. The failing application comes first in its row, so a
        // task that gave up at the first failure would show 1 instead of 3.
        std::size_t uploads;
    };
    const Case cases[] = {
        {"nothing to upload", {}, L"", true, kTaskSucceeded, 0},
        {"all uploaded", {entry(L"a"), entry(L"b")}, L"", true, kTaskSucceeded, 2},
        {"one failed, the rest still tried", {entry(L"a"), entry(L"b"), entry(L"c")}, L"a", true, kTaskFailed, 3},
        {"model does not start", {entry(L"a")}, L"", false, kTaskFailed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskRig rig;
        // The values go into the factory's prototype and not into rig.model, because this task
        // works with a model made by the factory.
        rig.factory.prototype.m_all = c.entries;
        rig.factory.prototype.m_failingApp = c.failing;
        rig.factory.prototype.m_initOk = c.initOk;
        CTvDAUninstallUploadTask task(rig.context);
        EXPECT_EQ(task.Execute(), c.result);
        // Holds in every row, also when nothing is waiting or the model fails to start.
        EXPECT_EQ(rig.factory.m_switches, std::make_pair(false, false));
        EXPECT_EQ(rig.factory.m_uploads.size(), c.uploads);
    }
}

TEST(TvCoreTasks, EnrollmentReportsTheClientsError) {
    struct Case {
        const char* what;
        // Kept apart from the error so that a row can describe a failure for which the client has
        // no record; that run must still report kTaskFailed.
        bool deviceIdOk;
        std::optional<CTvErrorInfo> error;
        std::int32_t result;
    };
    const Case cases[] = {
        {"device id obtained", true, std::nullopt, kTaskSucceeded},
        {"network error", false, MakeError(kErrorCategoryNetwork, L"", L"QEL_Basic_Enroll"), kTaskNetworkError},
        {"server error", false, MakeError(kErrorCategoryHttp, L"", L"QEL_Basic_Enroll"), kTaskFailed},
        {"failed without an error record", false, std::nullopt, kTaskFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskRig rig;
        rig.enrollment.m_deviceIdOk = c.deviceIdOk;
        rig.enrollment.m_lastError = c.error;
        CTvEnrollmentTask task(rig.context);
        // An error left from an earlier run, needed to tell a kept record from a cleared one
        // afterwards.
        task.SetLastError(MakeError(kErrorCategoryHttp, L"", L"QEL_Policy"));
        EXPECT_EQ(task.Execute(), c.result);
        // Stops the row here if the number differs, since the lines below index the first request.
        ASSERT_EQ(rig.enrollment.m_clients.size(), 1u);
        EXPECT_EQ(rig.enrollment.m_clients[0].appId, L"");  // the core application
        EXPECT_FALSE(rig.enrollment.m_clients[0].cacheOnly);
        EXPECT_FALSE(rig.enrollment.m_clients[0].offlineAllowed);
        // The same rule as for the analytics upload: the client's error replaces the old one, a
        // success leaves QEL_Policy in place, and a failure without a record clears the name.
        std::wstring service;
        task.GetLastError().GetParam(kErrorParamServiceName, service);
        EXPECT_EQ(service, c.error ? L"QEL_Basic_Enroll" : (c.deviceIdOk ? L"QEL_Policy" : L""));
    }
}

TEST(TvCoreTasks, ContextUploadSendsItsFlagOrAHeartbeat) {
    TaskRig rig;
    CTvEnrollmentDataUploadTask task(rig.context);
    // No flag has been set yet, so this run sends "heartbeat", the first entry in the list checked
    // below.
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    task.SetContextFlag(L"appchange");
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    EXPECT_EQ(task.GetContextFlag(), L"");  // cleared once sent
    rig.enrollment.m_syncError = MakeError(kErrorCategoryNetwork, L"", L"QEL_Context_Enroll");
    task.SetContextFlag(L"userchange");
    EXPECT_EQ(task.Execute(), kTaskNetworkError);
    EXPECT_EQ(task.GetContextFlag(), L"userchange");  // kept for the next try
    // The flag is not set again here. The run sends the kept "userchange" once more, which is why
    // that text stands twice at the end of the list.
    rig.enrollment.m_syncError = MakeError(kErrorCategoryHttp);
    EXPECT_EQ(task.Execute(), kTaskFailed);
    EXPECT_EQ(rig.enrollment.m_syncFlags,
              (std::vector<std::wstring>{L"heartbeat", L"appchange", L"userchange", L"userchange"}));

    // Destroy is tried with a reference held and again without one. The second is the state in
    // which the scheduler would delete an ordinary task; the name read at the end shows that the
    // object is still usable.
    task.AddReference();
    task.Destroy();  // never deletes; a deletion of this stack object would crash here
    task.DropReference();
    task.Destroy();
    EXPECT_EQ(task.GetName(), L"EnrollmentDataUploadTask");
}

TEST(TvCoreTasks, TheContextUploadTaskIsOneProcessWideTrigger) {
    TaskRig rig;
    // Holds only while nothing in the process has asked for the instance: the trigger does not
    // create it, GetInstance does.
    EXPECT_EQ(GetContextUploadTrigger(), nullptr);
    CTvEnrollmentDataUploadTask* instance = CTvEnrollmentDataUploadTask::GetInstance(rig.context);
    EXPECT_EQ(CTvEnrollmentDataUploadTask::GetInstance(rig.context), instance);
    ITvContextUploadTrigger* trigger = GetContextUploadTrigger();
    // The trigger is the interface part of the same object, so the instance is converted before
    // the addresses are compared. What is set through the interface can then be read through the
    // class.
    ASSERT_EQ(trigger, static_cast<ITvContextUploadTrigger*>(instance));
    trigger->SetOverrideFrequency(120);
    trigger->SetContextFlag(L"network");
    EXPECT_EQ(instance->GetFrequency(), 120);
    EXPECT_EQ(instance->GetContextFlag(), L"network");
}

// Requests for an earlier run arrive on other threads, several before a scheduler pass sees them:
// whatever their order, every core task runs at the smallest delay asked for. The context upload
// is asked through the trigger context enrollment holds.
TEST(TvCoreTasks, OfTwoRequestsBeforeAPassTheSmallerDelayIsKept) {
    // Both orders are needed: keeping the last request would pass the second pair, and keeping the
    // first would pass the first.
    const std::pair<std::int64_t, std::int64_t> orders[] = {{300, 86400}, {86400, 300}};
    for (const Kind kind : {Kind::DA, Kind::Enrollment, Kind::ContextUpload, Kind::Instrumentation,
                            Kind::PolicyRefresh, Kind::CustomPolicyRefresh})
        for (const auto& [first, second] : orders) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << first << " then " << second);
            TaskRig rig;
            rig.model.m_next = UploadQueueEntry{L"app", L"log", rig.Now(), 300};
            CTvTaskScheduler scheduler(TvSchedulerServices{&rig.policy, nullptr, &rig.clock, nullptr});
            std::unique_ptr<CTvScheduledTask> task = MakeTask(kind, rig.context);
            task->AddReference();  // the test owns it, not the scheduler
            // All kinds use the same type number. It only serves as a key here, and each scheduler
            // holds a single task.
            scheduler.AddTask(kTaskTypeDAUpload, task.get());
            const auto request = [&](std::int64_t seconds) {
                // The task base class does not lead to the trigger interface directly, so the
                // pointer is first taken down to the concrete class and then converted.
                if (kind == Kind::ContextUpload)
                    static_cast<ITvContextUploadTrigger&>(static_cast<CTvEnrollmentDataUploadTask&>(*task))
                        .SetOverrideFrequency(seconds);
                else
                    task->SetOverrideFrequency(seconds);
            };
            // No selection pass runs between the two requests, so the task itself has to keep the
            // smaller one. No time has passed since it was added, so the delay equals the period
            // of 300.
            request(first);
            request(second);
            CTvScheduledTask* next = nullptr;
            EXPECT_EQ(scheduler.GetNextTaskToExecute(next), 300);
            EXPECT_EQ(next, task.get());
            // A pass hands out the chosen task held for the caller, who has to give it back.
            scheduler.ReleaseTask(next);
            // The task is declared after the scheduler and so destroyed before it; the scheduler
            // must have let go of the pointer by then.
            scheduler.RemoveAllTasks();
        }
}

TEST(TvCoreTasks, PolicyRefreshesAskForEveryApplicationAndNeverFail) {
    TaskRig rig;
    rig.policy.m_apps = {L"app-1", L"app-2"};
    // The first application fails on purpose. The second must still be asked for, and the run
    // still counts as a success.
    rig.policy.m_failingApp = L"app-1";
    CTvPolicyRefreshTask refresh(rig.context);
    EXPECT_EQ(refresh.Execute(), kTaskSucceeded);
    EXPECT_FALSE(rig.policy.m_collectFlag);
    ASSERT_EQ(rig.policy.m_rawCalls.size(), 2u);
    for (const auto& call : rig.policy.m_rawCalls) {
        EXPECT_EQ(call.mode, kPolicyModeCacheOrWeb);
        EXPECT_TRUE(call.refreshEvents);
        EXPECT_FALSE(call.secondFlag);
    }
    EXPECT_EQ(rig.policy.m_rawCalls[1].appId, L"app-2");

    // The custom policy is fetched per pair of application and category, recorded as
    // "app-2/cat-b", so it has a list of its own.
    rig.policy.m_customApps = {{L"app-1", L"cat-a"}, {L"app-2", L"cat-b"}};
    CTvCustomPolicyRefreshTask custom(rig.context);
    EXPECT_EQ(custom.Execute(), kTaskSucceeded);
    EXPECT_EQ(rig.policy.m_customListFlags, std::make_pair(false, true));
    ASSERT_EQ(rig.policy.m_customCalls.size(), 2u);
    EXPECT_EQ(rig.policy.m_customCalls[1].key, L"app-2/cat-b");
    EXPECT_TRUE(rig.policy.m_customCalls[1].firstFlag);
    EXPECT_FALSE(rig.policy.m_customCalls[1].secondFlag);

    // A fresh rig without any applications: an empty list is a success that makes no calls.
    TaskRig empty;
    CTvPolicyRefreshTask nothing(empty.context);
    EXPECT_EQ(nothing.Execute(), kTaskSucceeded);
    CTvCustomPolicyRefreshTask nothingCustom(empty.context);
    EXPECT_EQ(nothingCustom.Execute(), kTaskSucceeded);
    EXPECT_TRUE(empty.policy.m_rawCalls.empty());
    EXPECT_TRUE(empty.policy.m_customCalls.empty());
}

TEST(TvCoreTasks, InstrumentationUploadHandsOverToTelemetry) {
    TaskRig rig;
    CTvInstrumentationDataUploadTask task(rig.context);
    task.SetOverrideFrequency(10);
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    EXPECT_EQ(rig.telemetry.m_uploads, 1);
    EXPECT_EQ(task.GetOverrideFrequency(), -1);
    // Without a telemetry object there is nothing to hand over, and the run still succeeds, so the
    // scheduler does not treat it as a failure to retry.
    rig.config.Config().m_pTelemetrySdk = nullptr;
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
}

TEST(TvCoreTasks, RegisteredInTheTieBreakOrder) {
    TaskRig rig;
    CTvTaskScheduler scheduler(TvSchedulerServices{&rig.policy, nullptr, &rig.clock, nullptr});
    AddCoreScheduledTasks(scheduler, rig.context);
    // Six distinct types. The uninstall upload is not among them; it is run on its own.
    EXPECT_EQ(scheduler.GetTaskCount(), 6u);
    for (int type : {kTaskTypeDAUpload, kTaskTypeEnrollment, kTaskTypeEnrollmentDataUpload, kTaskTypePolicyRefresh,
                     kTaskTypeCustomPolicyRefresh, kTaskTypeInstrumentationUpload})
        EXPECT_TRUE(scheduler.HasTask(type)) << type;
    // Every task waits its period first; the shortest (policy refresh, 1800 s) comes first.
    CTvScheduledTask* next = nullptr;
    // The rivals are 3600, 10800, 86400 and 259200 s, and the analytics upload has nothing
    // waiting, so 1800 is the smallest.
    EXPECT_EQ(scheduler.GetNextTaskToExecute(next), 1800);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetName(), L"PolicyRefreshTask");
    scheduler.ReleaseTask(next);
    scheduler.RemoveAllTasks();
    EXPECT_NE(GetContextUploadTrigger(), nullptr);  // the single instance outlives the scheduler
}
