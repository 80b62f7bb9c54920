/*
 * Turns changes in networks, application states, partner values and enrollment data into stored
 * records and context uploads. UpdateNetwork calls ForceSync directly for an unknown network,
 * while UpdateAppStatus and UpdateEnrollmentParams save their change, put a reason on the upload
 * task and let NotifyScheduler set its delay and wake the scheduler. ForceSync refreshes the
 * partner values, builds the context with FillQELContext and, after a successful upload, writes
 * the two times that the next FillQELContext compares. ForceSync, UpdateAppStatus and
 * UpdateEnrollmentParams hold the model mutex from their store reads to their last write, so these
 * sequences do not interleave.
 */
#include "contextenroll/ContextEnrollModel.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvContextUploadTrigger.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvQELSettingsBaseCallBack.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "contextenroll/AppDataStore.h"
#include "contextenroll/ContextEnrollClient.h"
#include "contextenroll/NetworkInfoStore.h"
#include "etwlogging/TvQELLogger.h"
#include "policy/PropertyStore.h"
#include "policy/TvPolicyClientV2.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPartnerValueStore.h"
#include "policydata/TvPolicyDefault.h"

#include <algorithm>
#include <mutex>

namespace Torvan::TVQEL::ContextEnrollment::Model {

namespace {

// The upload time and the user-info change time work as a pair: FillQELContext compares them, and
// ForceSync moves the first forward and sets the second back to 0.
constexpr const wchar_t kUploadedTime[] = L"g_contextEnrollUploadedTime";
constexpr const wchar_t kUserInfoChangedTime[] = L"g_userinfochangedTime";
constexpr const wchar_t kModifiedTime[] = L"g_contextEnrollModifiedTime";

// The mutex must be recursive: UpdateAppStatus holds it when it falls back to ForceSync, which
// locks it again on the same thread. Being a local static, it is built on first use, whichever
// thread comes first.
std::recursive_mutex& ModelMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::wstring Method(const wchar_t* name) { return std::wstring(L"Torvan::TVQEL::ContextEnrollment::Model::") + name; }

// Times are kept as decimal text in seconds, the form that WStringToInt64 reads back where two of
// them are compared.
std::wstring Now() { return std::to_wstring(static_cast<long long>(TvClock::Now())); }

TvComponent ModelComponent(const wchar_t* module) { return TvComponent(L"contextmodel", module, 0); }

// The names of the items, never their values: user-info items are personal data.
std::wstring KeysOf(const EnrollmentData& data) {
    // Root names are joined by commas and user-info names by spaces, so root items a and b with
    // user-info item c give "a,b user_info: c".
    std::wstring keys;
    for (const auto& item : data.rootItems) keys += (keys.empty() ? L"" : L",") + item.first;
    keys += L" user_info:";
    for (const auto& item : data.userInfoItems) keys += L" " + item.first;
    return keys;
}

// Text that does not parse is described by its length alone, so that its content stays out of the
// log as well.
std::wstring KeysOfText(const std::wstring& text) {
    EnrollmentData data;
    return EnrollmentData::FromJson(text, data) ? KeysOf(data) : L"(" + std::to_wstring(text.size()) + L" characters)";
}

}  // namespace

ITvContextUploadTrigger* GetUploadTask() { return GetContextUploadTrigger(); }

// Holds the model mutex for the whole upload, so a state or enrollment-data update on another
// thread waits until the upload has ended and its times are written. Otherwise a user-info change
// stored during the upload could have its change time wiped by the reset to 0 below.
bool ForceSync(CTvErrorInfo& error, const std::wstring& trigger, const TvComponent* parent) {
    std::lock_guard<std::recursive_mutex> lock(ModelMutex());
    CTvAppIdStore::Pairs apps;
    CTvAppIdStore::Get(apps);
    // Partner values are refreshed before the upload. The result of UpdatePartner is not looked
    // at, because false also stands for values that have not changed, and a failure for one
    // application does not stop the upload.
    for (const auto& app : apps) {
        QELLOG_INFO(Method(L"ForceSync").c_str(), L"updating partner store for appid %s", app.first.c_str());
        UpdatePartner(app.first);
    }
    std::map<std::wstring, std::wstring> context;
    FillQELContext(context);
    context[L"trigger_Flag"] = trigger;

    WebClient client(L"");
    if (parent) client.SetParent(*parent);
    client.SetContext(context);
    if (client.DoEnroll()) {
        // The upload happened; a refused record of it has the next sync say it again, and the
        // caller hears of it.
        const bool recorded = PropertyStore::Set(kUploadedTime, Now());
        // The reset stands before "&& recorded" so that it is tried even when the upload time was
        // refused; the other way round, the short circuit would skip it. Both writes must succeed
        // for the result to be true.
        return PropertyStore::Set(kUserInfoChangedTime, L"0") && recorded;
    }
    QELLOG_INFO(Method(L"ForceSync").c_str(), L"context enrollment failed");
    client.GetLastError(error);
    return false;
}

// Adds the stored counters and two flags worked out from the stored times. The map is not cleared,
// so entries under other names stay as they were.
void FillQELContext(std::map<std::wstring, std::wstring>& context) {
    // A property that is missing or empty is left out of the context instead of being sent as an
    // empty value.
    for (const wchar_t* name : {L"dbsetup_time", L"dbupgrade_time", L"flip_count"}) {
        std::wstring value;
        if (PropertyStore::Get(name, value) && !value.empty()) context[name] = value;
    }
    std::wstring uploadedText, changedText;
    PropertyStore::Get(kUploadedTime, uploadedText);
    PropertyStore::Get(kUserInfoChangedTime, changedText);
    const std::int64_t uploaded = WStringToInt64(uploadedText);
    const std::int64_t changed = WStringToInt64(changedText);
    const bool enrolled = uploaded > 0;
    // The user info counts as modified when its change time is later than the last upload. With an
    // upload at 100 and a change at 200 both flags are true; after ForceSync has reset the change
    // time to 0, the flag is false again. Equal times count as not modified.
    const bool userInfoModified = changed > 0 && uploaded < changed;
    context[L"is_enrolled"] = enrolled ? L"true" : L"false";
    context[L"userinfo_modified"] = userInfoModified ? L"true" : L"false";
    QELLOG_INFO(Method(L"FillQELContext").c_str(),
                L"lastuploadetime:%s isFirstContext:%d lastuserinfomod:%s isUserInfoChange:%d", uploadedText.c_str(),
                enrolled ? 1 : 0, changedText.c_str(), userInfoModified ? 1 : 0);
}

// Takes the network by value because it fills in the times on its own copy before handing that to
// the store. True means that the network is recorded or was seen recently enough; false covers an
// invalid type, a failed upload and a failed write.
bool UpdateNetwork(ActiveNetwork network) {
    const std::wstring method = Method(L"UpdateNetwork");
    // Type 0 is what NetworkTypeFromString gives for a text it does not know, so such a network
    // has no type that could be stored and read back.
    if (network.m_connectionType == 0) {
        QELLOG_INFO(method.c_str(), L"CTvQELClientImpl::EnrollSelf:invalid network type passed ");
        return false;
    }
    const std::wstring id = network.GetNetworkId();
    const auto known = NetworkInfoStore::GetAll();
    const auto found = known.find(id);
    if (found != known.end()) {
        QELLOG_INFO(method.c_str(), L"Already enrolled for this network %s", id.c_str());
        QELLOG_TRACK(method.c_str(), L"Already enrolled for this network %s", id.c_str());
        // The stored enrollment time must be carried over: NetworkInfoStore::Store refuses a
        // record with an empty one, and its UPDATE writes the column again.
        network.m_lastEnrollmentTime = found->second.m_lastEnrollmentTime;
        network.m_lastSeenTime = found->second.m_lastSeenTime;
        // The window excludes 900 itself: a network last seen at 1000 is left alone at 1899 and
        // gets a new time at 1900. An empty last-seen time skips the test and is filled in below.
        const std::int64_t now = TvClock::Now();
        // A last-seen time in the future counts as now, so as recent.
        if (!network.m_lastSeenTime.empty() &&
            Ostrel::SaturatingSub(now, TvClock::PastMoment(WStringToInt64(network.m_lastSeenTime), now)) < 900) {
            QELLOG_INFO(method.c_str(), L"No Need to update last seen time for the network as it is just 15 mins before.");
            return true;
        }
        network.m_lastSeenTime = Now();
        QELLOG_INFO(method.c_str(), L"updating lastseentime to %s for network %s", network.m_lastSeenTime.c_str(),
                    id.c_str());
        return NetworkInfoStore::Store(network);
    }
    PropertyStore::Set(kModifiedTime, Now());
    const TvComponent component = ModelComponent(L"daemon");
    CTvErrorInfo error;
    // The network is stored after the upload has succeeded. On failure it stays unknown, so the
    // next call for it tries the upload again instead of taking the known-network path.
    if (!ForceSync(error, L"network", &component)) {
        QELLOG_ERROR(method.c_str(), L"failed enrolling device");
        return false;
    }
    QELLOG_INFO(method.c_str(), L"context enroll is successfull.Updating network store");
    network.m_lastSeenTime = Now();
    // Both times come from one clock reading, so a newly enrolled network starts with equal
    // values.
    network.m_lastEnrollmentTime = network.m_lastSeenTime;
    return NetworkInfoStore::Store(network);
}

// Stores a changed state and has it uploaded, by the scheduled task if there is one and otherwise
// directly. An unchanged state returns true without a write or an upload; an empty or internal
// application id returns false.
bool UpdateAppStatus(const std::wstring& appId, const std::wstring& state) {
    const std::wstring method = Method(L"UpdateAppStatus");
    if (appId.empty()) {
        QELLOG_ERROR(method.c_str(), L"appid empty ");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(ModelMutex());
    if (TvPolicyDefault::IsInternalAppId(appId)) {
        QELLOG_ERROR(method.c_str(), L"appid is core appid- No update app status required: %s", appId.c_str());
        return false;
    }
    std::wstring stored;
    // A state that cannot be read counts as changed, so the first state of an application goes on
    // to be stored and uploaded.
    if (CTvAppIdStore::GetState(appId, stored) && stored == state) {
        QELLOG_INFO(method.c_str(), L"Last seen state same as current state appid:%s state:%s", appId.c_str(),
                    state.c_str());
        return true;
    }
    if (!CTvAppIdStore::Store({appId, state})) {
        QELLOG_ERROR(method.c_str(), L"Store failed during uninstallation of %s", appId.c_str());
        return false;
    }
    PropertyStore::Set(kModifiedTime, Now());
    // The reason is set before NotifyScheduler wakes the scheduler, so it is in place when the
    // task runs. Unlike "enroll_regular" below, it replaces a reason that is already pending.
    if (ITvContextUploadTrigger* task = GetUploadTask()) task->SetContextFlag(L"appstatus");
    QELLOG_INFO(method.c_str(), L"Notifying scheduler as app status have changed");
    // Without a scheduler or an upload task the change would wait for some later upload, so the
    // context is sent from this thread instead. The state is already stored by then and stays
    // stored if the upload fails.
    if (NotifyScheduler(true)) return true;
    QELLOG_INFO(method.c_str(), L"Scheduler is not available . So hit server dircetly");
    CTvErrorInfo error;
    return ForceSync(error, L"appstatus", nullptr);
}

// Compares the passed data with the stored data, writes the result, then arms the upload task and
// posts the changed items as an event. The order matters: nothing is announced before the data is
// stored, and a failure on the way returns false without an event.
bool UpdateEnrollmentParams(const std::wstring& appId, const std::wstring& params, bool replace) {
    const std::wstring method = Method(L"UpdateEnrollmentParams");
    if (appId.empty() || appId.size() > 64) return false;
    std::lock_guard<std::recursive_mutex> lock(ModelMutex());

    EnrollmentData incoming;
    if (!EnrollmentData::FromJson(params, incoming)) {
        QELLOG_ERROR(method.c_str(), L"Failed to load enrollment data passed to SetEnrollmentData");
        return false;
    }
    // For first data this copy stands, so the event carries everything that was passed. When
    // stored data exists, it is replaced below by the differences.
    EnrollmentData changes = incoming;
    std::wstring storedText;
    bool found = false;
    // Data that could not be read is no first data: merging into nothing would drop it.
    if (!AppDataStore::Read(appId, storedText, found)) {
        QELLOG_ERROR(method.c_str(), L"Failed to read the stored enrollment data of appid %s", appId.c_str());
        return false;
    }

    // These starting values are the ones for first data: it is written and uploaded with the short
    // delay without asking the policy. The branch below changes them when there is stored data to
    // compare with.
    bool store = true, immediate = true;
    bool userInfoChanged = !incoming.userInfoItems.empty();
    if (!storedText.empty()) {
        EnrollmentData old;
        if (!EnrollmentData::FromJson(storedText, old)) {
            QELLOG_ERROR(method.c_str(), L"Failed to load enrollment data cached in DB");
            return false;
        }
        // The stored time of the last write never counts as a change.
        const auto time = std::find_if(old.rootItems.begin(), old.rootItems.end(),
                                       [](const auto& item) { return item.first == L"lastmodifiedtime"; });
        // Left in, the old time would take part in the comparison and be carried into the merged
        // items, next to the new one appended before the write.
        if (time != old.rootItems.end()) old.rootItems.erase(time);
        QELLOG_INFO(method.c_str(), L"Going to find changed items");

        stringutils::PairList changedRoot, changedUserInfo;
        std::vector<std::wstring> changedRootKeys, changedUserInfoKeys;
        const stringutils::PairList mergedRoot =
            stringutils::MergePairLists(old.rootItems, incoming.rootItems, changedRoot, changedRootKeys, replace);
        QELLOG_INFO(method.c_str(), L"root change count = %d  replaceexisting=%d", static_cast<int>(changedRoot.size()),
                    replace ? 1 : 0);
        const stringutils::PairList mergedUserInfo = stringutils::MergePairLists(
            old.userInfoItems, incoming.userInfoItems, changedUserInfo, changedUserInfoKeys, replace);
        QELLOG_INFO(method.c_str(), L"additional info change count = %d replaceexisting=%d",
                    static_cast<int>(changedUserInfo.size()), replace ? 1 : 0);
        // A merge stores the combined items and is skipped when nothing changed. With replace, the
        // passed items are stored as they came and store stays true, so even identical data is
        // written again and gets a new time.
        if (!replace) {
            incoming.rootItems = mergedRoot;
            incoming.userInfoItems = mergedUserInfo;
            store = !changedRoot.empty() || !changedUserInfo.empty();
            QELLOG_INFO(method.c_str(), L"Final merged item= %s ", KeysOf(incoming).c_str());
        }
        // The policy sees the names of the changed items, not their values, and overwrites the
        // starting value of immediate.
        CheckPolicy(appId, changedRootKeys, changedUserInfoKeys, immediate);
        changes.rootItems = changedRoot;
        changes.userInfoItems = changedUserInfo;
        // For stored data what counts is a difference: passing the same user info again must not
        // mark it as modified for the next upload.
        userInfoChanged = !changedUserInfo.empty();
    }
    if (!store) {
        QELLOG_INFO(method.c_str(), L"No Change detected to write . So exiting");
        return true;
    }
    const std::wstring now = Now();
    // Appended after the comparison and after changes was filled, so the time is stored with the
    // data but is not part of the event.
    incoming.rootItems.emplace_back(L"lastmodifiedtime", now);
    // The change times go first: once the data is stored, the same call finds nothing changed, so
    // a time written after it and refused would never be written. A time ahead of data that was
    // then refused only has the next upload say a change that the next call makes anyway.
    if (!PropertyStore::Set(kModifiedTime, now) ||
        (userInfoChanged && !PropertyStore::Set(kUserInfoChangedTime, now))) {
        QELLOG_ERROR(method.c_str(), L"Failed to store the change time of the enrollment data of appid %s",
                     appId.c_str());
        return false;
    }
    if (!AppDataStore::Store(appId, EnrollmentData::ToJson(incoming))) {
        QELLOG_ERROR(method.c_str(), L"Failed to store the enrollment data of appid %s", appId.c_str());
        return false;
    }
    QELLOG_INFO(method.c_str(), L"replacing existing shouldnofiy=%d storeddata=%s passeddata=%s", immediate ? 1 : 0,
                storedText.empty() ? L"" : KeysOfText(storedText).c_str(), KeysOfText(params).c_str());
    if (userInfoChanged) QELLOG_INFO(method.c_str(), L"userinfo changed time %s", now.c_str());
    if (ITvContextUploadTrigger* task = GetUploadTask()) {
        // A pending reason is never replaced by a regular one.
        if (immediate)
            task->SetContextFlag(L"enroll_immediate");
        else if (task->GetContextFlag().empty())
            task->SetContextFlag(L"enroll_regular");
    }
    QELLOG_INFO(method.c_str(), L"Notifying scheduler enrollment params  change flag= %d", immediate ? 1 : 0);
    // The result is ignored, unlike in UpdateAppStatus: without a scheduler the data stays stored
    // and is not uploaded from here, and the call still succeeds.
    NotifyScheduler(immediate);
    SendContextDataChangeEvent(appId, changes);
    return true;
}

// The caller's text is replaced on success and left untouched when the store has nothing to give.
bool GetEnrollmentData(const std::wstring& appId, std::wstring& out) {
    std::wstring text;
    if (!AppDataStore::Get(appId, text)) return false;
    QELLOG_INFO(Method(L"GetEnrollmentData").c_str(), L"The enrollment data returned for appid: %s is: %s", appId.c_str(),
                KeysOfText(text).c_str());
    out = std::move(text);
    return true;
}

// False is not necessarily a failure: it also covers values equal to the stored ones and a module
// without a settings callback.
bool UpdatePartner(const std::wstring& appId) {
    const std::wstring method = Method(L"UpdatePartner");
    ITvQELSettingsBaseCallBack* settings = ModuleConfigHolder::Instance().Get().m_pSettingsCallback;
    if (!settings) return false;
    stringutils::PairList current;
    if (!settings->GetPartnerValues(appId, current)) {
        QELLOG_WARN(method.c_str(), L"ITvQELSettingsBaseCallBack::GetPartnerValues() Failed.");
        return false;
    }
    QELLOG_INFO(method.c_str(), L"%d partner values read from registry.", static_cast<int>(current.size()));
    CTvPartnerValueStore::Pairs stored;
    // The result is not checked; if nothing is filled in, the stored list is empty and any current
    // value counts as a change.
    CTvPartnerValueStore::Get(appId, stored);
    if (stringutils::ArePairListsEqual(current, stored)) {
        QELLOG_INFO(method.c_str(),
                    L"Existing partner values same as new partner values.so no change.dont hit server");
        return false;
    }
    if (!CTvPartnerValueStore::Store(appId, current)) {
        QELLOG_WARN(method.c_str(), L"CTvPartnerValueStore::Set() Failed.");
        return false;
    }
    return true;
}

// Decides between the short and the long delay for changed enrollment data, with the switches and
// key lists of the application's policy.
void CheckPolicy(const std::wstring& appId, const std::vector<std::wstring>& changedRootKeys,
                 const std::vector<std::wstring>& changedUserInfoKeys, bool& immediate) {
    const std::wstring method = Method(L"CheckPolicy");
    // Set first so that each early exit, such as a policy that cannot be had, leaves the regular
    // delay in force.
    immediate = false;
    TvPolicyClientV2 client(false, true);
    const TvComponent component = ModelComponent(L"core");
    client.TakeContext(&component);
    CTvPolicySerializer policy;
    if (!client.GetSerializedPolicy(appId, policy, cacheServer)) {
        QELLOG_INFO(method.c_str(), L"Failed to get policy for appid %s. so dont context enroll immediate",
                    appId.c_str());
        return;
    }
    const PolicyGeneralSettings& settings = policy.generalSettings;
    if (settings.enrollment_data_immediate_upload_enabled) {
        immediate = HasEnrollmentDataChanged(settings.keys_for_immediate_enrollment, changedRootKeys);
        QELLOG_INFO(method.c_str(), L"root change is %d", immediate ? 1 : 0);
    }
    // User-info keys have their own switch and list. They are consulted when the root keys have
    // not already settled it, so one match in either list is enough.
    if (!immediate && settings.enrollment_data_immediate_upload_enabled_For_User_Info) {
        immediate = HasEnrollmentDataChanged(settings.user_info_keys_for_immediate_enrollment, changedUserInfoKeys);
        QELLOG_INFO(method.c_str(), L"additional info change is %d", immediate ? 1 : 0);
    }
}

bool HasEnrollmentDataChanged(const std::wstring& policyKeys, const std::vector<std::wstring>& changedKeys) {
    const std::wstring method = Method(L"HasEnrollmentDataChanged");
    // This test must come before the one for "*", or a policy of "*" would report a change when
    // nothing has changed.
    if (changedKeys.empty()) {
        QELLOG_INFO(method.c_str(), L"No changed item . So no data change");
        return false;
    }
    if (policyKeys == L"*") {
        QELLOG_INFO(method.c_str(), L"* is present . So any change return true");
        return true;
    }
    stringutils::StringSet names;
    stringutils::SplitUnique(policyKeys, L'|', names);
    if (names.empty()) {
        QELLOG_ERROR(method.c_str(), L"unable to parse policy item %s", policyKeys.c_str());
        return false;
    }
    // One common name is enough: with the policy "a|b", a change of b and c gives true and a
    // change of c alone gives false.
    for (const std::wstring& key : changedKeys)
        if (names.count(key)) return true;
    return false;
}

// Sets the delay of the upload task and wakes the scheduler. It does not upload anything itself;
// true says that the task was armed, not that the context was sent.
bool NotifyScheduler(bool immediate) {
    const std::wstring method = Method(L"NotifyScheduler");
    ITvTaskScheduler* scheduler = ModuleConfigHolder::Instance().Get().m_pTaskScheduler;
    ITvContextUploadTrigger* task = GetUploadTask();
    if (!scheduler || !task) {
        QELLOG_ERROR(method.c_str(), L"Scheduler is not available for this");
        return false;
    }
    CTvPolicySerializer policy;
    const TvComponent component = ModelComponent(L"core");
    LoadPolicySettings(Constants::CoreAppId, policy, &component, cacheThenDefault);
    std::int64_t delay = immediate ? policy.generalSettings.contextenroll_datachange_delay
                                   : policy.generalSettings.enrollment_data_upload_interval;
    // A policy without a positive delay falls back to 300 seconds for an immediate upload and
    // 86400 seconds, one day, for a regular one.
    if (delay < 1) delay = immediate ? 300 : 86400;
    // The delay must be set before the wake-up, so that the woken scheduler works with the new
    // one.
    task->SetOverrideFrequency(delay);
    scheduler->Wakeup();
    return true;
}

// Posts the changed items as one event. Replacing data with identical items leaves no changes, so
// that write raises no event; without a dispatcher the event is dropped.
void SendContextDataChangeEvent(const std::wstring& appId, const EnrollmentData& changes) {
    const std::wstring method = Method(L"SendContextDataChangeEvent");
    if (changes.rootItems.empty() && changes.userInfoItems.empty()) {
        QELLOG_INFO(method.c_str(), L"No change in changed context data for appId:%s", appId.c_str());
        return;
    }
    ITvEventDispatcher* dispatcher = ModuleConfigHolder::Instance().Get().m_pEventDispatcher;
    if (!dispatcher) {
        QELLOG_INFO(method.c_str(), L"Event Dispatcher is empty");
        return;
    }
    QELLOG_INFO(method.c_str(), L"Posting changed context for appid %s", appId.c_str());
    QELEvent::Packet packet;
    packet.eventid = L"changedenrolldata";
    packet.category = L"core";
    packet.eventAppid = appId;
    packet.version = L"v1";
    packet.eventdata = EnrollmentData::ToJson(changes);
    dispatcher->Post(packet);
}

}  // namespace Torvan::TVQEL::ContextEnrollment::Model
