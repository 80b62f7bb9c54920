// One analytics upload request as the batch builders produce it and the upload task posts it.
#pragma once

#include "base/EventRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

struct UploadBatch {
    std::wstring appId;
    std::wstring eventType;
    std::map<std::wstring, std::wstring> headers;
    std::wstring body;
    std::vector<std::wstring> rowIds;
    std::wstring contentType;
};

// Cuts the events, in order, into runs whose summed size stays within `limit` (an event larger
// than the limit travels alone) and calls `close` for each non-empty run.
void CutIntoBatches(const std::vector<const EventRecord*>& events, std::uint64_t limit,
                    const std::function<std::uint64_t(const EventRecord&)>& sizeOf,
                    const std::function<void(const std::vector<const EventRecord*>&)>& close);

}  // namespace Torvan::TVQEL::Analytics
