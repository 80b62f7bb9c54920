// Re-sends the acknowledgements that could not be sent when their commands arrived, in batches of
// ten, at the period the core policy gives.
#pragma once

#include "runtime/TvScheduledTask.h"

#include <cstddef>

namespace Torvan::TVQEL {

class CTvQELAckMessagesTask : public CTvScheduledTask {
public:
    static constexpr std::size_t kBatchSize = 10;
    static constexpr std::int64_t kDefaultPeriod = 43200;

    std::int64_t GetFrequency() override;
    // 0 when at least one batch was taken (or nothing waits), else 4.
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"AcknowledgeMessagesTask"; }
    bool UsesPersistedLastExecution() override { return true; }
    bool IsRefCounted() override { return true; }
};

}  // namespace Torvan::TVQEL
