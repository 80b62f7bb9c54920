/*
 * Groups events for upload by walking them once and closing a run just before it would exceed the
 * limit.
 */
#include "analytics/UploadBatch.h"

namespace Torvan::TVQEL::Analytics {

void CutIntoBatches(const std::vector<const EventRecord*>& events, std::uint64_t limit,
                    const std::function<std::uint64_t(const EventRecord&)>& sizeOf,
                    const std::function<void(const std::vector<const EventRecord*>&)>& close) {
    std::vector<const EventRecord*> current;
    std::uint64_t sum = 0;
    for (const EventRecord* event : events) {
        const std::uint64_t size = sizeOf(*event);
        // With a limit of 10, sizes 4, 5, 3 and 12 give the runs 4+5, 3 and 12.
        if (sum > 0 && limit < sum + size) {
            close(current);
            current.clear();
            sum = 0;
        }
        current.push_back(event);
        sum += size;
    }
    if (!current.empty()) close(current);
}

}  // namespace Torvan::TVQEL::Analytics
