// How context enrollment asks the single context-upload task for an earlier run: the task sits
// in the scheduler library, above enrollment, so enrollment reaches it only through this slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Torvan {
namespace TVQEL {

class ITvContextUploadTrigger {
public:
    // The delay of the task's next run, replacing its own period once; of several requests
    // before that run the smallest delay stays.
    virtual void SetOverrideFrequency(std::int64_t seconds) = 0;
    // The reason sent with the next upload.
    virtual void SetContextFlag(const std::wstring& flag) = 0;
    // The reason pending for the next upload; empty when none.
    virtual std::wstring GetContextFlag() = 0;

protected:
    ~ITvContextUploadTrigger() = default;
};

namespace detail {
inline std::atomic<ITvContextUploadTrigger*>& ContextUploadTriggerSlot()
{
    static std::atomic<ITvContextUploadTrigger*> slot{nullptr};
    return slot;
}
}  // namespace detail

// The process-wide task, or null while it has not been created (no scheduler yet).
inline ITvContextUploadTrigger* GetContextUploadTrigger() { return detail::ContextUploadTriggerSlot().load(); }
// Set once by the task when it is created; the task is never deleted, so the pointer stays valid.
inline void SetContextUploadTrigger(ITvContextUploadTrigger* trigger) { detail::ContextUploadTriggerSlot().store(trigger); }

}  // namespace TVQEL
}  // namespace Torvan
