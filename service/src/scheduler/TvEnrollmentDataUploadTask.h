// Uploads the device's context-enrollment data: once per "context_upload_interval" of the core
// policy as a heartbeat, and earlier when context enrollment asks for it with a reason. One
// process-wide instance, never deleted.
#pragma once

#include "base/ITvContextUploadTrigger.h"
#include "scheduler/TvCoreTask.h"

#include <mutex>

namespace Torvan::TVQEL {

class CTvEnrollmentDataUploadTask : public CTvCoreTask, public ITvContextUploadTrigger {
public:
    explicit CTvEnrollmentDataUploadTask(const TvCoreTaskContext& context);

    // The process-wide task, created with `context` on the first call; it becomes the context
    // upload trigger that context enrollment reaches.
    static CTvEnrollmentDataUploadTask* GetInstance(const TvCoreTaskContext& context);

    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"EnrollmentDataUploadTask"; }
    // Single instance: never deleted, whoever drops it.
    void Destroy() override;

    void SetOverrideFrequency(std::int64_t seconds) override { CTvScheduledTask::SetOverrideFrequency(seconds); }
    void SetContextFlag(const std::wstring& flag) override;
    std::wstring GetContextFlag() override;

private:
    std::recursive_mutex m_mutex;
    std::wstring m_contextFlag;
};

}  // namespace Torvan::TVQEL
