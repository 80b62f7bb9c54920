/*
 * Settles which client id and nonce the device uses. GetEnrollInfo loads the stored record, reads
 * URLs and policy, then takes the enrollment mutex, reloads and picks one path: store a kept
 * answer, sync, register an offline id, or leave good data alone. Both server paths run through
 * SyncWithServer and then StoreIdentity. A save that succeeds drops the old nonce proposals; one
 * that fails parks the answer in PendingIdentity, which must be stored before any further sync.
 * Replacing an earlier id with another ends in HandleDeviceIdFlip.
 */
#include "enrollment/BasicEnroll_client.h"

#include "base/ITvPolicyAccess.h"
#include "base/ITvPropertyStore.h"
#include "base/ITvQELStore.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "enrollment/EnrollLogText.h"
#include "enrollment/OfflineEnroll_Client.h"
#include "enrollment/TvDeviceCallbackTask.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicyDefault.h"
#include "policydata/TvPolicySerializer.h"
#include "web/TvQELBaseWebService.h"

#include <mutex>
#include <optional>

namespace Torvan::TVQEL::BasicEnrollment {

namespace {

constexpr const wchar_t* kGetEnrollInfo = L"Torvan::TVQEL::BasicEnrollment::WebClient::GetEnrollInfo";
constexpr const wchar_t* kGetDeviceId = L"Torvan::TVQEL::BasicEnrollment::WebClient::GetDeviceId";
constexpr const wchar_t* kGetLastError = L"Torvan::TVQEL::BasicEnrollment::WebClient::GetLastError";
constexpr const wchar_t* kFillNonceInfo = L"Torvan::TVQEL::BasicEnrollment::WebClient::FillNonceInfo";
constexpr const wchar_t* kHandleBasicSync = L"Torvan::TVQEL::BasicEnrollment::WebClient::HandleBasicSync";
constexpr const wchar_t* kHandleOfflineSync = L"Torvan::TVQEL::BasicEnrollment::WebClient::HandleOfflineSync";
constexpr const wchar_t* kGenerateOffline = L"Torvan::TVQEL::BasicEnrollment::WebClient::GenerateOffline";
constexpr const wchar_t* kSyncWithServer = L"Torvan::TVQEL::BasicEnrollment::WebClient::SyncWithServer";
constexpr const wchar_t* kStoreIdentity = L"Torvan::TVQEL::BasicEnrollment::WebClient::StoreIdentity";
constexpr const wchar_t* kDeviceIdFlip = L"Torvan::TVQEL::BasicEnrollment::WebClient::HandleDeviceIdFlip";
constexpr const wchar_t* kUpdateFlipCount = L"Torvan::TVQEL::BasicEnrollment::WebClient::updateFlipCount";
// Key of the counter in the property store. Under another name the count would start again at 1.
constexpr const wchar_t* kFlipCountName = L"flip_count";
// The scheduler's task type of the device-id callback task.
constexpr int kDeviceCallbackTaskType = 1;

// One thread at a time talks to the basic-enrollment service and rewrites the identity.
std::recursive_mutex& EnrollmentMutex() {
    // Recursive, so a thread that enters GetEnrollInfo again while it holds the lock does not
    // deadlock on itself.
    static std::recursive_mutex mutex;
    return mutex;
}

// An answer of the server whose store was refused: the server has moved on to it (its nonce is
// the only one it now accepts), so it is kept here and stored first by the next call, until a
// store succeeds. Guarded by the enrollment mutex.
std::optional<DeviceInfo>& PendingIdentity() {
    // One slot for the whole process, not one per client: an answer that one WebClient failed to
    // store is picked up by the next call on any other that is not cache-only. It lives in memory
    // and is lost when the process ends.
    static std::optional<DeviceInfo> pending;
    return pending;
}

std::wstring NowText() { return std::to_wstring(static_cast<long long>(TvClock::Now())); }

// Separators go between texts only: "a", "b", "c" with "," give "a,b,c", one text gives itself,
// and an empty list gives an empty string.
std::wstring Join(const std::vector<std::wstring>& texts, const wchar_t* separator) {
    std::wstring joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += separator;
        joined += texts[i];
    }
    return joined;
}

// Looks at presence alone. An expired or offline record still counts as an identity.
bool HasIdentity(const DeviceInfo& info) { return !info.deviceid.empty() && !info.tempid.empty(); }

// Tasks that wait for the device's identity (the analytics upload among them) become due once it
// is stored: the scheduler looks at them again now rather than at its next planned pass.
void WakeTaskScheduler() {
    ITvTaskScheduler* scheduler = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // The lock covers just the copy of the pointer. Wakeup runs after it is released, since
        // this mutex is not recursive and a callee that reads the module config would block on it.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        scheduler = config.m_pTaskScheduler;
    }
    if (scheduler) scheduler->Wakeup();
}

// The device-id change as the log file and the analytics pipeline see it.
void LogDeviceIdFlip(const wchar_t* method, int line, const std::wstring& oldId, bool wasOffline,
                     const std::wstring& newId) {
    // The first text has masked ids and goes to the log file, the second has whole ids and goes to
    // telemetry. Swapping them would put whole ids into the log file.
    LogErrorWithIdsToTelemetry(method, QEL_WFILE, line, L"",
                               stringutils::Format(L"device id flipped old:%s isoffline:%d new:%s",
                                                   MaskedId(oldId).c_str(), wasOffline ? 1 : 0,
                                                   MaskedId(newId).c_str()),
                               stringutils::Format(L"device id flipped old:%s isoffline:%d new:%s", oldId.c_str(),
                                                   wasOffline ? 1 : 0, newId.c_str()));
}

}  // namespace

WebClient::WebClient(std::wstring appId, bool cacheOnly, bool offlineAllowed)
    : TvComponent(L"", L"unknown", 0),
      m_appId(appId.empty() ? std::wstring(Constants::CoreAppId) : std::move(appId)),
      m_offlineAllowed(offlineAllowed),
      m_cacheOnly(cacheOnly) {
    m_name = L"basicenroll";
}

// SyncWithServer copies both values into each web request it makes, so this has to be called
// before the first request to have an effect on it.
void WebClient::SetParent(const TvComponent& parent) {
    m_module = parent.m_module;
    m_flag = parent.m_flag;
}

bool WebClient::GetEnrollInfo(DeviceInfo& info) {
    // Cleared first, so that values the caller left in the record cannot pass for stored ones when
    // the load finds nothing.
    info.Clear();
    info.Load();
    // Leaves before the URL lookup, the policy and the mutex. The caller may therefore get an
    // expired identity, or the stored one while a newer answer is still waiting in
    // PendingIdentity.
    if (m_cacheOnly) {
        QELLOG_TRACK(kGetEnrollInfo, L"returning from cache");
        return HasIdentity(info);
    }

    ITvServiceUrlLookup* lookup;
    ITvPolicyAccess* policyAccess;
    {
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        lookup = config.m_pServiceUrlLookup;
        policyAccess = config.m_pPolicyAccess;
    }
    std::vector<std::wstring> urls;
    // URLs and policy are looked up for the core application whatever m_appId is; m_appId goes
    // into the requests and the offline decision. Without a URL the call answers false, though
    // info keeps the loaded record.
    if (!lookup || !lookup->GetServersForService(Constants::CoreAppId, false, true, this, kServiceName, urls) ||
        urls.empty()) {
        QELLOG_ERROR(kGetEnrollInfo, L"Failed to get basic enrollment url");
        return false;
    }

    // Mode 3: the cached policy, a stale copy, or the built-in default.
    PolicyGeneralSettings settings;
    // A missing policy component is treated like a failed load: the defaults are built here, so
    // the settings used below are filled in either case.
    if (!policyAccess ||
        !policyAccess->LoadPolicySettings(Constants::CoreAppId, settings, this, kPolicyModeCacheStaleDefault)) {
        CTvPolicySerializer policy;
        TvPolicyDefault::FillDefaultPolicy(Constants::CoreAppId, policy);
        settings = policy.generalSettings;
    }
    // This can only take the permission away. Once it turns false it stays false for this client,
    // because the check is then skipped on later calls.
    if (m_offlineAllowed)
        m_offlineAllowed =
            OfflineEnrollment::Client().ShouldGenerateOfflineId(m_appId, settings.off_clid_throttle_prct);

    // Taken after the URL lookup and policy load, so those do not hold up other threads. It stays
    // held until the return, network requests included, so that two threads cannot spend the same
    // nonce.
    std::lock_guard<std::recursive_mutex> lock(EnrollmentMutex());
    // Another thread may have stored a new identity while this one waited.
    info.Clear();
    info.Load();
    m_serverUrls = std::move(urls);
    // Zero or a negative value selects the default and a value above the limit is cut to it. With
    // a default of 10 and a limit of 100, 0 gives 10, 40 stays 40 and 250 gives 100.
    m_maxNonceCount = settings.maxnonce_count > 0 ? settings.maxnonce_count : kDefaultMaxNonceCount;
    if (m_maxNonceCount > kMaxNonceCountLimit) {
        QELLOG_WARN(kGetEnrollInfo, L"policy value %d of 'maxnonce_count' is above the limit; keeping %d nonces",
                    static_cast<int>(settings.maxnonce_count), static_cast<int>(kMaxNonceCountLimit));
        m_maxNonceCount = kMaxNonceCountLimit;
    }
    // Goes no further in this call, even if the kept identity has expired meanwhile. A renewal is
    // left to a later call, which then starts from the stored record.
    if (PendingIdentity()) return StorePendingIdentity(info);

    if (info.deviceid.empty()) {
        QELLOG_INFO(kGetEnrollInfo, L"clientid empty.so trying basicsyn");
        // A sync also fails when the server answered but the save was refused. The pending check
        // keeps an offline id from being made in that case, as the server has already issued an
        // identity.
        if (!HandleBasicSync(info) && m_offlineAllowed && !PendingIdentity()) {
            QELLOG_INFO(kGetEnrollInfo, L"going to generate offline.");
            GenerateOffline(info);
        }
    } else if (info.GetEnrollStatus() != kEnrollOffline) {
        // Every status other than offline comes here, so registered ids are renewed through the
        // same sync as enrolled ones.
        QELLOG_INFO(kGetEnrollInfo, L"enrollstatus=%s.", info.enrollstatus.c_str());
        if (info.IsExpired()) {
            QELLOG_INFO(kGetEnrollInfo, L"already expired.so going for enrollment");
            HandleBasicSync(info);
        } else {
            QELLOG_INFO(kGetEnrollInfo, L"looks enroll\tdata is good.");
        }
    } else {
        QELLOG_INFO(kGetEnrollInfo, L"already offline.so going to register");
        // An offline id is registered, not synced, and its expiry is not looked at. If
        // registration fails the record stays offline, so the next call tries again.
        HandleOfflineSync(info);
    }
    // An answer kept unstored is what the server knows.
    if (PendingIdentity()) info = *PendingIdentity();
    return HasIdentity(info);
}

// Runs the whole of GetEnrollInfo, so it may block on the network unless the client is cache-only.
// On failure deviceId is left untouched.
bool WebClient::GetDeviceId(std::wstring& deviceId) {
    DeviceInfo info;
    if (!GetEnrollInfo(info)) {
        QELLOG_INFO(kGetDeviceId, L"GetEnrollInfo failed");
        return false;
    }
    deviceId = info.deviceid;
    return true;
}

// SyncWithServer resets the error for each URL it tries, so this describes the last attempt and
// not the first failure. When no error is set, the caller's record is left as it was.
bool WebClient::GetLastError(CTvErrorInfo& error) const {
    if (m_lastError.category == kErrorCategoryNone) {
        QELLOG_INFO(kGetLastError, L"lasterror has not been set");
        return false;
    }
    error = m_lastError;
    return true;
}

bool WebClient::FillNonceInfo(const DeviceInfo& info, EnrollRequest& request) {
    request.client_id = info.deviceid;
    // With no nonce yet there is nothing to prove and no list to keep: prev_nonce stays empty and
    // the new proposal is not stored.
    if (info.tempid.empty()) {
        QELLOG_INFO(kFillNonceInfo, L"lastSeenNonce empty");
        request.next_nonce = stringutils::NewGuidString();
        return true;
    }
    std::vector<std::wstring> nonces{info.tempid};
    if (!DeviceNonceStore::Read(info.tempid, nonces)) {
        QELLOG_ERROR(kFillNonceInfo, L"the nonce proposals could not be read; not syncing now");
        return false;
    }
    // The count is raised to at least 0 before the cast, since a negative one would turn into a
    // huge unsigned number and lift the cap. With a maximum of 10, nine nonces still allow a new
    // proposal and ten do not.
    if (nonces.size() < static_cast<std::size_t>(m_maxNonceCount > 0 ? m_maxNonceCount : 0)) {
        request.next_nonce = stringutils::NewGuidString();
        // Kept before the request goes out. If the server takes the proposal but its answer is
        // lost, the next request can still list it among the previous nonces.
        if (!DeviceNonceStore::Add(info.tempid, request.next_nonce)) {
            QELLOG_ERROR(kFillNonceInfo, L"the nonce proposal could not be kept; not syncing now");
            return false;
        }
    } else {
        QELLOG_INFO(kFillNonceInfo, L"reached maxnonce count %d . so trimming", m_maxNonceCount);
        // The newest proposal goes again; nothing new is stored.
        request.next_nonce = nonces.back();
        // Trimmed after the newest proposal was copied out above, so the choice of next_nonce does
        // not depend on what the trim keeps.
        stringutils::KeepHeadAndTail(nonces, m_maxNonceCount);
    }
    // A proposal made in this call was not added to the list, so it travels in next_nonce alone.
    request.prev_nonce = Join(nonces, L",");
    return true;
}

bool WebClient::StorePendingIdentity(DeviceInfo& info) {
    // Needs a kept answer and the enrollment mutex; the slot is dereferenced without a check. The
    // copy is used after the slot is reset below.
    DeviceInfo pending = *PendingIdentity();
    if (!pending.Save()) {
        // Still refused: the server's identity is the one to use, and it stays kept.
        QELLOG_ERROR(kStoreIdentity, L"the kept enrollment answer could not be stored yet");
        info = pending;
        return HasIdentity(info);
    }
    PendingIdentity().reset();
    QELLOG_INFO(kStoreIdentity, L"stored the kept enrollment answer");
    // Follows the successful save, because the proposals belong to the nonce that was just
    // replaced. After a refused save they stay in place.
    DeviceNonceStore::DeleteAll();
    // The old id and status are read before info is overwritten; the comparison and the log line
    // below need them.
    const std::wstring oldId = info.deviceid;
    const bool wasOffline = info.GetEnrollStatus() != kEnrollEnrolled;
    info = pending;
    // A first identity wakes the scheduler but is no flip. Only the replacement of a non-empty id
    // by another is logged and counted.
    if (oldId != info.deviceid) {
        WakeTaskScheduler();
        if (!oldId.empty()) {
            LogDeviceIdFlip(kStoreIdentity, __LINE__, oldId, wasOffline, info.deviceid);
            HandleDeviceIdFlip(oldId, info.deviceid);
        }
    }
    StoreClientId(info.deviceid);
    return HasIdentity(info);
}

bool WebClient::StoreIdentity(DeviceInfo& info, const EnrollResponse& answer, EnrollStatus status) {
    // Built on a copy, so that a refused save leaves the caller's record as it was. Fields not set
    // below carry over from the old record.
    DeviceInfo updated = info;
    updated.deviceid = answer.client_id;
    updated.tempid = answer.nonce;
    updated.SetEnrollStatus(status);
    updated.ttl = std::to_wstring(static_cast<long long>(answer.ttl));
    updated.lastEnrollmentTime = NowText();
    if (!updated.Save()) {
        // The server has rotated its nonce: the answer is kept and stored by the next call, since
        // the stored nonce is one the server no longer accepts.
        QELLOG_ERROR(kStoreIdentity, L"failed to store the enrollment answer; keeping it to store again");
        PendingIdentity() = updated;
        return false;
    }
    DeviceNonceStore::DeleteAll();
    // Compared before info takes the new values; afterwards the two ids would be equal and the
    // scheduler would not be woken. A renewal under the same id wakes nobody.
    const bool newIdentity = info.deviceid != updated.deviceid;
    info = updated;
    if (newIdentity) WakeTaskScheduler();
    return true;
}

bool WebClient::HandleBasicSync(DeviceInfo& info) {
    // Copied now because StoreIdentity overwrites info, and the flip check compares the old id
    // with the new one.
    const std::wstring oldId = info.deviceid;
    EnrollRequest request;
    if (!FillNonceInfo(info, request)) return false;
    EnrollResponse answer;
    if (SyncWithServer(kSyncPath, request, answer)) {
        const bool wasRegistered = info.GetEnrollStatus() == kEnrollRegistered;
        // When the save is refused, the client id and flip steps below are skipped;
        // StorePendingIdentity does them once the kept answer is stored.
        if (!StoreIdentity(info, answer, kEnrollEnrolled)) return false;
        if (!oldId.empty() && oldId != info.deviceid) {
            LogDeviceIdFlip(kHandleBasicSync, __LINE__, oldId, wasRegistered, info.deviceid);
            HandleDeviceIdFlip(oldId, info.deviceid);
        }
        StoreClientId(info.deviceid);
        return true;
    }

    QELLOG_INFO(kHandleBasicSync, L"HandleBasicSync failed ");
    // This code means the server does not know the offline-made id yet, so the same id is
    // registered instead and that result becomes this method's. The code is the one left by the
    // last URL tried.
    if (stringutils::EqualsNoCase(m_lastError.codeText, L"CE_1013")) {
        QELLOG_ERROR(kHandleBasicSync,
                     L"This clientid is offline generated and has not been registered. So try offline sync %s",
                     MaskedId(info.deviceid).c_str());
        return HandleOfflineSync(info);
    }
    std::wstring status;
    m_lastError.GetParam(kErrorParamHttpStatus, status);
    CTvQELLogger::Instance().Log(true, true, kLogError, kHandleBasicSync, QEL_WFILE, __LINE__, L"", L"", L"", L"",
                                 L"", L"Enrollment Failed.Appid=%s ErrorType=%d Error=%s httpstatus=%s",
                                 m_appId.c_str(), static_cast<int>(m_lastError.category),
                                 m_lastError.codeText.c_str(), status.c_str());
    return false;
}

bool WebClient::HandleOfflineSync(DeviceInfo& info) {
    if (info.deviceid.empty()) {
        QELLOG_INFO(kHandleOfflineSync, L"clientid is empty.So we cant do offline sync.");
        return false;
    }
    EnrollRequest request;
    request.client_id = info.deviceid;
    // The device's own nonce is offered as the next one and prev_nonce stays empty. No proposal
    // list is read or written, so a repeated registration sends the same values.
    request.next_nonce = info.tempid;
    EnrollResponse answer;
    if (!SyncWithServer(kRegisterOfflinePath, request, answer)) {
        QELLOG_ERROR(kHandleOfflineSync, L"HandleOfflineSync failed ");
        return false;
    }
    // The id and time are taken before StoreIdentity replaces them. For an offline record the time
    // is when GenerateOffline made it, which is what the elapsed time in the log is measured from.
    const std::wstring oldId = info.deviceid;
    const std::int64_t generatedAt = info.GetLastEnrollmentTime();
    if (!StoreIdentity(info, answer, kEnrollRegistered)) return false;
    StoreClientId(answer.client_id);
    const std::int64_t now = TvClock::Now();
    const std::wstring taken = std::to_wstring(static_cast<long long>(now - TvClock::PastMoment(generatedAt, now)));
    LogErrorWithIdsToTelemetry(
        kHandleOfflineSync, QEL_WFILE, __LINE__, L"OE.LOG.400",
        stringutils::Format(L"clientid status is synced.clientid=%s timetaken=%s", MaskedId(answer.client_id).c_str(),
                            taken.c_str()),
        stringutils::Format(L"clientid status is synced.clientid=%s timetaken=%s", answer.client_id.c_str(),
                            taken.c_str()));
    // The server may keep another id than the one the device made: that is a device-id change too.
    if (oldId != info.deviceid) {
        LogDeviceIdFlip(kHandleOfflineSync, __LINE__, oldId, true, info.deviceid);
        HandleDeviceIdFlip(oldId, info.deviceid);
    }
    return true;
}

bool WebClient::GenerateOffline(DeviceInfo& info) {
    // Generate writes into the copy, so a failure there or in the save does not leave a half-made
    // identity in info.
    DeviceInfo updated = info;
    if (!OfflineEnrollment::Client().Generate(updated.deviceid, updated.tempid)) {
        QELLOG_ERROR(kGenerateOffline, L"GenerateOffline failed ");
        return false;
    }
    updated.SetEnrollStatus(kEnrollOffline);
    updated.lastEnrollmentTime = NowText();
    // No expiry is needed: GetEnrollInfo tests for the offline status before it asks whether a
    // record has expired, so the next call goes to registration.
    updated.ttl = L"0";
    // Unlike a server answer, an id that cannot be saved is simply dropped. No server has seen it,
    // so a later call can make another.
    if (!updated.Save()) {
        QELLOG_ERROR(kGenerateOffline, L"GenerateOffline failed ");
        return false;
    }
    DeviceNonceStore::DeleteAll();
    const bool newIdentity = info.deviceid != updated.deviceid;
    info = updated;
    if (newIdentity) WakeTaskScheduler();
    return true;
}

bool WebClient::SyncWithServer(const std::wstring& path, EnrollRequest request, EnrollResponse& answer) {
    std::wstring body;
    // Serialized once, so every URL gets the same nonces and trying several servers uses up a
    // single proposal.
    request.ToJsonText(body);
    // URLs are tried in list order until one gives a valid answer. A refused answer or an
    // exception moves on to the next; an empty list fails at once and leaves m_lastError as it
    // was.
    for (const std::wstring& server : m_serverUrls) {
        const std::wstring url = server + path;
        CTvQELBaseWebService web(m_appId, kServiceName, L"");
        web.m_module = m_module;
        web.m_flag = m_flag;
        // Reset for each URL, so that the error of an earlier server is not reported for this one.
        m_lastError = CTvErrorInfo{};
        try {
            const WebResponse& response = web.Post(url, body);
            m_lastError = web.GetLastError();
            if (answer.FromBody(response.body)) {
                QELLOG_INFO(kSyncWithServer, L"SyncWithServer passed for %s", path.c_str());
                return true;
            }
            // One such answer stored would sign, address and name every later request of the device.
            if (const std::wstring refusal = answer.IdentityRefusal(); !refusal.empty())
                QELLOG_ERROR(kSyncWithServer, L"answer of %s refused: %s", MaskedUrl(url).c_str(), refusal.c_str());
        } catch (const CTvErrorInfo& error) {
            // Keeps the code text of the failure, which HandleBasicSync reads to decide whether
            // the id must be registered instead.
            m_lastError = error;
            if (!request.client_id.empty()) m_lastError.SetParam(kErrorParamLastSeenDeviceId, request.client_id);
        } catch (const std::exception&) {
            // Anything else the request raised ends this URL's attempt like a network failure.
            m_lastError = CTvErrorInfo{};
            m_lastError.category = kErrorCategoryNetwork;
            m_lastError.code = -1;
            m_lastError.description = L"request failed";
        }
    }
    // A refused answer may have left values behind. They are cleared so the caller cannot mistake
    // them for an identity.
    answer = EnrollResponse{};
    QELLOG_ERROR(kSyncWithServer, L"SyncWithServer failed for %s", path.c_str());
    return false;
}

void WebClient::StoreClientId(std::wstring clientId) {
    ITvQELStore* store;
    {
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        store = config.m_pStore;
    }
    // Puts the id under its own key, apart from the saved DeviceInfo record. Without a store the
    // step is skipped silently and the enrollment still counts as successful.
    if (store) store->Set(L"clid", std::move(clientId));
}

// The ids are not used here; the callers log them beforehand. The change is counted even when
// there is no scheduler to queue the callback.
void WebClient::HandleDeviceIdFlip(std::wstring oldId, std::wstring newId) {
    (void)oldId;
    (void)newId;
    ITvTaskScheduler* scheduler;
    {
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        scheduler = config.m_pTaskScheduler;
    }
    if (scheduler) {
        QELLOG_ERROR(kDeviceIdFlip, L"send a callback as deviceid flipped");
        // The scheduler owns the task from here on, also when it already holds one of this type.
        scheduler->AddTask(kDeviceCallbackTaskType, new CTvQELDeviceCallbackTask());
    }
    updateFlipCount();
}

// Reads and writes the count in two steps. The enrollment mutex, held when this is reached through
// GetEnrollInfo, keeps two threads of the process from losing a count.
void WebClient::updateFlipCount() {
    ITvPropertyStore* properties;
    {
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        properties = config.m_pPropertyStore;
    }
    if (!properties) {
        QELLOG_WARN(kUpdateFlipCount, L"no property store; the flip count is not kept");
        return;
    }
    std::wstring stored;
    long long previous = -1;
    if (properties->Get(kFlipCountName, stored)) previous = ToInt(stored);
    // The -1 set above marks a missing count. Nothing stored gives 1, a stored "4" gives 5, and a
    // negative stored value starts again at 1.
    const long long count = previous < 0 ? 1 : previous + 1;
    properties->Set(kFlipCountName, std::to_wstring(static_cast<unsigned long long>(count)));
    QELLOG_INFO(kUpdateFlipCount, L"Flip Count is : %d", static_cast<int>(count));
}

}  // namespace Torvan::TVQEL::BasicEnrollment
