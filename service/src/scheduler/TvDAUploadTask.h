// Uploads the stored analytics events of the (application, event type) pair that is due first,
// when its upload interval has passed; and, once at uninstallation, everything that is left.
#pragma once

#include "base/UploadQueueEntry.h"
#include "scheduler/TvCoreTask.h"

namespace Torvan::TVQEL {

class CTvDAUploadTask : public CTvCoreTask {
public:
    explicit CTvDAUploadTask(const TvCoreTaskContext& context);

    // -1 while the device id cannot be read or nothing waits; otherwise the time until the due
    // pair's interval has passed since its last upload, measured from the task's last run.
    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"DAUploadTask"; }

    const UploadQueueEntry& Entry() const { return m_entry; }

protected:
    UploadQueueEntry m_entry;
};

// Never added to the scheduler: the core-setup object runs it once while the product is removed.
class CTvDAUninstallUploadTask : public CTvDAUploadTask {
public:
    explicit CTvDAUninstallUploadTask(const TvCoreTaskContext& context) : CTvDAUploadTask(context) {}

    // 0 when every upload succeeded (also when nothing was left); 4 when one failed or the
    // model could not start.
    std::int32_t Execute() override;
};

}  // namespace Torvan::TVQEL
