/*
 * Drains the list of owed acknowledgements. GetFrequency gives the period, from an override if one
 * is set and otherwise from the core policy; Execute reads the waiting ids, sends them in batches
 * and deletes those of each batch the tracker took. Ids of a failed batch stay listed for a later
 * run.
 */
#include "messaging/TvQELAckMessagesTask.h"

#include "base/ITvPolicyAccess.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvUpdateMessageSender.h"
#include "policydata/TvPolicySerializer.h"
#include "telemetrysession/SessionWrap.h"

#include <algorithm>

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kGetFrequency[] = L"Torvan::TVQEL::CTvQELAckMessagesTask::GetFrequency";
constexpr const wchar_t kExecute[] = L"Torvan::TVQEL::CTvQELAckMessagesTask::Execute";
}  // namespace

std::int64_t CTvQELAckMessagesTask::GetFrequency() {
    const std::int64_t override = GetOverrideFrequency();
    // Zero counts as an override as well; only a negative value such as the -1 set by Execute
    // means there is none.
    if (override >= 0) {
        QELLOG_INFO(kGetFrequency, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    ITvPolicyAccess* policy = nullptr;
    {
        // Covers only the copy of the pointer, so the policy is loaded without the configuration
        // locked.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        policy = config.m_pPolicyAccess;
    }
    PolicyGeneralSettings settings;
    if (policy) policy->LoadPolicySettings(Constants::CoreAppId, settings, this, kPolicyModeCacheStaleDefault);
    const std::int64_t period =
        PolicyPeriod(kGetFrequency, L"message_ack_interval", settings.message_ack_interval, kDefaultPeriod);
    QELLOG_INFO(kGetFrequency, L"Returning actual frequency: %d", static_cast<int>(period));
    return period;
}

std::int32_t CTvQELAckMessagesTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing AcknowledgeMessagesTask Task");
    // An override lasts until the next run: cleared here, it lets GetFrequency go back to the
    // policy's period.
    SetOverrideFrequency(-1);
    std::vector<std::wstring> ids;
    if (!CTvMessageAcknowledgeStore::GetMessageIds(CTvMessageAcknowledgeStore::kUpdateMessageSender, ids)) {
        QELLOG_INFO(kExecute, L"No messages to acknowledge.");
        return kTaskSucceeded;
    }
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, m_module, GetName(), kExecute);
    bool anyTaken = false;
    for (std::size_t start = 0; start < ids.size(); start += kBatchSize) {
        // The last batch may be short: 23 ids give the ranges 0 to 10, 10 to 20 and 20 to 23, and
        // min keeps the end inside the vector.
        const std::vector<std::wstring> batch(ids.begin() + start,
                                              ids.begin() + std::min(ids.size(), start + kBatchSize));
        CTvUpdateMessageSender sender;
        if (sender.SendBatch(batch, CTvUpdateMessageSender::kStatusAcknowledged)) {
            Messaging::Track(kExecute, Messaging::kChannelPending, L"", L"", L"#PushmsgAck:Message is acknowledged");
            // Deleted only after the send succeeded, so a process that ends in between sends these
            // again instead of losing them. The same holds for a row whose delete fails, so the
            // result is not needed.
            CTvMessageAcknowledgeStore::DeleteMultiple(batch, CTvMessageAcknowledgeStore::kUpdateMessageSender);
            anyTaken = true;
            continue;
        }
        session.AddEvent(L"error", L"Failed to update batch status of command", {});
        Messaging::Track(kExecute, Messaging::kChannelPending, L"", L"", L"#Error:Messages are not acknowledged");
        // The first batch failing says the tracker is not reachable now: the rest waits too.
        if (!anyTaken) break;
    }
    // One batch taken is enough: if the first of three succeeds and the others fail, the task
    // still reports success and 13 of 23 ids wait for the next run.
    session.SetSuccess(anyTaken);
    return anyTaken ? kTaskSucceeded : kTaskFailed;
}

}  // namespace Torvan::TVQEL
