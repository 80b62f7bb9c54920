// The first two pipes, which check and normalise the shape of every analytics event whatever its
// policy: the semantics filter (ids, type, timestamp, raw description) and the semantics
// transform (defaults, known keys only, key case).
#pragma once

#include "analytics/ITvAnaltyicsPipe.h"

#include <ctime>
#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

class SemanticsFilter : public TvAnalyticsFilter {
public:
    bool ShouldBlock(EventRecord& event) override;
    std::int32_t GetPipeId() override { return kPipeSemanticsFilter; }
};

class SemanticsTransForm : public TvAnalyticsTransform {
public:
    void SetPolicy(const EventCategorySettings&) override {}
    bool canTransForm(EventRecord&) override { return true; }
    void Transform(EventRecord& event) override;
    // As Transform, with the creation time taken from when the event was reported.
    void Transform(EventRecord& event, std::time_t reportedAt);
    std::int32_t GetPipeId() override { return kPipeSemanticsTransform; }
};

// The event_data keys an event type may carry; empty means no restriction. "*" gives all.
const std::vector<std::wstring>& SemanticsKeyList(const std::wstring& eventType);
// With a non-empty list, keeps only the listed keys.
void KeepOnlyKeys(stringutils::StringMap& map, const std::vector<std::wstring>& keys);
// Lower-cases the event_data keys whose lower-case form is a known key.
void LowerKnownKeys(EventRecord& event);

}  // namespace Torvan::TVQEL::Analytics
