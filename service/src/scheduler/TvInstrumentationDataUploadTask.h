// Hands the aggregated instrumentation of the service's own operations to the telemetry SDK for
// upload, once per "tel_uploadInterval" of the core policy.
#pragma once

#include "scheduler/TvCoreTask.h"

namespace Torvan::TVQEL {

class CTvInstrumentationDataUploadTask : public CTvCoreTask {
public:
    explicit CTvInstrumentationDataUploadTask(const TvCoreTaskContext& context) : CTvCoreTask(context) {}

    std::int64_t GetFrequency() override;
    // Always 0: the upload's own failures are the telemetry SDK's business.
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"InstrumentationDataUploadTask"; }
};

}  // namespace Torvan::TVQEL
