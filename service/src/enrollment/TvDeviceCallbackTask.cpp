/*
 * Spreads a changed device id in one pass: read the stored id, restart messaging, call the
 * registered libraries, post an event. Only the library calls depend on the id. Messaging is
 * restarted and the event is posted even when the id comes back empty.
 */
#include "enrollment/TvDeviceCallbackTask.h"

#include "base/ITvEventDispatcher.h"
#include "base/ITvMsgService.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/QELEvent.h"
#include "callback/CallbackResult.h"
#include "callback/TvEventDelegator.h"
#include "enrollment/BasicEnroll_client.h"
#include "etwlogging/TvQELLogger.h"
#include "security/DeviceEnrollmentStore.h"

#include <vector>

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t* kLocation = L"Torvan::TVQEL::CTvQELDeviceCallbackTask::Execute";
constexpr const wchar_t* kExportName = L"QELDeviceIdChanged";
}  // namespace

std::int32_t CTvQELDeviceCallbackTask::Execute() {
    QELLOG_INFO(kLocation, L"Executing CTvQELDeviceCallbackTask Task");
    // The id stored now, which is what the libraries must learn, even if it changed twice.
    m_deviceId.clear();
    // The call's own result is not looked at. Success is judged below by whether m_deviceId is
    // empty, which works because it was cleared first.
    BasicEnrollment::WebClient(L"", true, false).GetDeviceId(m_deviceId);

    ITvMsgService* messaging;
    ITvEventDispatcher* dispatcher;
    {
        // Only the pointers are fetched under the lock; Restart and Post run after it is released,
        // so they do not hold up other users of the record.
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        messaging = config.m_pMessageService;
        dispatcher = config.m_pEventDispatcher;
    }
    if (messaging) {
        QELLOG_INFO(kLocation, L"Restarting messaging as deviceid flipped");
        messaging->Restart();
    }

    if (!m_deviceId.empty()) {
        std::vector<DeviceCallbackStore::Registration> registrations;
        // The loop walks this local list, so deleting a registration from the store does not
        // disturb the iteration.
        DeviceCallbackStore::GetAll(registrations);
        for (const auto& [appId, library] : registrations) {
            QELLOG_INFO(kLocation, L"CTvQELDeviceCallbackTask::Execute(): calling %s!%s()", library.c_str(), kExportName);
            const std::int32_t result =
                CTvEventDelegator::CallMethod(library, kExportName, kCallbackTypeDeviceId, m_deviceId);
            // A failure of the callback process itself says nothing about the library: kept.
            if (IsLibraryUnusable(result)) DeviceCallbackStore::Delete(appId);
        }
    } else {
        QELLOG_ERROR(kLocation, L"deviceid is empty from enrollclient");
    }

    // Posted last, after the library calls have returned.
    if (dispatcher) {
        QELEvent::Packet packet;
        packet.eventid = L"deviceidflip";
        packet.category = L"core";
        packet.eventAppid = Constants::CoreAppId;
        packet.version = L"v1";
        dispatcher->Post(packet);
    }
    return 5;
}

}  // namespace Torvan::TVQEL
