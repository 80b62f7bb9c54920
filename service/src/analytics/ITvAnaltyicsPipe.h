// One stage of the analytics filter chain: a filter decides whether an event is blocked, a
// transform rewrites it. Each pipe keeps the settings of the event it is about to judge.
#pragma once

#include "base/EventRecord.h"
#include "base/ITvAnalyticsPolicy.h"

#include <cstdint>

namespace Torvan::TVQEL::Analytics {

enum PipeId : std::int32_t {
    kPipeSemanticsFilter = 1,
    kPipeSemanticsTransform = 2,
    kPipeGeneralFilter = 3,
    kPipeModuleFilter = 4,
    kPipeRegexFilter = 5,
    kPipeSizeRestrictionFilter = 6,
    kPipeSizeRestrictionTransform = 7,
    kPipeRawFilter = 8,
    kPipeRawTransform = 9,
};

class ITvAnaltyicsPipe {
public:
    virtual void SetPolicy(const EventCategorySettings& settings) = 0;
    virtual bool canTransForm(EventRecord& event) = 0;
    virtual void Transform(EventRecord& event) = 0;
    virtual bool ShouldBlock(EventRecord& event) = 0;
    virtual std::int32_t GetPipeId() = 0;
    virtual ~ITvAnaltyicsPipe() = default;
};

// A filter: never transforms.
class TvAnalyticsFilter : public ITvAnaltyicsPipe {
public:
    void SetPolicy(const EventCategorySettings& settings) override { m_settings = settings; }
    bool canTransForm(EventRecord&) override { return false; }
    void Transform(EventRecord&) override {}

protected:
    EventCategorySettings m_settings;
};

// A transform: never blocks unless it says otherwise.
class TvAnalyticsTransform : public ITvAnaltyicsPipe {
public:
    void SetPolicy(const EventCategorySettings& settings) override { m_settings = settings; }
    bool ShouldBlock(EventRecord&) override { return false; }

protected:
    EventCategorySettings m_settings;
};


}  // namespace Torvan::TVQEL::Analytics
