// Failures made on purpose for tests: the Nth statement step on one database file (a commit is the
// step of its COMMIT) returns a chosen SQLite code as if SQLite had returned it, without running,
// so the file stays as it was. Disarmed, as in the service, a step pays one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;

namespace Torvan {
namespace TVQEL {

class DbFaults {
public:
    // What to fail: on `file` (its name, e.g. "core.db"; empty for every file), the steps from the
    // `at`-th counted step on, `times` of them in a row (kUntilDisarmed: every later one).
    struct Plan {
        std::wstring file;
        std::uint64_t at = 0;
        int code = 0;
        std::uint64_t times = 1;
        // Called at the `at`-th step instead of failing it when set (a stop asked at a step).
        std::function<void()> onStep;
    };
    static constexpr std::uint64_t kUntilDisarmed = ~std::uint64_t{0};

    // Starts counting from zero; failing begins when the plan's step is reached.
    static void Arm(Plan plan);
    static void Fail(std::wstring file, std::uint64_t at, int code, std::uint64_t times = 1) {
        Arm(Plan{std::move(file), at, code, times, {}});
    }
    static void AtStep(std::wstring file, std::uint64_t at, std::function<void()> hook) {
        Arm(Plan{std::move(file), at, 0, 1, std::move(hook)});
    }
    // Starts counting the steps on `file` (every file when empty) from zero and fails nothing: a
    // run counts its steps first.
    static void Count(std::wstring file = {});
    // Stops counting and failing.
    static void Disarm();
    // The steps counted on the plan's file (every file when it names none) since Arm or Count.
    static std::uint64_t Steps();
    // The steps the plan failed since Arm.
    static std::uint64_t Failed();

    static bool Active() { return s_active.load(std::memory_order_relaxed); }
    // A step about to run on `db`: 0 to run it, else the code it returns instead.
    static int OnStep(sqlite3* db);

private:
    static void Start(Plan plan, bool failing);

    static std::atomic<bool> s_active;
};

}  // namespace TVQEL
}  // namespace Torvan
