// The process-wide scheduled pull of pending commands (task type 7): run by the scheduler when the
// command tracker says, once per pass of the messaging loop, and at once when a push subscription
// starts. Pulled commands go to the configuration's messaging callback.
#pragma once

#include "messaging/TvGetPendingCommand.h"
#include "runtime/TvScheduledTask.h"

#include <mutex>

namespace Torvan::TVQEL {

class CTvQELPendingCommandTask : public CTvScheduledTask {
public:
    static constexpr std::int64_t kDefaultPeriod = 600;

    static CTvQELPendingCommandTask& Instance();

    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"PendingCommandTask"; }
    // Never deleted: the one instance lives as long as the process.
    void Destroy() override {}
    bool UsesPersistedLastExecution() override { return true; }
    bool IsRefCounted() override { return true; }

private:
    CTvQELPendingCommandTask() = default;

    CTvGetPendingCommand m_pull;
    std::mutex m_pullMutex;
};

}  // namespace Torvan::TVQEL
