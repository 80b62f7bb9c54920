/*
 * Keeps process-wide overrides of the response limits in three atomics, where 0 stands for no
 * override, and fills each such gap from the build settings whenever the limits are asked for.
 */
#include "web/ResponseLimits.h"

#include "qel/BuildConfig.h"

#include <atomic>

namespace Torvan::TVQEL {

namespace {

std::atomic<std::uint64_t> g_bodyBytes{0};
std::atomic<std::uint32_t> g_headerBytes{0};
std::atomic<std::uint32_t> g_deadlineMs{0};

}  // namespace

ResponseLimits ResponseLimits::Current() {
    ResponseLimits limits;
    // The three values are loaded one by one, not as a single snapshot.
    limits.bodyBytes = g_bodyBytes.load();
    limits.headerBytes = g_headerBytes.load();
    limits.deadlineMs = g_deadlineMs.load();
    if (!limits.bodyBytes) limits.bodyBytes = BuildConfig::kWebResponseBodyLimitBytes;
    if (!limits.headerBytes) limits.headerBytes = static_cast<std::uint32_t>(BuildConfig::kWebResponseHeaderLimitBytes);
    if (!limits.deadlineMs) limits.deadlineMs = BuildConfig::kWebRequestDeadlineSeconds * 1000u;
    return limits;
}

void ResponseLimits::Set(const ResponseLimits& limits) {
    g_bodyBytes.store(limits.bodyBytes);
    g_headerBytes.store(limits.headerBytes);
    g_deadlineMs.store(limits.deadlineMs);
}

}  // namespace Torvan::TVQEL
