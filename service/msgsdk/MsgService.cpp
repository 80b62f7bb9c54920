/*
 * Runs the messaging worker while its start check passes: messaging type 0, the enabled flag set
 * and at least one stored registration. Start, Restart and Refresh make that check under the mutex
 * that Stop also takes, so worker starts and stops requested here cannot interleave.
 */
#include "msgsdk/MsgService.h"

#include "base/ModuleConfig.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/TvQELRegistrationStore.h"

namespace Torvan::TVQEL {

bool msgService::CanStartMessaging() {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::msgService::CanStartMessaging";
    if (ModuleConfigHolder::Instance().Get().m_messagingType != 0) {
        QELLOG_INFO(kMethod, L"messaging type is not LS, won't start messaging.");
        return false;
    }
    if (!m_enabled) {
        QELLOG_INFO(kMethod, L"flag is set to false.so cant start.");
        return false;
    }
    const std::vector<std::wstring> apps = CTvQELRegistrationStore::GetAppIds();
    if (apps.empty()) {
        QELLOG_INFO(kMethod, L"no registered apps, won't start messaging.");
        return false;
    }
    QELLOG_INFO(kMethod, L"%d registered apps, starting messaging service.", static_cast<int>(apps.size()));
    return true;
}

// True even when the check refuses, so the result does not tell whether the worker runs.
bool msgService::Start() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (CanStartMessaging()) m_worker.Start();
    return true;
}

void msgService::Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_worker.Stop();
}

void msgService::Restart() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_worker.Stop();
    if (CanStartMessaging()) m_worker.Start();
}

// Works in both directions: a first registration starts the worker, and removing the last one
// stops it.
void msgService::Refresh() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (CanStartMessaging()) m_worker.Start();
    else m_worker.Stop();
}

}  // namespace Torvan::TVQEL
