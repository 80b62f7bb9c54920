// Context enrollment's model: records every change of what surrounds the device's identity
// (networks, application states, partner values, enrollment data) and decides when the context is
// uploaded: at once (a new network, the core-setup requests, the scheduled task), or by arming the
// single context-upload task with a short ("immediate") or long ("regular") delay. The functions
// share one process-wide recursive mutex.
#pragma once

#include "base/TvErrorInfo.h"
#include "contextenroll/EnrollmentData.h"
#include "network/ActiveNetwork.h"
#include "runtime/TvComponent.h"

#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class ITvContextUploadTrigger;

namespace ContextEnrollment::Model {

// Uploads the context now with `trigger` as its reason; on failure `error` takes the upload's error.
bool ForceSync(CTvErrorInfo& error, const std::wstring& trigger, const TvComponent* parent);
// A network seen for the first time is uploaded and then remembered; a known one only gets its
// last-seen time, at most every 900 seconds.
bool UpdateNetwork(ActiveNetwork network);
bool UpdateAppStatus(const std::wstring& appId, const std::wstring& state);
// Merges (or with `replace`, replaces) the application's enrollment data; false for a bad
// application id, unreadable parameters or stored data, or a write that failed.
bool UpdateEnrollmentParams(const std::wstring& appId, const std::wstring& params, bool replace);
bool GetEnrollmentData(const std::wstring& appId, std::wstring& out);
// True when the settings' partner values of the application differ from the stored ones and were stored.
bool UpdatePartner(const std::wstring& appId);
void FillQELContext(std::map<std::wstring, std::wstring>& context);
void CheckPolicy(const std::wstring& appId, const std::vector<std::wstring>& changedRootKeys,
                 const std::vector<std::wstring>& changedUserInfoKeys, bool& immediate);
// `policyKeys` is "*" or key names joined by "|".
bool HasEnrollmentDataChanged(const std::wstring& policyKeys, const std::vector<std::wstring>& changedKeys);
bool NotifyScheduler(bool immediate);
void SendContextDataChangeEvent(const std::wstring& appId, const EnrollmentData& changes);
// The single context-upload task, or null while the scheduler has not created it.
ITvContextUploadTrigger* GetUploadTask();

}  // namespace ContextEnrollment::Model
}  // namespace Torvan::TVQEL
