/*
 * Counts statement steps under one mutex and, when armed, hands back an error code in place of
 * chosen ones. Start replaces the plan and zeroes both counters for Arm and Count alike; only the
 * failing flag tells the two apart. OnStep alone counts and decides, and Disarm drops the plan but
 * leaves the counters readable.
 */
#include "storage/DbFaults.h"

#include "base/StringUtils.h"

#include <sqlite3.h>

#include <mutex>

namespace Torvan {
namespace TVQEL {

namespace {

struct State {
    std::mutex mutex;
    DbFaults::Plan plan;
    bool failing = false;
    std::uint64_t steps = 0;
    std::uint64_t failed = 0;
};

State& Faults() {
    static State state;
    return state;
}

bool SameFile(sqlite3* db, const std::wstring& file) {
    if (file.empty()) return true;
    // An in-memory or temporary database has no file name, so it matches only an empty filter.
    const char* path = db ? sqlite3_db_filename(db, "main") : nullptr;
    if (!path) return false;
    const std::wstring full = stringutils::FromUtf8(path);
    const std::size_t slash = full.find_last_of(L"\\/");
    return stringutils::EqualsNoCase(slash == std::wstring::npos ? full : full.substr(slash + 1), file);
}

}  // namespace

std::atomic<bool> DbFaults::s_active{false};

void DbFaults::Start(Plan plan, bool failing) {
    State& state = Faults();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.plan = std::move(plan);
    state.failing = failing;
    state.steps = 0;
    state.failed = 0;
    s_active = true;
}

void DbFaults::Arm(Plan plan) { Start(std::move(plan), true); }

void DbFaults::Count(std::wstring file) {
    Plan plan;
    plan.file = std::move(file);
    Start(std::move(plan), false);
}

void DbFaults::Disarm() {
    State& state = Faults();
    std::lock_guard<std::mutex> lock(state.mutex);
    s_active = false;
    state.failing = false;
    state.plan = Plan{};
}

std::uint64_t DbFaults::Steps() {
    State& state = Faults();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.steps;
}

std::uint64_t DbFaults::Failed() {
    State& state = Faults();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.failed;
}

int DbFaults::OnStep(sqlite3* db) {
    std::function<void()> hook;
    int code = 0;
    {
        State& state = Faults();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Disarm may have cleared the flag since Active() was read without the lock.
        if (!s_active || !SameFile(db, state.plan.file)) return 0;
        const std::uint64_t step = ++state.steps;
        if (!state.failing || step < state.plan.at) return 0;
        // Steps count from 1. With at 3 and times 2, steps 3 and 4 fail; step 5 gives 5 - 3 = 2
        // and runs.
        if (state.plan.times != kUntilDisarmed && step - state.plan.at >= state.plan.times) return 0;
        if (state.plan.onStep) {
            // Copied out because the hook may call Disarm, which resets the plan.
            if (step == state.plan.at) hook = state.plan.onStep;
        } else {
            code = state.plan.code;
            ++state.failed;
        }
    }
    // Outside the lock: the hook may run statements of its own.
    if (hook) hook();
    return code;
}

}  // namespace TVQEL
}  // namespace Torvan
