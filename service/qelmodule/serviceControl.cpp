/*
 * Operates the scheduler and message service found in the active configuration, reading the
 * pointers afresh for each start, stop or pause. Either may be null, and its step is then skipped.
 * The mutex keeps these three operations from overlapping.
 */
#include "qelmodule/serviceControl.h"

#include "base/ITvMsgService.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"

namespace Torvan::TVQEL {

namespace {
struct Published {
    ITvTaskScheduler* scheduler = nullptr;
    ITvMsgService* messages = nullptr;
};

// Copies both pointers under one lock, which is released before anything is called through them.
Published ReadPublished() {
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return {config.m_pTaskScheduler, config.m_pMessageService};
}
}  // namespace

bool serviceControl::StartServices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Published published = ReadPublished();
    if (published.scheduler)
        published.scheduler->Start();
    if (published.messages) {
        // Enabled before Start, because msgService refuses to start while its flag is off.
        published.messages->SetEnabled(1);
        published.messages->Start();
    }
    return true;
}

void serviceControl::StopServices() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Published published = ReadPublished();
    if (published.scheduler)
        published.scheduler->Stop();
    if (published.messages) {
        // Disabled before Stop, so a Refresh after a later registration does not start the worker
        // again.
        published.messages->SetEnabled(0);
        published.messages->Stop();
    }
}

void serviceControl::PauseScheduler(int seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ITvTaskScheduler* scheduler = ReadPublished().scheduler)
        scheduler->Pause(seconds);
}

ITvMsgService* serviceControl::GetMessageService() {
    return ModuleConfigHolder::Instance().Get().m_pMessageService;
}

}  // namespace Torvan::TVQEL
