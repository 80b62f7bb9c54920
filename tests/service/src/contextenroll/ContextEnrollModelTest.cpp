// Context enrollment's model and upload against real stores and the cloud simulator: merging of
// enrollment data, immediate and regular uploads, application states, networks, the request
// document as the simulator received it, and each of these under a failure at every step.
#include "contextenroll/ContextEnrollModel.h"

#include "CloudSim.h"
#include "base/ITvContextDataProvider.h"
#include "base/ITvContextUploadTrigger.h"
#include "base/ITvQELSettingsBaseCallBack.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "contextenroll/AppDataStore.h"
#include "contextenroll/NetworkInfoStore.h"
#include "policy/PropertyStore.h"
#include "policy/TvPolicyStore.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPartnerValueStore.h"
#include "security/DeviceEnrollmentStore.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"
#include "service/src/enrollment/EnrollmentTestSupport.h"
#include "service/src/storage/StoreFaultSweep.h"
#include "web/TvWinProxyRetriever.h"
#include "service/src/web/WebStopSupport.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace Torvan::TVQEL;
namespace Model = Torvan::TVQEL::ContextEnrollment::Model;

namespace {

constexpr const wchar_t kApp[] = L"0b7e55c4-8f7a-4c1e-9d6e-3f2a1b0c9d8e";

// Gives seconds since 1970 as decimal text, the form in which the stores keep times. A negative
// offset lies in the past: Now(-1000) is 1000 seconds ago.
std::wstring Now(long long offset = 0) { return std::to_wstring(static_cast<long long>(std::time(nullptr)) + offset); }

// Records the requested delays and keeps the flag readable. The model can see a reason that is
// still pending, so tests clear the flag to stand for an upload already taken care of.
class FakeTrigger : public ITvContextUploadTrigger {
public:
    void SetOverrideFrequency(std::int64_t seconds) override { delays.push_back(seconds); }
    void SetContextFlag(const std::wstring& value) override { flag = value; }
    std::wstring GetContextFlag() override { return flag; }
    std::vector<std::int64_t> delays;
    std::wstring flag;
};

class FakeProvider : public ITvContextDataProvider {
public:
    // Remembers the names of the latest call and copies just the items it has. Unknown names are
    // left out without an error, and the result is false when the output holds nothing.
    bool Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& out) override {
        asked = names;
        for (const auto& name : names) {
            const auto it = items.find(name);
            if (it != items.end()) out[name] = it->second;
        }
        return !out.empty();
    }
    int SetNetworkId(std::wstring id) override {
        networkId = std::move(id);
        return 0;
    }
    bool Reserved1() override { return false; }
    bool Reserved2() override { return false; }
    std::map<std::wstring, std::wstring> items;
    std::vector<std::wstring> asked;
    std::wstring networkId;
};

class FakeSettings : public ITvQELSettingsBaseCallBack {
public:
    // An application without partner values is still a success and leaves the output as it was.
    bool GetPartnerValues(const std::wstring& appId, std::vector<std::pair<std::wstring, std::wstring>>& out) override {
        const auto it = partners.find(appId);
        if (it != partners.end()) out = it->second;
        return true;
    }
    std::map<std::wstring, stringutils::PairList> partners;
};

// Joins a running cloud simulator with real stores and fakes for the callbacks. SetUp leaves an
// enrolled device, a core policy and empty change and upload times, from which the cases start.
class ContextModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The simulator has to run before its address can be given to the URL lookup below.
        ASSERT_TRUE(sim.Start(&error)) << error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
        env.lookup.urls = {sim.HttpsUrl(L"")};
        ModuleConfig& config = env.Config();
        // The configuration and the trigger registration receive plain pointers to members of this
        // fixture, so they are valid just as long as the current case.
        config.m_pContextDataProvider = &provider;
        config.m_pSettingsCallback = &settings;
        config.m_hardwareId = L"hw-1";
        // Has the form of a network id: gateway, router and network name joined by commas, as in
        // "gw,rt,home" further down.
        config.m_networkId = L"gw,rt,ssid";
        config.m_connectionType = L"wifi";
        SetContextUploadTrigger(&trigger);
        provider.items = {{L"os", L"Windows 10"}, {L"cpu", L"x86"}, {L"is_wmi_ok", L"1"}};
        // Supplies two values the cases rely on: the item names "os" and "Sys.CPU" for the upload,
        // and the delay of 120 seconds that the trigger is expected to receive.
        StorePolicy(Constants::CoreAppId, LR"("qel_ft_params": "os,Sys.CPU", "contextenroll_datachange_delay": 120)");
        // The property cache outlives a case's data folder.
        ASSERT_TRUE(PropertyStore::Set(L"g_contextEnrollUploadedTime", L""));
        ASSERT_TRUE(PropertyStore::Set(L"g_userinfochangedTime", L""));
        // The identity is dated one day ahead (86400 seconds) and now. Its first value, DEVICE-1,
        // is what the request later carries as client_id.
        DeviceInfo identity{L"DEVICE-1", L"nonce", Now(86400), Now(), L"enrolled"};
        ASSERT_TRUE(identity.Save());
    }
    // The trigger is registered outside the fixture. Without this reset a pointer to the destroyed
    // fake would remain.
    void TearDown() override { SetContextUploadTrigger(nullptr); }

    // The settings text is pasted behind "policy_expiry" and a comma, so it must be one or more
    // complete members without outer braces; an empty text would leave a trailing comma and break
    // the JSON. A fatal assertion needs a function that returns void.
    static void StorePolicy(const std::wstring& appId, const std::wstring& settings) {
        ASSERT_TRUE(CTvPolicyStore::Store(
            appId, L"{\"policy_id\": \"P\", \"policy_version\": \"1\", \"policy_general_settings\": {\"policy_expiry\": 86400, " + settings + L"}}", Now(), L""));
    }
    // Filters by path, so other requests to the simulator do not disturb the counts. The list is a
    // copy of what had arrived at the time of the call.
    std::vector<cloudsim::Request> Uploads() {
        std::vector<cloudsim::Request> uploads;
        for (auto& r : sim.Requests())
            if (r.path == "/SyncContext") uploads.push_back(r);
        return uploads;
    }
    // The result of the read is ignored, so an application without data gives empty text.
    static std::wstring Stored(const std::wstring& appId) {
        std::wstring text;
        AppDataStore::Get(appId, text);
        return text;
    }

    // Members are destroyed from the last to the first, so the simulator outlives the environment
    // that was given its address.
    cloudsim::Simulator sim;
    enrolltest::EnrollmentEnvironment env;
    FakeTrigger trigger;
    FakeProvider provider;
    FakeSettings settings;
};

TEST_F(ContextModelTest, FirstEnrollmentDataIsImmediateAndPostsEveryItem) {
    // Mixes a root item with a nested user_info object. The checks below expect the two kinds in
    // separate lists.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "1", "user_info": {"mail": "x@y"}})", false));
    EXPECT_EQ(trigger.flag, L"enroll_immediate");
    // The delay is the core policy's contextenroll_datachange_delay.
    EXPECT_EQ(trigger.delays, std::vector<std::int64_t>{120});
    ASSERT_EQ(env.dispatcher.posted.size(), 1u);
    EXPECT_EQ(env.dispatcher.posted[0].eventid, L"changedenrolldata");
    EXPECT_EQ(env.dispatcher.posted[0].eventAppid, kApp);
    EnrollmentData posted;
    ASSERT_TRUE(EnrollmentData::FromJson(env.dispatcher.posted[0].eventdata, posted));
    // Nothing was stored before, so all items count as changed. The stored text also gets a
    // lastmodifiedtime, which this exact comparison keeps out of the event.
    EXPECT_EQ(posted.rootItems, (stringutils::PairList{{L"a", L"1"}}));
    EXPECT_EQ(posted.userInfoItems, (stringutils::PairList{{L"mail", L"x@y"}}));
    EXPECT_NE(Stored(kApp).find(L"lastmodifiedtime"), std::wstring::npos);
    std::wstring changed;
    EXPECT_TRUE(PropertyStore::Get(L"g_userinfochangedTime", changed));
    // SetUp emptied this time, so a positive number proves that the change of user information
    // wrote it.
    EXPECT_GT(WStringToInt64(changed), 0);

    // The data is valid here, so the refusal is due to the id of 65 characters. The next line
    // swaps the roles: a good id with broken JSON.
    EXPECT_FALSE(Model::UpdateEnrollmentParams(std::wstring(65, L'a'), L"{}", false));
    EXPECT_FALSE(Model::UpdateEnrollmentParams(kApp, L"{not json", false));
}

TEST_F(ContextModelTest, MergingIgnoresCaseOnlyChangesAndReplaceReportsRemovedKeys) {
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "One", "b": "2"})", false));
    // Keeps the whole stored text, so that a value rewritten as "ONE" would show.
    const std::wstring first = Stored(kApp);
    env.dispatcher.posted.clear();
    // The first store left "enroll_immediate" pending. It has to go, because it would hide what
    // the next calls set.
    trigger.flag.clear();

    // Only the letter case differs: nothing is written, nothing announced.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "ONE"})", false));
    EXPECT_EQ(Stored(kApp), first);
    EXPECT_TRUE(env.dispatcher.posted.empty());
    EXPECT_TRUE(trigger.flag.empty());

    // Replacing with one item reports the other as removed, with its old value, as a regular change.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "One"})", true));
    EXPECT_EQ(trigger.flag, L"enroll_regular");
    ASSERT_EQ(env.dispatcher.posted.size(), 1u);
    EnrollmentData changes;
    ASSERT_TRUE(EnrollmentData::FromJson(env.dispatcher.posted[0].eventdata, changes));
    // The event lists the difference and not the new state: "a" is unchanged and missing, "b"
    // appears with the value it had.
    EXPECT_EQ(changes.rootItems, (stringutils::PairList{{L"b", L"2"}}));
    EnrollmentData now;
    ASSERT_TRUE(EnrollmentData::FromJson(Stored(kApp), now));
    // Two items remain: "a" and the modification time that the model adds to the stored data.
    ASSERT_EQ(now.rootItems.size(), 2u);
    EXPECT_EQ(now.rootItems[0], (std::pair<std::wstring, std::wstring>{L"a", L"One"}));

    // With the same items replaced again nothing changed: stored anew, regular, no event.
    env.dispatcher.posted.clear();
    trigger.flag.clear();
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "One"})", true));
    EXPECT_EQ(trigger.flag, L"enroll_regular");
    EXPECT_TRUE(env.dispatcher.posted.empty());
}

TEST_F(ContextModelTest, AWriteThatFailsIsReportedAndAnnouncesNothing) {
    {
        // The inner block lets go of this database handle before the model does its own work on
        // the same table.
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_appData"), false, true, L"", false, true));
        // The trigger makes SQLite itself refuse the insert while reads go on working. The model
        // therefore gets as far as the write and fails there.
        ASSERT_TRUE(db.Execute(
            L"CREATE TRIGGER refuse BEFORE INSERT ON tb_appData BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // Capturing starts before the failing call, since the error path is where the data could end
    // up in the log. The mail address must not appear there.
    storagetest::LogCapture log;
    EXPECT_FALSE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "1", "user_info": {"mail": "secret@x"}})", false));
    EXPECT_TRUE(env.dispatcher.posted.empty());
    EXPECT_TRUE(trigger.flag.empty());
    EXPECT_EQ(log.Text().find("secret@x"), std::string::npos);
}

TEST_F(ContextModelTest, ThePolicyDecidesWhichChangesAreImmediate) {
    StorePolicy(kApp, LR"("enrollment_data_immediate_upload_enabled": true, "keys_for_immediate_enrollment": "a|b")");
    // Stores a first value for all three keys, so that each later call changes exactly one. The
    // flag this sets is cleared before the outcome is measured.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "1", "b": "1", "c": "1"})", false));
    trigger.flag.clear();
    // "c" is not among the policy's keys "a|b", so its change can wait for the regular upload.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"c": "2"})", false));
    EXPECT_EQ(trigger.flag, L"enroll_regular");
    // The flag still reads "enroll_regular" at this point. A listed key raises it to immediate.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"b": "2"})", false));
    EXPECT_EQ(trigger.flag, L"enroll_immediate");
    // A pending reason is never replaced by a regular change.
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"c": "3"})", false));
    EXPECT_EQ(trigger.flag, L"enroll_immediate");

    // "*" stands for any changed key but still needs one. "|" alone names no key, and "A" does not
    // match "a": key names are compared by case here, unlike the values in the merging test.
    EXPECT_TRUE(Model::HasEnrollmentDataChanged(L"*", {L"x"}));
    EXPECT_FALSE(Model::HasEnrollmentDataChanged(L"*", {}));
    EXPECT_FALSE(Model::HasEnrollmentDataChanged(L"|", {L"x"}));
    EXPECT_FALSE(Model::HasEnrollmentDataChanged(L"a|b", {L"A"}));
}

TEST_F(ContextModelTest, ApplicationStates) {
    // Neither the core application nor an empty id can have a state, and both are refused before
    // the first valid call.
    EXPECT_FALSE(Model::UpdateAppStatus(Constants::CoreAppId, L"1"));
    EXPECT_FALSE(Model::UpdateAppStatus(L"", L"1"));
    ASSERT_TRUE(Model::UpdateAppStatus(kApp, L"1"));
    EXPECT_EQ(trigger.flag, L"appstatus");
    EXPECT_EQ(trigger.delays, std::vector<std::int64_t>{120});
    trigger.flag.clear();
    // Repeating the stored state succeeds without effect: no flag is set and the list of delays
    // stays at one entry.
    ASSERT_TRUE(Model::UpdateAppStatus(kApp, L"1"));
    EXPECT_TRUE(trigger.flag.empty());
    EXPECT_EQ(trigger.delays.size(), 1u);
}

TEST_F(ContextModelTest, ANewNetworkIsUploadedOnceAndKnownOnesOnlySeen) {
    // Gateway, router and network name together form the id "gw,rt,home", under which the store is
    // asked below.
    ActiveNetwork network;
    network.m_gatewayMac = L"gw";
    network.m_routerMac = L"rt";
    network.m_ssid = L"home";
    network.m_connectionType = 1;
    // Unlike changes of enrollment data, which set a flag for later, a new network is uploaded
    // within the call. The request can be counted as soon as it returns.
    ASSERT_TRUE(Model::UpdateNetwork(network));
    ASSERT_EQ(Uploads().size(), 1u);
    ASSERT_EQ(NetworkInfoStore::GetAll().count(L"gw,rt,home"), 1u);
    std::wstring uploaded;
    EXPECT_TRUE(PropertyStore::Get(L"g_contextEnrollUploadedTime", uploaded));

    struct Case {
        long long seenAgo;
        bool rewritten;
    };
    // The last-seen time is renewed once it is 900 seconds old: at 899 it stays, at 900 it is
    // rewritten. At -3600 the stored time lies in the future, the age is negative and the record
    // stays too.
    for (const Case c : {Case{899, false}, Case{900, true}, Case{-3600, false}}) {
        ActiveNetwork seen = network;
        seen.m_lastEnrollmentTime = L"1";
        seen.m_lastSeenTime = Now(-c.seenAgo);
        // Writes the record directly with the chosen age, replacing what the previous round left.
        ASSERT_TRUE(NetworkInfoStore::Store(seen));
        ASSERT_TRUE(Model::UpdateNetwork(network));
        // Uses at() because a network that had vanished from the store should fail the test and
        // not read as an empty time.
        const std::wstring after = NetworkInfoStore::GetAll().at(L"gw,rt,home").m_lastSeenTime;
        EXPECT_EQ(after != seen.m_lastSeenTime, c.rewritten) << c.seenAgo;
    }
    // The three sightings added no upload to the first one.
    EXPECT_EQ(Uploads().size(), 1u);

    // Connection type 0 is refused even though the store knows a network with this id.
    network.m_connectionType = 0;
    EXPECT_FALSE(Model::UpdateNetwork(network));
}

TEST_F(ContextModelTest, AFailedUploadLeavesTheNetworkUnknown) {
    // Makes the simulator answer context uploads with status 500. The command's answer is checked,
    // because without that setting the upload would succeed.
    ASSERT_NE(sim.Command(R"({"cmd":"state","key":"synccontext","value":{"status":500}})"), "");
    ActiveNetwork network;
    network.m_gatewayMac = L"gw2";
    network.m_connectionType = 2;
    EXPECT_FALSE(Model::UpdateNetwork(network));
    // Were the network stored in spite of the error, its next sighting would count as known and it
    // would not be uploaded again.
    EXPECT_EQ(NetworkInfoStore::GetAll().count(network.GetNetworkId()), 0u);
    std::wstring uploaded;
    PropertyStore::Get(L"g_contextEnrollUploadedTime", uploaded);
    // SetUp left this time empty, and a failed upload must not fill it.
    EXPECT_TRUE(uploaded.empty());
}

// Stopping the web layer is for good; each case of this program runs in a process of its own.
TEST_F(ContextModelTest, AStopMeetingTheUploadLeavesTheNetworkUnknown) {
    ActiveNetwork network;
    network.m_gatewayMac = L"gw3";
    network.m_connectionType = 2;
    // Tells whether the request reached the simulator. Without it, a call refused before sending
    // would look the same as one stopped while waiting.
    bool arrived = false;
    const bool uploaded = webtest::StopWhilePending(sim, "/SyncContext", "{}",
                                                    [&] { return Model::UpdateNetwork(network); }, arrived);
    EXPECT_TRUE(arrived);
    EXPECT_FALSE(uploaded);
    EXPECT_FALSE(Model::UpdateNetwork(network));  // refused outright now
    EXPECT_EQ(NetworkInfoStore::GetAll().count(network.GetNetworkId()), 0u);
    std::wstring time;
    PropertyStore::Get(L"g_contextEnrollUploadedTime", time);
    EXPECT_TRUE(time.empty());
    // Two calls were made but one request arrived, so the call after the stop failed without
    // sending anything.
    EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(ContextModelTest, TheRequestAsTheCloudReceivedIt) {
    // "feature_status" lists names, and the value of each is a member of the same policy. This
    // gives "scan|on,vpn|off" in the request.
    StorePolicy(kApp, LR"("feature_status": "scan,vpn", "scan": "on", "vpn": "off")");
    StorePolicy(Constants::KRVAppId, LR"("feature_status": "x", "x": "1")");
    // The applications in the request are gathered from several sources. One here is known by its
    // policy and partner values, one by stored data alone and one by its state alone, so dropping
    // a source makes one of them disappear.
    ASSERT_TRUE(CTvPartnerValueStore::Store(kApp, {{L"partner", L"p1"}}));
    ASSERT_TRUE(AppDataStore::Store(L"app-data-only", LR"({"k": "v", "user_info": {"mail": "m"}})"));
    ASSERT_TRUE(CTvAppIdStore::Store({L"app-state-only", L"1"}));
    settings.partners[L"app-state-only"] = {{L"partner", L"p2"}};

    CTvErrorInfo error;
    // The reason is passed on unchanged and appears in the request as trigger_Flag.
    ASSERT_TRUE(Model::ForceSync(error, L"qel_uninstall", nullptr));
    ASSERT_EQ(Uploads().size(), 1u);
    jsonutils::Document body = jsonutils::NewDocument();
    // The body travels as UTF-8 and is turned into wide text for the parser.
    ASSERT_TRUE(jsonutils::Parse(body, stringutils::FromUtf8(Uploads()[0].body)));

    std::map<std::wstring, std::wstring> enroll;
    jsonutils::GetObjectAsMap(body, body.GetAllocator(), L"enroll_request", enroll, false);
    EXPECT_EQ(enroll[L"client_id"], L"DEVICE-1");
    EXPECT_EQ(enroll[L"sdk_version"], L"3.3.122.0");
    EXPECT_EQ(enroll[L"application_id"], Constants::CoreAppId);
    EXPECT_EQ(enroll[L"QEL_Feature_Status"], L"");
    // Items by the names the policy writes, asked by their last piece, lower-cased.
    EXPECT_EQ(enroll[L"os"], L"Windows 10");
    EXPECT_EQ(enroll[L"Sys.CPU"], L"x86");
    EXPECT_EQ(enroll[L"is_wmi_ok"], L"1");
    // "Sys.CPU" is asked for as "cpu", yet its answer is sent under the policy's spelling.
    // "is_wmi_ok" is requested as well, although the policy does not list it.
    EXPECT_EQ(provider.asked, (std::vector<std::wstring>{L"os", L"cpu", L"is_wmi_ok"}));
    // The upload hands the configured network id to the data provider.
    EXPECT_EQ(provider.networkId, L"gw,rt,ssid");
    EXPECT_EQ(enroll[L"trigger_Flag"], L"qel_uninstall");
    EXPECT_EQ(enroll[L"is_enrolled"], L"false");
    EXPECT_EQ(enroll[L"userinfo_modified"], L"false");
    EXPECT_EQ(enroll[L"hw_id"], L"hw-1");
    EXPECT_EQ(enroll[L"sw_id"], L"sw-id-for-tests");
    // The value depends on the clock, so the test asks just for its presence.
    EXPECT_FALSE(enroll[L"uploadtime"].empty());
    // Partner values of every application, the one just read from the settings included.
    std::map<std::wstring, std::wstring> partners;
    // This member is JSON text within the JSON document and has to be parsed a second time. Both
    // applications use the name "partner", with p1 and p2, and one entry is expected for the two.
    ASSERT_TRUE(jsonutils::ParseToMap(enroll[L"additional_info"], partners));
    EXPECT_EQ(partners.size(), 1u) << enroll[L"additional_info"];

    std::map<std::wstring, std::wstring> keyTypes;
    jsonutils::GetObjectAsMap(body, body.GetAllocator(), L"key_types", keyTypes, false);
    // The user_info items of stored application data are sent here. Comparing the whole map shows
    // that the root item "k" does not get in; it is expected under PP below.
    EXPECT_EQ(keyTypes, (std::map<std::wstring, std::wstring>{{L"mail", L"m"}}));

    const auto& apps = body[L"apps"];
    ASSERT_TRUE(apps.IsObject());
    // An application's entry is an array, and its first element holds the sdk and PP objects.
    auto sdk = [&](const wchar_t* app, const wchar_t* member) {
        const auto& entry = apps[app][0][L"sdk"][member];
        return std::wstring(entry.GetString());
    };
    ASSERT_TRUE(apps.HasMember(L"app-data-only"));
    // The state sent without a stored one differs by source: "0" for an application with stored
    // data, and empty text for kApp, which has a policy and partner values.
    EXPECT_EQ(sdk(L"app-data-only", L"app_status"), L"0");
    EXPECT_EQ(std::wstring(apps[L"app-data-only"][0][L"PP"][L"k"].GetString()), L"v");
    EXPECT_EQ(sdk(L"app-state-only", L"app_status"), L"1");
    EXPECT_EQ(sdk(kApp, L"app_status"), L"");
    EXPECT_EQ(sdk(kApp, L"feature_status"), L"scan|on,vpn|off");
    // Both ids have a stored policy, which alone would bring an application into the list. They
    // are left out by their id.
    EXPECT_FALSE(apps.HasMember(Constants::KRVAppId));
    EXPECT_FALSE(apps.HasMember(Constants::CoreAppId));

    std::wstring uploaded;
    // A successful upload leaves two traces: the recorded time and a single "contextdata" event.
    ASSERT_TRUE(PropertyStore::Get(L"g_contextEnrollUploadedTime", uploaded));
    ASSERT_EQ(env.dispatcher.posted.size(), 1u);
    EXPECT_EQ(env.dispatcher.posted[0].eventid, L"contextdata");
}

TEST_F(ContextModelTest, NoItemsNoUpload) {
    // Both sides have to be empty. The provider is asked for "is_wmi_ok" even without a policy
    // entry, so an item left there could still be sent.
    provider.items.clear();
    StorePolicy(Constants::CoreAppId, LR"("qel_ft_params": "")");
    CTvErrorInfo error;
    EXPECT_FALSE(Model::ForceSync(error, L"heartbeat", nullptr));
    EXPECT_TRUE(Uploads().empty());
}

}  // namespace

// Every statement step of a change of enrollment data failing in turn: the refused change stores
// nothing and announces nothing, or is stored with its change times; the next call stores it.
TEST_F(ContextModelTest, EveryStepOfAnEnrollmentDataChangeFailingInTurn) {
    ASSERT_TRUE(Model::UpdateEnrollmentParams(kApp, LR"({"a": "1"})", false));
    const std::wstring oldText = Stored(kApp);
    storagetest::SweepRoad road;
    // Puts back the old data, empties the change time and clears the fakes, so what an earlier
    // round stored or announced cannot be taken for the result of the next.
    road.arrange = [&] {
        ASSERT_TRUE(AppDataStore::Store(kApp, oldText));
        ASSERT_TRUE(PropertyStore::Set(L"g_userinfochangedTime", L""));
        env.dispatcher.posted.clear();
        trigger.flag.clear();
    };
    // Adds a root item and a user item to the existing "a". The complete result has three root
    // items, "a", "b" and the modification time, and one user item.
    road.run = [&] { return Model::UpdateEnrollmentParams(kApp, LR"({"b": "2", "user_info": {"m": "x"}})", false); };
    road.stored = [&] {
        std::wstring text, changed;
        bool found = false;
        // Read reports a failed read and a missing record separately. Both count as broken,
        // because the old data must survive any failure.
        if (!AppDataStore::Read(kApp, text, found) || !found) return storagetest::Stored::Broken;
        // Unchanged data is acceptable only if nobody was told of a change: an event or a flag
        // without the stored data breaks the rule.
        if (text == oldText)
            return env.dispatcher.posted.empty() && trigger.flag.empty() ? storagetest::Stored::Before
                                                                         : storagetest::Stored::Broken;
        EnrollmentData data;
        if (!EnrollmentData::FromJson(text, data) || data.rootItems.size() != 3 || data.userInfoItems.size() != 1)
            return storagetest::Stored::Broken;
        // Stored data that changed the user information carries the time it changed.
        PropertyStore::Get(L"g_userinfochangedTime", changed);
        // The time was emptied beforehand, so a number above zero must come from this change. Data
        // stored without it would leave the change of user information unrecorded.
        return WStringToInt64(changed) > 0 ? storagetest::Stored::After : storagetest::Stored::Broken;
    };
    storagetest::RecordSweep("enrollment data", storagetest::SweepSteps(road));
}

// The same for a known network seen again and a new network uploaded: a network is stored only
// once its upload and the record of it are, and what the process answers is what the file holds.
TEST_F(ContextModelTest, EveryStepOfANetworkSeenOrEnrolledFailingInTurn) {
    ActiveNetwork network;
    network.m_gatewayMac = L"gw";
    network.m_routerMac = L"rt";
    network.m_ssid = L"home";
    network.m_connectionType = 1;
    const std::wstring id = network.GetNetworkId();
    // Reads the row from the database file itself, past the store and its cache. Empty text means
    // that the file has no such row.
    const auto fileSeen = [&]() -> std::wstring {
        const storagetest::RowSet rows = storagetest::Rows(
            env.Folder().File(L"core.db"), L"SELECT lastSeenTime FROM tb_networkinfo WHERE networkid=?", {id});
        return rows.empty() ? L"" : rows[0][0];
    };
    // Computed once, because the check below looks for exactly this text. An age of 1000 seconds
    // is past the limit of 900, so the sighting has to write.
    const std::wstring longAgo = Now(-1000);
    storagetest::SweepRoad seen;
    seen.arrange = [&] {
        ActiveNetwork known = network;
        known.m_lastEnrollmentTime = L"1";
        known.m_lastSeenTime = longAgo;
        ASSERT_TRUE(NetworkInfoStore::Store(known));
    };
    seen.run = [&] { return Model::UpdateNetwork(network); };
    seen.stored = [&] {
        const std::wstring inFile = fileSeen();
        const auto answered = NetworkInfoStore::GetAll();
        // The store's answer and the file must agree. A cache updated before a write that then
        // failed would show the new time here while the file still has the old one.
        if (!answered.count(id) || answered.at(id).m_lastSeenTime != inFile) return storagetest::Stored::Broken;
        if (inFile == longAgo) return storagetest::Stored::Before;
        // Allows 60 seconds between the write and this check. Any time other than the old one or a
        // recent one is broken.
        return WStringToInt64(inFile) >= WStringToInt64(Now(-60)) ? storagetest::Stored::After
                                                                  : storagetest::Stored::Broken;
    };
    storagetest::RecordSweep("network seen", storagetest::SweepSteps(seen));

    storagetest::SweepRoad enrolled;
    enrolled.arrange = [&] {
        // Removes the rows behind the store's back, so the network counts as new in each round,
        // and empties the upload time along with them.
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
        ASSERT_TRUE(db.Execute(L"DELETE FROM tb_networkinfo"));
        ASSERT_TRUE(PropertyStore::Set(L"g_contextEnrollUploadedTime", L""));
    };
    enrolled.run = [&] { return Model::UpdateNetwork(network); };
    enrolled.stored = [&] {
        std::wstring uploaded;
        PropertyStore::Get(L"g_contextEnrollUploadedTime", uploaded);
        // A missing network counts as the old state even if the upload time is already set: the
        // upload is then simply repeated. The reverse, a stored network without an upload time, is
        // broken.
        if (fileSeen().empty()) return storagetest::Stored::Before;
        return uploaded.empty() ? storagetest::Stored::Broken : storagetest::Stored::After;
    };
    // The network is forgotten in the file only: its cache is not consulted here.
    env.Config().m_databaseCacheDisabled = true;
    storagetest::RecordSweep("network enrolled", storagetest::SweepSteps(enrolled));
    // And with the upload itself failing: the network stays unknown and the next run uploads it.
    enrolled.arrange();
    // Gives the first request status 503 and lets later ones through. Nothing is rearranged
    // between the two runs, so the second has to succeed from exactly what the failed one left
    // behind.
    ASSERT_TRUE(sim.FailNth(1, cloudsim::Answer().Status(503)));
    EXPECT_FALSE(enrolled.run());
    EXPECT_EQ(enrolled.stored(), storagetest::Stored::Before);
    EXPECT_TRUE(enrolled.run());
    EXPECT_EQ(enrolled.stored(), storagetest::Stored::After);
}
