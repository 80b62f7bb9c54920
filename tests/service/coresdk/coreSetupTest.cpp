// Covers the core setup object: which operations need it initialised, the client-id sync from
// the companion SDK's file, application state, the one-shot instrumentation upload, the staging
// of session events and the critical error event.
#include "coresdk/coreSetup.h"

#include "SharedWithQELSparrow/TvDeviceIdFileStore.h"
#include "base/QELConstants.h"
#include "security/DeviceEnrollmentStore.h"
#include "service/coresdk/CoreSdkTestSupport.h"
#include "storage/DbSchema.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace coretest {
using qeltest::LogCapture;
namespace {

// The tests drive the setup object against a fake world: service hooks record the batches of
// events handed to the store, the world's context keeps a journal of status and sync calls, and a
// temporary folder holds the client info file. A test arranges this world, creates the object and
// then checks its return value together with what was recorded. The id sync tests compare the
// stored device row with the name the file ends up under.
const std::wstring kId = L"0123456789abcdef0123456789abcdef-0123456789ab";
const std::wstring kNonce = L"nonce-42";

// Joins id and nonce with a dot, hashes them and prints the hash in hex after "ac". std::hash need
// only be stable within one run of the program, so expected values are computed through this
// function and never written out as literals.
std::wstring FakeChecksum(const std::wstring& deviceId, const std::wstring& nonce) {
    return stringutils::Format(L"ac%llx",
                               static_cast<unsigned long long>(std::hash<std::wstring>()(deviceId + L"." + nonce)));
}

class CoreSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The checksum function belongs to the class and not to one store object, so it outlives a
        // test unless TearDown clears it.
        CTvDeviceIdFileStore::SetChecksumFunction(&FakeChecksum);
        // A folder whose name holds ".txt": renaming the file must leave it alone.
        std::filesystem::create_directories(world.folder.File(L"shared.txt"));
        world.config.m_deviceIdFilePath = world.folder.File(L"shared.txt\\QELDeviceIdFile.txt");
        // The hook reads stageResult when it is called, so a test can switch the store to failing
        // after Create. The batch is recorded before the result is returned, which means a refused
        // batch still shows up in staged.
        world.services.stageEvents = [this](const std::vector<EventRecord>& events) {
            staged.push_back(events);
            return stageResult;
        };
        // An event named "unconvertible" plays the conversion failure. Any other event becomes a
        // JSON record with the application id of its packet and its own name as the event type,
        // which is enough to tell records apart.
        world.services.convertToReport = [](const Telemetry::SessionPacket& packet, const Telemetry::RawEvent& event,
                                            EventRecord& out) {
            if (event.name == L"unconvertible")
                return false;
            out = EventRecord(EventRecord::kFormatJson);
            out.SetValue(L"applicationid", packet.origin.appId);
            out.SetValue(L"eventtype", event.name);
            return true;
        };
    }
    void TearDown() override {
        CTvDeviceIdFileStore::SetChecksumFunction(nullptr);
        // The object goes while staged and stageResult still exist, because the staging hook
        // reaches both through the fixture.
        setup.Reset();
    }

    // Configuration and hooks are handed over here, so a hook has to be in place before this call.
    // The upload test, which replaces one later, resets the object and creates it again.
    void Create() { ASSERT_TRUE(CreateCoreSetup(world.config, setup, world.services)); }
    // Writes the file with the checksum of the function SetUp installed, so its contents validate.
    // The id, nonce and checksum have to change together, or the file turns into an invalid one.
    void WriteClientInfo() {
        storagetest::WriteBytes(world.config.m_deviceIdFilePath,
                                "{\"DeviceId\":\"" + stringutils::ToUtf8(kId) + "\",\"Nonce\":\"" +
                                    stringutils::ToUtf8(kNonce) + "\",\"CheckSum\":\"" +
                                    stringutils::ToUtf8(FakeChecksum(kId, kNonce)) +
                                    "\",\"EnrollStatus\":\"enrolled\"}");
    }
    bool SharedFileExists(const std::wstring& name) { return world.folder.Exists(L"shared.txt\\" + name); }

    CoreWorld world;
    TSafePtr<ITvCoreSetUp> setup;
    std::vector<std::vector<EventRecord>> staged;
    bool stageResult = true;
};

TEST_F(CoreSetupTest, OperationsThatNeedInitialisationRefuseWithoutIt) {
    ModuleConfigHolder::Instance().Set(&world.config, true);
    // Built directly instead of through CreateCoreSetup, which leaves it uninitialised even though
    // a configuration is active.
    TSafePtr<coreSetup> object(new coreSetup(world.services));
    EXPECT_FALSE(object->UpdateAppState(L"app", true, false));
    EXPECT_FALSE(object->UploadInstruData());
    EXPECT_FALSE(object->UploadUninstallData());
    EXPECT_FALSE(object->PerformDBIntegrityCheck());
    EXPECT_FALSE(object->ReportCriticalError(L"m", L"mod", 1));
    // Refusal has to come before any side effect. The false results alone would also fit
    // operations that ran and then failed.
    EXPECT_TRUE(world.context.journal.empty());
    EXPECT_TRUE(staged.empty());
    // The others act all the same.
    EXPECT_TRUE(object->ForceContextSync(L"qel_uninstall"));
    EXPECT_EQ(world.context.journal, (std::vector<std::wstring>{L"sync qel_uninstall"}));
    EXPECT_TRUE(object->SetEnvironment(L"qa"));
    EXPECT_FALSE(object->SetEnvironment(L"prod")) << "only while none is stored";
    EXPECT_FALSE(object->SyncClientIdFromSparrowSDK()) << "no row, no file";
}

TEST_F(CoreSetupTest, CreateKeepsAnActiveConfigurationAndDestroyDeinitialises) {
    ModuleConfig other;
    ModuleConfigHolder::Instance().Set(&other, true);
    Create();
    // The addresses are compared, so an equal copy of the configuration would not pass.
    EXPECT_EQ(&ModuleConfigHolder::Instance().Get(), &other);
    // The second reference keeps the object alive after DestroyCoreSetup has emptied the pointer
    // it was given. The refused report further down therefore shows that the object was
    // deinitialised, not merely released.
    TSafePtr<ITvCoreSetUp> held = setup;
    ASSERT_TRUE(DestroyCoreSetup(setup));
    EXPECT_FALSE(setup);
    EXPECT_FALSE(held->ReportCriticalError(L"m", L"mod", 1)) << "a holder's reference outlives the initialisation";
    EXPECT_FALSE(DestroyCoreSetup(setup));
}

TEST_F(CoreSetupTest, UpdateAppStateRecordsTheStateAndSyncsOnRequest) {
    Create();
    LogCapture log;
    EXPECT_FALSE(setup->UpdateAppState(L"", true, true));
    EXPECT_FALSE(log.Contains("Performing uninstall of app"));
    EXPECT_TRUE(setup->UpdateAppState(L"app", false, false));
    EXPECT_TRUE(log.Contains("Performing uninstall of app"));
    EXPECT_TRUE(setup->UpdateAppState(L"app", true, true));
    // The call with the empty id leaves no entry. The call with (false, false) leaves "status app
    // 0" and no sync, and the one with (true, true) leaves "status app 1" followed by the sync, so
    // the state is recorded before it is synced.
    EXPECT_EQ(world.context.journal,
              (std::vector<std::wstring>{L"status app 0", L"status app 1", L"sync appstatus"}));
    world.context.accept = false;
    EXPECT_FALSE(setup->UpdateAppState(L"app", true, true)) << "the sync's result counts";
}

// The file is valid but carries another id than the row. The row wins, the file is set aside as
// invalid, and the sync still counts as a success because a client id is available.
TEST_F(CoreSetupTest, ClientIdPresentInTheDatabaseInvalidatesTheFile) {
    Create();
    DeviceInfo row;
    row.deviceid = L"stored-id";
    row.tempid = L"t";
    row.SetEnrollStatus(kEnrollEnrolled);
    ASSERT_TRUE(row.Save());
    WriteClientInfo();
    EXPECT_TRUE(setup->SyncClientIdFromSparrowSDK());
    EXPECT_FALSE(SharedFileExists(L"QELDeviceIdFile.txt"));
    EXPECT_TRUE(SharedFileExists(L"QELDeviceIdFile_invalid.txt"));
    // A fresh object is loaded so that the check reads the database and not the values still held
    // in row.
    DeviceInfo after;
    ASSERT_TRUE(after.Load());
    EXPECT_EQ(after.deviceid, L"stored-id");
}

TEST_F(CoreSetupTest, ClientIdFromAValidFileIsStoredAsEnrolled) {
    Create();
    WriteClientInfo();
    EXPECT_TRUE(setup->SyncClientIdFromSparrowSDK());
    DeviceInfo stored;
    ASSERT_TRUE(stored.Load());
    EXPECT_EQ(stored.deviceid, kId);
    // The nonce of the file is kept in tempid. The file has no ttl or enrollment time, so both are
    // stored as the text "0".
    EXPECT_EQ(stored.tempid, kNonce);
    EXPECT_EQ(stored.ttl, L"0");
    EXPECT_EQ(stored.lastEnrollmentTime, L"0");
    EXPECT_EQ(stored.enrollstatus, L"enrolled");
    EXPECT_TRUE(SharedFileExists(L"QELDeviceIdFile_synced.txt"));
    EXPECT_FALSE(SharedFileExists(L"QELDeviceIdFile.txt"));
}

// The id must not be lost when it cannot be stored, so the file keeps its name and a later sync
// can still find it. A directory takes the place of the database file, and it is made after Create
// so that creation does not meet it.
TEST_F(CoreSetupTest, FailedSaveKeepsTheClientInfoFile) {
    Create();
    // The device table's file cannot be opened: nothing can be stored.
    std::filesystem::create_directories(world.folder.File(GetDatabaseForTable(L"tb_deviceinfo")));
    WriteClientInfo();
    EXPECT_FALSE(setup->SyncClientIdFromSparrowSDK());
    EXPECT_TRUE(SharedFileExists(L"QELDeviceIdFile.txt"));
    EXPECT_FALSE(SharedFileExists(L"QELDeviceIdFile_synced.txt"));
}

TEST_F(CoreSetupTest, RenamedPathChangesOnlyTheFileNamesExtension) {
    // The suffix brings its own ".txt", so the old extension is cut first, whatever its case.
    // "a.txt.txt" loses just the last one and becomes "a.txt_synced.txt", while "noextension" has
    // nothing to cut and gets the suffix appended, although its folder name ends in ".txt".
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\data.txt\\QELDeviceIdFile.txt", L"C:\\data.txt\\QELDeviceIdFile_synced.txt"},
        {L"C:\\d\\a.txt.txt", L"C:\\d\\a.txt_synced.txt"},
        {L"C:\\d\\NAME.TXT", L"C:\\d\\NAME_synced.txt"},
        {L"C:\\d.txt\\noextension", L"C:\\d.txt\\noextension_synced.txt"},
        {L"file.txt", L"file_synced.txt"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(coreSetup::RenamedClientInfoPath(path, L"_synced.txt"), expected) << stringutils::ToUtf8(path);
}

TEST_F(CoreSetupTest, SessionEventsAreStagedTogether) {
    Create();
    // StageSessionEvents is called on the concrete class. The cast is valid only as long as
    // CreateCoreSetup hands out a coreSetup.
    auto* object = static_cast<coreSetup*>(setup.Get());
    Telemetry::SessionPacket packet;
    packet.origin.appId = L"origin-app";
    // The middle event fails to convert. It is left out without costing the session its other
    // events, so three events give a batch of two in their original order.
    packet.events = {{L"1", L"error", L"first", {}}, {L"2", L"log", L"unconvertible", {}}, {L"3", L"log", L"third", {}}};
    EXPECT_TRUE(object->StageSessionEvents(packet));
    ASSERT_EQ(staged.size(), 1u) << "one store for the whole session";
    ASSERT_EQ(staged[0].size(), 2u);
    EXPECT_EQ(staged[0][0].GetEventType(), L"first");
    EXPECT_EQ(staged[0][1].GetEventType(), L"third");
    EXPECT_FALSE(object->StageSessionEvents(Telemetry::SessionPacket{})) << "nothing to store";
    // The count is still one, so the empty session never reached the store, not even with an empty
    // batch.
    EXPECT_EQ(staged.size(), 1u);

    EXPECT_TRUE(setup->PerformDBIntegrityCheck()) << "fresh databases are in order";
}

TEST_F(CoreSetupTest, CriticalErrorBecomesOneStagedEvent) {
    Create();
    ASSERT_TRUE(setup->ReportCriticalError(L"disk full", L"storage", 1700000123));
    ASSERT_EQ(staged.size(), 1u);
    ASSERT_EQ(staged[0].size(), 1u);
    const EventRecord& event = staged[0][0];
    EXPECT_EQ(event.GetApplicationId(), ToLower(Constants::CoreAppId));
    EXPECT_EQ(event.GetEventType(), L"exception");
    EXPECT_EQ(event.GetTimestamp(), L"1700000123");
    // The second argument of the report ends up as "methodname", while "component" is the fixed
    // text "QELError". Just these keys are checked, so further event data would not fail the test.
    const std::map<std::wstring, std::wstring> data = {
        {L"severity", L"critical"}, {L"message", L"disk full"}, {L"methodname", L"storage"}, {L"component", L"QELError"}};
    for (const auto& [key, expected] : data) {
        const auto found = event.m_eventData.find(key);
        ASSERT_NE(found, event.m_eventData.end()) << stringutils::ToUtf8(key);
        EXPECT_EQ(found->second, expected);
    }
    std::wstring created;
    // The creation time is separate from the timestamp the caller passed in. Its value is not
    // predictable here, so only its form is checked.
    EXPECT_TRUE(event.GetValue(L"qel_evtcr_time", created));
    EXPECT_TRUE(IsNumeric(created));
    stageResult = false;
    EXPECT_FALSE(setup->ReportCriticalError(L"m", L"mod", 1)) << "the store's result counts";
}

TEST_F(CoreSetupTest, InstrumentationUploadFillsTheIdsAndRunsOneTelemetryObject) {
    Create();
    LogCapture log;
    EXPECT_FALSE(setup->UploadInstruData());
    EXPECT_TRUE(log.Contains("telemetry init failed"));

    CountingTelemetry oneShot;
    // The telemetry object lives on the stack. This extra reference keeps its count above zero
    // when the smart pointers let go, so they never try to delete it.
    oneShot.AddRef();
    world.services.createUploadTelemetry = [&oneShot] { return TSafePtr<ITvTelemetrySdk>(&oneShot); };
    setup.Reset();
    Create();
    world.properties.values = {{L"hw_id", L"HW-P"}, {L"sw_id", L"SW-P"}};
    // Only an empty id is filled from the properties: the cleared hardware id becomes "HW-P",
    // while the software id already set is not overwritten by "SW-P".
    world.config.m_hardwareId.clear();
    world.config.m_softwareId = L"SW-KEPT";
    EXPECT_TRUE(setup->UploadInstruData());
    EXPECT_EQ(world.config.m_hardwareId, L"HW-P");
    EXPECT_EQ(world.config.m_softwareId, L"SW-KEPT");
    EXPECT_EQ(oneShot.starts, 1);
    EXPECT_EQ(oneShot.uploads, 1);
    EXPECT_EQ(oneShot.stops, 1);
    EXPECT_TRUE(log.Contains("converting telemetry events to instru here"));
}

}  // namespace
}  // namespace coretest
