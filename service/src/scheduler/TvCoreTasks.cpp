/*
 * Creates the six core tasks and hands them to the scheduler, each under its own task type. The
 * tasks copy the context, so the caller's struct may go away, but the services it points to must
 * outlive the tasks.
 */
#include "scheduler/TvCoreTasks.h"

#include "base/ITvTaskScheduler.h"
#include "scheduler/TvCustomPolicyRefreshTask.h"
#include "scheduler/TvDAUploadTask.h"
#include "scheduler/TvEnrollmentDataUploadTask.h"
#include "scheduler/TvEnrollmentTask.h"
#include "scheduler/TvInstrumentationDataUploadTask.h"
#include "scheduler/TvPolicyRefreshTask.h"
#include "scheduler/TvTaskScheduler.h"

namespace Torvan::TVQEL {

void AddCoreScheduledTasks(ITvTaskScheduler& scheduler, const TvCoreTaskContext& context) {
    scheduler.AddTask(kTaskTypeDAUpload, new CTvDAUploadTask(context));
    scheduler.AddTask(kTaskTypeEnrollment, new CTvEnrollmentTask(context));
    // This task is one object per process: another scheduler would receive the same instance,
    // still holding the first call's context.
    scheduler.AddTask(kTaskTypeEnrollmentDataUpload, CTvEnrollmentDataUploadTask::GetInstance(context));
    scheduler.AddTask(kTaskTypePolicyRefresh, new CTvPolicyRefreshTask(context));
    scheduler.AddTask(kTaskTypeCustomPolicyRefresh, new CTvCustomPolicyRefreshTask(context));
    scheduler.AddTask(kTaskTypeInstrumentationUpload, new CTvInstrumentationDataUploadTask(context));
}

}  // namespace Torvan::TVQEL
