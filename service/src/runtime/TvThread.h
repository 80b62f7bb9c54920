// Base of the service's event-driven workers: one thread running the body, and a signal event
// and a stop event that the body waits on together.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

// A derived class must call Stop in its own destructor: once the base destructor runs, the
// body's object is gone.
class TvThread {
public:
    TvThread(const TvThread&) = delete;
    TvThread& operator=(const TvThread&) = delete;

    // Starts the body's thread and waits up to 1000 ms for it to hand over. False when the
    // thread could not be created or did not hand over in time; true when it runs (also when
    // it was already running).
    bool Start();
    // Sets the stop event, waits for the body to return and resets both events. Called from
    // the body itself it throws std::system_error (resource deadlock would occur), leaving
    // the stop event set.
    void Stop();
    bool IsStopSignalled() const;

    // The two events side by side, signal first, so a body can wait for either with one call:
    // result 0 is a signal, 1 a stop. The start hand-over leaves the signal event set.
    const HANDLE* Events() const { return m_events; }
    HANDLE SignalEvent() const { return m_events[0]; }
    HANDLE StopEvent() const { return m_events[1]; }

protected:
    TvThread();
    ~TvThread();

    virtual void Run() = 0;

private:
    void ThreadEntry();

    HANDLE m_events[2];  // owned: closed by the destructor
    std::thread m_thread;
    std::atomic<std::thread::id> m_workerId{};  // lets the body recognise itself
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;  // serialises Start and Stop
};
