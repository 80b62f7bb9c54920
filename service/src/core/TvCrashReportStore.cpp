/*
 * Keeps the details of the latest crash in the registry for another process to pick up. Write and
 * Read each hold a turn on one named event for their whole run, so a reader does not see a
 * half-written set of values. Each Write replaces the previous crash, and only the total counts
 * up.
 */
#include "core/TvCrashReportStore.h"

#include "base/QELConstants.h"
#include "base/RegUtils.h"

#include <windows.h>

namespace Torvan::TVQEL::CrashReportStore {

namespace {

// Owns the taken event: gives it back and closes it.
class EventTurn {
public:
    EventTurn() {
        // The event resets itself and is created signalled: the first waiter gets through at once
        // and takes the signal, and the next one waits until the destructor sets it again.
        m_event = CreateEventW(nullptr, FALSE, TRUE, kEventName);
        if (m_event && WaitForSingleObject(m_event, kEventWaitMs) == WAIT_OBJECT_0) m_taken = true;
    }
    ~EventTurn() {
        // Only the holder may set the event; after a timeout this would let a second process in.
        if (m_taken) SetEvent(m_event);
        if (m_event) CloseHandle(m_event);
    }
    EventTurn(const EventTurn&) = delete;
    EventTurn& operator=(const EventTurn&) = delete;
    bool Taken() const { return m_taken; }

private:
    HANDLE m_event = nullptr;
    bool m_taken = false;
};

}  // namespace

bool Write(const std::wstring& message, const std::wstring& module, std::int64_t time) {
    EventTurn turn;
    if (!turn.Taken()) return false;
    int total = 0;
    // A counter that cannot be read starts at 0, so this crash is stored as number 1.
    if (!regutils::ReadDword(Constants::kProductRegPath, L"TotalExceptions", total)) total = 0;
    regutils::WriteString(Constants::kProductRegPath, L"exception_message", message);
    regutils::WriteString(Constants::kProductRegPath, L"exception_module", module);
    regutils::WriteString(Constants::kProductRegPath, L"exception_time", std::to_wstring(time));
    regutils::WriteDword(Constants::kProductRegPath, L"TotalExceptions", total + 1);
    return true;
}

bool Read(std::wstring& message, std::wstring& module, std::int64_t& time) {
    EventTurn turn;
    if (!turn.Taken()) return false;
    std::wstring timeText;
    if (!regutils::ReadString(Constants::kProductRegPath, L"exception_message", message, KEY_QUERY_VALUE)) message.clear();
    if (!regutils::ReadString(Constants::kProductRegPath, L"exception_module", module, KEY_QUERY_VALUE)) module.clear();
    if (!regutils::ReadString(Constants::kProductRegPath, L"exception_time", timeText, KEY_QUERY_VALUE)) timeText.clear();
    time = timeText.empty() ? -1 : _wtoi64(timeText.c_str());
    return true;
}

}  // namespace Torvan::TVQEL::CrashReportStore
