// The pipes that apply one event type's policy switches: the general filter (type enabled,
// blocked source ids), the module filter (producing component), the raw filter (raw upload off)
// and the raw transform (a JSON event to one delimited line of the configured columns).
#pragma once

#include "analytics/ITvAnaltyicsPipe.h"

#include <string>

namespace Torvan::TVQEL::Analytics {

class GeneralFilter : public TvAnalyticsFilter {
public:
    bool ShouldBlock(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeGeneralFilter; }
};

class ModuleFilter : public TvAnalyticsFilter {
public:
    bool ShouldBlock(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeModuleFilter; }
};

class RawFilter : public TvAnalyticsFilter {
public:
    bool ShouldBlock(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeRawFilter; }
};

class RawTransform : public TvAnalyticsTransform {
public:
    // Fetches the client id the raw line carries; false leaves the event as JSON.
    bool canTransForm(EventRecord& event) override;
    void Transform(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeRawTransform; }

private:
    std::wstring m_clientId;
};

// One raw column value: line feeds, U+0001 and the "n" of a backslash-n become blanks.
std::wstring CleanRawValue(const std::wstring& value);

}  // namespace Torvan::TVQEL::Analytics
