// Times one step in milliseconds of unbiased interrupt time and reports it as one log line.
#pragma once

#include <cstdint>
#include <string>

namespace Kelto::internal {

class PerfTimer {
public:
    explicit PerfTimer(std::wstring name);
    ~PerfTimer() { stop(); }
    PerfTimer(const PerfTimer&) = delete;
    PerfTimer& operator=(const PerfTimer&) = delete;

    // Logs "M12NPerfTimer|name|start|end|elapsed" when severity 1 is enabled; only the first
    // stop logs.
    void stop();

    static std::int64_t nowMilliseconds();

private:
    std::wstring m_name;
    std::int64_t m_start;
    bool m_stopped = false;
};

}  // namespace Kelto::internal
