// Base of the workers that serve requests through one state word: producers raise a wake-up,
// the owner raises a stop, and the body blocks until the word takes a value it serves.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

// A derived class must call Stop in its own destructor: once the base destructor runs, the
// body's object is gone.
class safethread {
public:
    enum : int { STATE_IDLE = 0, STATE_STARTED = 1, STATE_STOP = 2, STATE_WAKEUP = 3 };

    safethread(const safethread&) = delete;
    safethread& operator=(const safethread&) = delete;

    // Starts the body's thread and returns once it has reported in, with the word back at 0.
    // False only when no thread could be created.
    bool Start();
    // Raises STATE_STOP and joins the body; the word is 0 afterwards. Called from the body
    // itself it throws std::system_error (resource deadlock would occur), the word staying 2.
    void Stop();
    // True between a completed Start and the end of the next Stop.
    bool IsStarted() const;
    int GetSignal() const;

    // Blocks until the word equals one of `values`; returns it without changing it.
    int WaitForSignal(std::initializer_list<int> values);
    // Raises `state` for the body. A wake-up not yet consumed is replaced (several collapse
    // into one), but nothing replaces a pending stop: a late wake-up must not let the body
    // miss it and keep Stop waiting forever. Ignored while no started thread serves the word.
    void Signal(int state);
    // Consumes `state`: the word goes back to 0 only while it still holds `state`, so a stop
    // raised since the body woke is kept.
    void ResetSignal(int state);

protected:
    safethread() = default;
    ~safethread();

    virtual void run() = 0;

private:
    void ThreadEntry();

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_signal = STATE_IDLE;  // guarded by m_mutex
    bool m_started = false;     // guarded by m_mutex
    std::thread m_thread;
    std::thread::id m_workerId;  // guarded by m_mutex; lets the body recognise itself
    std::mutex m_lifeMutex;  // serialises Start and Stop
};
