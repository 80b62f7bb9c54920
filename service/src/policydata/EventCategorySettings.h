// What the analytics pipeline needs to know about one event category (event type), derived
// once from the general settings of a policy: whether it is collected, how often and where to
// it is uploaded, its filters and size limits.
#pragma once

#include "policydata/RegexFilterRule.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct EventCategorySettings {
    std::wstring policyId;
    bool enabled = false;
    std::int32_t uploadInterval = 0;              // seconds
    std::vector<std::wstring> sourceIdBlacklist;  // lower case
    bool filtersAreBlacklist = false;
    std::vector<std::wstring> moduleFilter;
    std::vector<RegexFilterRule> regexFilterRules;
    std::vector<std::wstring> extraFilter;  // the analytics filter's own; no policy key fills it
    bool rawOutput = false;
    bool jsonToRaw = false;
    std::vector<std::wstring> rawColumnNames;
    bool sizeRestrictionEnabled = false;
    bool reportRejectedEvents = false;
    std::int32_t maxEventSize = 0;
    bool logDataEnabled = false;
    std::int32_t logByteCount = 0;
    std::vector<std::wstring> uploadServices;  // service-discovery names
    std::vector<std::wstring> meteringNodes;
    std::int32_t maxUploadBatchSize = 0;

    // Back to a new record's values, keeping the policy id and the extra filter.
    void Clear();
};

}  // namespace Torvan::TVQEL
