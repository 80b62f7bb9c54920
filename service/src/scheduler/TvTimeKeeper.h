// Refuses to repeat an operation with the same value and the same parameters within a minimum
// interval; the core API object rate-limits the endpoint reconfiguration requests of clients with it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

class ITvSchedulerClock;

class CTvTimeKeeper {
public:
    using Parameters = std::map<std::wstring, std::wstring>;

    // No clock: calendar time.
    explicit CTvTimeKeeper(ITvSchedulerClock* clock = nullptr);

    // Remembers the execution under first + "_" + second, replacing an earlier record.
    void RecordExecution(const std::wstring& first, const std::wstring& second, const std::wstring& value,
                         const Parameters& parameters);
    // False when the request repeats the recorded one (value without regard to case, parameters
    // with keys without regard to case and identical values) less than `minimumSeconds` after it.
    bool ShouldAllowExecution(const std::wstring& first, const std::wstring& second, const std::wstring& value,
                              const Parameters& parameters, std::int64_t minimumSeconds);

private:
    struct ExecutionRecord {
        Parameters parameters;
        std::int64_t time = 0;
        std::wstring value;
    };

    ITvSchedulerClock* m_clock;
    std::mutex m_mutex;
    std::map<std::wstring, ExecutionRecord> m_records;
};

}  // namespace Torvan::TVQEL
