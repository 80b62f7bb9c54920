/*
 * Takes a start time at construction and logs start, end and difference at the first stop, which
 * the destructor triggers if nobody called it earlier.
 */
#include "msgbus/performance/PerfTimer.h"

#include "msgbus/message/KeltoLog.h"

#include <windows.h>
#include <realtimeapiset.h>

namespace Kelto::internal {

PerfTimer::PerfTimer(std::wstring name) : m_name(std::move(name)), m_start(nowMilliseconds()) {}

std::int64_t PerfTimer::nowMilliseconds() {
    ULONGLONG units = 0;  // 100-nanosecond units, sleep time excluded
    QueryUnbiasedInterruptTime(&units);
    // 10,000 units make one millisecond and the rest is cut off: 25,000 units give 2.
    return static_cast<std::int64_t>(units / 10000);
}

void PerfTimer::stop() {
    if (m_stopped) return;
    // Set before logging, so the destructor adds no second line after an explicit stop.
    m_stopped = true;
    const std::int64_t end = nowMilliseconds();
    KELTO_LOG(kLogInfo, L"msgbus\\performance\\PerfTimer", L"Kelto::internal::PerfTimer::stop",
              L"M12NPerfTimer|%ls|%lld|%lld|%lld", m_name.c_str(), static_cast<long long>(m_start),
              static_cast<long long>(end), static_cast<long long>(end - m_start));
}

}  // namespace Kelto::internal
