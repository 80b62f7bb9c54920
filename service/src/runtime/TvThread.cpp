#include "runtime/TvThread.h"

#include <system_error>

namespace {

constexpr DWORD kHandOverMs = 1000;

HANDLE NewManualResetEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CloseKeepingLastError(HANDLE handle) {
    if (!handle) return;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
}

}  // namespace

TvThread::TvThread() : m_events{NewManualResetEvent(), NewManualResetEvent()} {}

TvThread::~TvThread() {
    try {
        Stop();
    } catch (const std::system_error&) {
        // Destroyed from its own body: nothing can be joined any more.
    }
    if (m_thread.joinable()) m_thread.detach();
    CloseKeepingLastError(m_events[0]);
    CloseKeepingLastError(m_events[1]);
}

bool TvThread::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return true;
    if (!m_events[0] || !m_events[1]) return false;
    // A thread that is held but has not handed over yet is waited for again, never replaced:
    // replacing a joinable thread object would end the process.
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread(&TvThread::ThreadEntry, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    return WaitForSingleObject(m_events[0], kHandOverMs) == WAIT_OBJECT_0;
}

void TvThread::ThreadEntry() {
    m_workerId = std::this_thread::get_id();
    m_running = true;
    SetEvent(m_events[0]);
    Run();
}

void TvThread::Stop() {
    // The body's own Stop is refused before the lock: an owner may hold it while it joins this
    // very thread.
    if (m_workerId.load() == std::this_thread::get_id()) {
        SetEvent(m_events[1]);
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A thread that never handed over is still stopped and joined here.
    if (!m_running && !m_thread.joinable()) return;
    SetEvent(m_events[1]);
    if (m_thread.joinable()) {
        m_thread.join();
        m_workerId = std::thread::id();
    }
    m_running = false;
    ResetEvent(m_events[0]);
    ResetEvent(m_events[1]);
}

bool TvThread::IsStopSignalled() const { return WaitForSingleObject(m_events[1], 0) == WAIT_OBJECT_0; }
