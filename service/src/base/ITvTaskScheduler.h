// The task scheduler as the other components see it: they register their periodic work under
// a task type, wake the scheduler when a task's period may have changed and pause it.
#pragma once

#include <cstddef>
#include <string>

namespace Torvan {
namespace TVQEL {

class CTvScheduledTask;

// The scheduler is owned by the core API object; holders of this interface never delete it.
class ITvTaskScheduler {
public:
    // Removes the first task of the type, destroys it and forgets its last run; always 0.
    virtual int RemoveTask(int taskType, const std::wstring& taskName) = 0;
    // The caller hands its task over in every case: a type already registered keeps its first
    // task, and the new one is destroyed.
    virtual void AddTask(int taskType, CTvScheduledTask* task) = 0;
    virtual bool HasTask(int taskType) = 0;
    // Runs the tasks of the type on the caller's thread, without the scheduler's locks (a task may
    // call back into the scheduler); nothing is recorded.
    virtual void RunTasksOfTypeNow(int taskType) = 0;
    virtual std::size_t GetTaskCount() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Wakeup() = 0;
    virtual void Pause(int seconds) = 0;
    // Makes the task of the type run one full period from now.
    virtual void ResetLEForTask(int taskType) = 0;

protected:
    ~ITvTaskScheduler() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
