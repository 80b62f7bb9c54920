/*
 * Watches one registry key from a dedicated thread and runs a callback after a change.
 * start_monitoring creates a stop event and a change event and launches the thread, which arms a
 * notification, waits on both events and arms again before it calls back. stop_monitoring signals
 * the stop event and joins the thread. Creating, opening, closing and destroying all call it
 * before they touch the key.
 */
#include "logcontroller/Registry/MonitoredRegKey.h"

#include "Logging/Logger.h"

#include <exception>
#include <future>

namespace Ostrel {

namespace {

constexpr const wchar_t* kSourceFile = L"Registry\\MonitoredRegKey";
constexpr const wchar_t* kThreadMethod = L"Ostrel::monitored_reg_key::registry_callback_thread";

}  // namespace

monitored_reg_key::monitored_reg_key() : m_key(std::make_unique<CRegKey>()) {}

// The watcher thread uses both the callback and the key, so it is joined before either goes.
monitored_reg_key::~monitored_reg_key() {
    stop_monitoring();
    m_callback = nullptr;
    m_key.reset();
}

LONG monitored_reg_key::create(HKEY parent, const wchar_t* path, wchar_t* keyClass, DWORD options, REGSAM access,
                               SECURITY_ATTRIBUTES* attributes, DWORD* disposition) {
    stop_and_close();
    return m_key->Create(parent, path, keyClass, options, access, attributes, disposition);
}

LONG monitored_reg_key::open(HKEY parent, const wchar_t* path, REGSAM access) {
    stop_and_close();
    return m_key->Open(parent, path, access);
}

LONG monitored_reg_key::close() {
    stop_monitoring();
    return m_key->Close();
}

LONG monitored_reg_key::stop_and_close() { return close(); }

bool monitored_reg_key::start_monitoring(std::function<void()> callback, bool watchSubtree, DWORD notifyFilter) {
    stop_monitoring();
    // The thread is still joinable when a callback calls this on the watcher thread, because
    // stop_monitoring refuses to join there. Assigning over a joinable std::thread would end the
    // process.
    if (!m_key->GetHandle() || !callback || m_thread.joinable()) return false;

    m_callback = std::move(callback);
    // Both events are auto-reset and start unsignalled, so one wait consumes one signal.
    // stop_monitoring closes them, hence a new pair for each start.
    m_stopEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_changeEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_stopEvent || !m_changeEvent) return false;

    std::promise<void> running;
    std::future<void> started = running.get_future();
    try {
        m_thread = std::thread([this, watchSubtree, notifyFilter, &running] {
            running.set_value();
            registry_callback_thread(watchSubtree, notifyFilter);
        });
    } catch (const std::exception&) {
        return false;
    }
    // The lambda refers to the promise on this stack frame, so the function has to stay until the
    // thread has set it.
    started.wait();
    return m_thread.joinable();
}

bool monitored_reg_key::stop_monitoring() {
    // Signalled before the join: the thread waits without a timeout and would otherwise not wake.
    if (m_stopEvent) SetEvent(m_stopEvent.Get());
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            SetLastError(ERROR_POSSIBLE_DEADLOCK);
            return false;
        }
        m_thread.join();
    }
    // Closed after the join, because the thread waits on raw copies of these handles.
    m_stopEvent.Reset();
    m_changeEvent.Reset();
    return true;
}

DWORD monitored_reg_key::registry_callback_thread(bool watchSubtree, DWORD notifyFilter) {
    // The stop event comes first: with both signalled, WaitForMultipleObjects reports the lowest
    // index, so a stop wins over a change.
    const HANDLE events[] = {m_stopEvent.Get(), m_changeEvent.Get()};
    const auto arm = [&] {
        return m_key->NotifyChangeKeyValue(watchSubtree ? TRUE : FALSE, notifyFilter, events[1], TRUE);
    };
    LONG armed = arm();
    for (;;) {
        // A failed re-arming is noticed here, after the callback for the change already seen has
        // run.
        if (armed != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(armed));
            return static_cast<DWORD>(armed);
        }
        const DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0 + 1 || !m_callback) return GetLastError();
        // Armed again before the callback reads the key: a change made while it runs wakes the
        // next round instead of falling between the callback and the next arming.
        armed = arm();
        try {
            m_callback();
        } catch (const std::exception& e) {
            CLogger::Log(kLogError, kSourceFile, kThreadMethod, __LINE__,
                         L"STL exception caught while invoking registry key monitor callback: %hs.", e.what());
        } catch (...) {
            CLogger::Log(kLogError, kSourceFile, kThreadMethod, __LINE__,
                         L"Unexpected exception caught while invoking registry key monitor callback.");
        }
    }
}

}  // namespace Ostrel
