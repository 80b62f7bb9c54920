// The pipes that keep oversize events out of the upload store: the filter drops them silently,
// the transform replaces each by a short "rejected event" report fed back into the model.
#pragma once

#include "analytics/ITvAnaltyicsPipe.h"

namespace Torvan::TVQEL::Analytics {

// Raw events: the raw text's length; others: every key and value of both sections.
std::uint32_t EventSize(const EventRecord& event);

class SizeRestrictionFilter : public TvAnalyticsFilter {
public:
    bool ShouldBlock(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeSizeRestrictionFilter; }
};

class SizeRestrictionTransform : public TvAnalyticsTransform {
public:
    bool canTransForm(EventRecord& event) override;
    void Transform(EventRecord& event) override;
    // What Transform leaves behind is blocked.
    bool ShouldBlock(EventRecord& event) override { return event.m_format == EventRecord::kFormatNone; }
    std::int32_t GetPipeId() override { return kPipeSizeRestrictionTransform; }
};

}  // namespace Torvan::TVQEL::Analytics
