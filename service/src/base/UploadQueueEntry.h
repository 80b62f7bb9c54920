// One (application, event type) pair of the analytics upload queue and when it is next due.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan {
namespace TVQEL {

struct UploadQueueEntry {
    std::wstring appId;
    std::wstring eventType;
    std::int64_t lastUploadTime = 0;   // seconds since 1970
    std::int32_t uploadInterval = 0;   // seconds
};

}  // namespace TVQEL
}  // namespace Torvan
