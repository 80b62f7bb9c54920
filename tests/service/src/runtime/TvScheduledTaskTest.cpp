// The scheduled-task base: its initial state, the one-shot override, the error record it keeps,
// and deletion only once no holder keeps a reference.
#include "runtime/TvScheduledTask.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

// Counts its deletions so the tests can see whether Destroy deleted it.
class CountedTask : public CTvScheduledTask {
public:
    // The counter belongs to the test and must outlive the task, because the destructor writes
    // through this pointer.
    explicit CountedTask(int* deletions) : m_deletions(deletions) {}
    ~CountedTask() override { ++*m_deletions; }
    // An override of 0 is valid and means no delay; only a negative value falls back to the
    // regular 3600.
    std::int64_t GetFrequency() override { return GetOverrideFrequency() >= 0 ? GetOverrideFrequency() : 3600; }
    std::int32_t Execute() override
    {
        // Clearing the override inside the run is what makes it one-shot.
        SetOverrideFrequency(-1);
        return kTaskSucceeded;
    }
    std::wstring GetName() override { return L"CountedTask"; }

private:
    int* m_deletions;
};

}  // namespace

TEST(TvScheduledTask, StartsWithNoOverrideNoRunAndTheSchedulerIdentity)
{
    int deletions = 0;
    CountedTask task(&deletions);
    EXPECT_EQ(task.GetOverrideFrequency(), -1);
    EXPECT_EQ(task.LastExecutionTime(), 0);
    EXPECT_EQ(task.ReferenceCount(), 0u);
    EXPECT_EQ(task.ExecutionCount(), 0u);
    EXPECT_FALSE(task.StopRequested());
    EXPECT_EQ(task.m_name, L"scheduletask");
    EXPECT_EQ(task.m_module, L"scheduler");
    EXPECT_EQ(task.m_flag, 1);
    EXPECT_EQ(task.GetFullyQualifiedName(), task.GetName());
    EXPECT_TRUE(task.UsesPersistedLastExecution());
    EXPECT_TRUE(task.IsRefCounted());
    task.RequestStop();
    EXPECT_TRUE(task.StopRequested());
}

TEST(TvScheduledTask, OverrideHoldsUntilTheNextRun)
{
    int deletions = 0;
    CountedTask task(&deletions);
    task.SetOverrideFrequency(300);
    EXPECT_EQ(task.GetFrequency(), 300);
    // Asked twice on purpose: reading the frequency must not use up the override, only Execute
    // does.
    EXPECT_EQ(task.GetFrequency(), 300);
    task.Execute();
    EXPECT_EQ(task.GetFrequency(), 3600);
}

TEST(TvScheduledTask, OfTheRequestsBeforeARunTheSmallestDelayStays)
{
    // The requests are applied in order to a fresh task, and pending is the override left at the
    // end.
    struct Case {
        std::vector<std::int64_t> requests;
        std::int64_t pending;
    };
    // A negative request clears, and a smaller delay replaces a larger one. In {300, -1, 600}, 300
    // is pending, -1 clears it, and 600 then stands because nothing smaller is waiting. In {-1,
    // -5} the result is -1, so negative values are not stored as given.
    const Case cases[] = {
        {{300, 86400}, 300},   // an immediate request, then a regular one
        {{86400, 300}, 300},
        {{600, 0}, 0},
        {{0, 600}, 0},
        {{300, -1}, -1},       // a run clears it
        {{300, -1, 600}, 600},
        {{-1, -5}, -1},
    };
    for (const Case& c : cases) {
        int deletions = 0;
        CountedTask task(&deletions);
        for (const std::int64_t seconds : c.requests)
            task.SetOverrideFrequency(seconds);
        EXPECT_EQ(task.GetOverrideFrequency(), c.pending) << c.requests.front() << " first";
    }
}

TEST(TvScheduledTask, KeepsACopyOfTheLastErrorUntilCleared)
{
    int deletions = 0;
    CountedTask task(&deletions);
    CTvErrorInfo error;
    error.code = 12;
    error.category = kErrorCategoryNetwork;
    error.SetParam(kErrorParamServiceName, L"QEL_Policy");
    task.SetLastError(error);

    CTvErrorInfo copy = task.GetLastError();
    std::wstring service;
    EXPECT_TRUE(copy.GetParam(kErrorParamServiceName, service));
    EXPECT_EQ(service, L"QEL_Policy");
    EXPECT_EQ(copy.code, 12);

    task.ClearLastError();
    // The parameter lookup returning false shows that clearing removes the parameters too.
    EXPECT_FALSE(task.GetLastError().GetParam(kErrorParamServiceName, service));
}

TEST(TvScheduledTask, DestroyDeletesOnlyWithoutReferences)
{
    int deletions = 0;
    // Allocated with new because Destroy deletes the object itself; a task on the stack must not
    // be passed through it.
    auto* task = new CountedTask(&deletions);
    task->AddReference();
    task->Destroy();
    // One reference is still held, so this Destroy leaves the task alive and the calls below may
    // use it.
    EXPECT_EQ(deletions, 0);
    task->DropReference();
    task->DropReference();  // never below 0
    EXPECT_EQ(task->ReferenceCount(), 0u);
    task->Destroy();
    EXPECT_EQ(deletions, 1);
}

TEST(TvScheduledTask, OverrideWritesFromManyThreadsLeaveOneOfTheirValues)
{
    int deletions = 0;
    CountedTask task(&deletions);
    std::vector<std::thread> writers;
    for (int i = 1; i <= 8; ++i)
        writers.emplace_back([&task, i] {
            for (int n = 0; n < 1000; ++n)
                task.SetOverrideFrequency(i * 100);
        });
    for (auto& writer : writers)
        writer.join();
    // Read after all writers have joined. Only the values 100 to 800 in steps of 100 were written,
    // so a mixed value such as 350, or a leftover -1, fails the check.
    const std::int64_t value = task.GetOverrideFrequency();
    EXPECT_TRUE(value % 100 == 0 && value >= 100 && value <= 800) << value;
}
