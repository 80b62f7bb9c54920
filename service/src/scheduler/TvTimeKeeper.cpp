/*
 * Remembers the latest execution per identity and refuses a matching repeat that comes too soon.
 * ShouldAllowExecution only judges and adds no record, so a caller has to call RecordExecution for
 * an execution to count against later requests. The mutex guards just the map accesses; comparing
 * and logging work on a copy.
 */
#include "scheduler/TvTimeKeeper.h"

#include "Logging/SaturatingMath.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "scheduler/TvSchedulerClock.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kShouldAllowExecution = L"Torvan::TVQEL::CTvTimeKeeper::ShouldAllowExecution";

// Keys that differ only in case collapse into one, and the last in map order wins: with "Server"
// and "server" the value of "server" stays, since capitals sort first.
CTvTimeKeeper::Parameters LowerCaseKeys(const CTvTimeKeeper::Parameters& parameters) {
    CTvTimeKeeper::Parameters lowered;
    for (const auto& [key, value] : parameters) lowered[ToLower(key)] = value;
    return lowered;
}

}  // namespace

CTvTimeKeeper::CTvTimeKeeper(ITvSchedulerClock* clock)
    : m_clock(clock ? clock : &TvSystemClock::Instance()) {}

void CTvTimeKeeper::RecordExecution(const std::wstring& first, const std::wstring& second,
                                    const std::wstring& value, const Parameters& parameters) {
    ExecutionRecord record{parameters, m_clock->Now(), value};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records[first + L"_" + second] = std::move(record);
}

bool CTvTimeKeeper::ShouldAllowExecution(const std::wstring& first, const std::wstring& second,
                                         const std::wstring& value, const Parameters& parameters,
                                         std::int64_t minimumSeconds) {
    const std::wstring identity = first + L"_" + second;
    ExecutionRecord record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_records.find(identity);
        if (it == m_records.end()) return true;
        record = it->second;
    }
    // A different value or parameter set is a new request and passes whatever the time; only a
    // true repeat reaches the clock.
    if (!stringutils::EqualsNoCase(record.value, value)) return true;
    if (LowerCaseKeys(record.parameters) != LowerCaseKeys(parameters)) return true;
    const std::int64_t now = m_clock->Now();
    // A record made while the clock was ahead counts as made now, and is kept so: it refuses
    // repeats for the minimum interval, not for as long as the clock was off.
    const std::int64_t recorded = TvClock::PastMoment(record.time, now);
    if (recorded != record.time) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_records.find(identity);
        // The lock was released since the copy was taken, so the time is corrected only if it is
        // still the one read; a newer RecordExecution is left alone.
        if (it != m_records.end() && it->second.time == record.time) it->second.time = recorded;
    }
    // With a record at 1000 and a minimum of 60, 1059 is refused and 1060 allowed. The saturating
    // sum keeps a huge minimum from wrapping into the past.
    const std::int64_t earliest = Ostrel::SaturatingAdd(recorded, minimumSeconds);
    if (now < earliest) {
        QELLOG_INFO(kShouldAllowExecution, L"Now:%s ,Minimum refresh Time:%s, Identity:%s",
                    std::to_wstring(now).c_str(), std::to_wstring(earliest).c_str(), identity.c_str());
        return false;
    }
    return true;
}

}  // namespace Torvan::TVQEL
