/*
 * Carries out maintenance work through the callbacks and interfaces in the services bundle and the
 * active configuration held by ModuleConfigHolder. Init publishes the configuration and then sets
 * the flag that several operations test before they do anything. Database restore and integrity
 * check run inside a local telemetry session, whose events are converted to records and staged for
 * upload at the end; a critical error is staged the same way as a single record. The factory pair
 * at the end creates and initialises the object, and later deinitialises and releases it.
 */
#include "coresdk/coreSetup.h"

#include "SharedWithQELSparrow/FileUtils.h"
#include "SharedWithQELSparrow/TvDeviceIdFileStore.h"
#include "base/ITvPropertyStore.h"
#include "base/ITvTelemetrySdk.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "discovery/EnvironmentStore.h"
#include "etwlogging/TvQELLogger.h"
#include "scheduler/TvCoreTaskContext.h"
#include "scheduler/TvDAUploadTask.h"
#include "security/DeviceEnrollmentStore.h"
#include "security/TvSecurityContext.h"
#include "storage/DBSetup.h"
#include "storage/DbRepair.h"
#include "storage/FileSystem.h"
#include "telemetrysession/SessionWrap.h"

#include <ctime>
#include <mutex>

namespace Torvan::TVQEL {

namespace {
// These names go to the logger as the calling method; the last two also become the method in a
// telemetry session's origin.
constexpr wchar_t kDestroy[] = L"Torvan::TVQEL::coreSetup::~coreSetup";
constexpr wchar_t kUpdateAppState[] = L"Torvan::TVQEL::coreSetup::UpdateAppState";
constexpr wchar_t kUploadInstruData[] = L"Torvan::TVQEL::coreSetup::UploadInstruData";
constexpr wchar_t kSyncClientId[] = L"Torvan::TVQEL::coreSetup::SyncClientIdFromSparrowSDK";
constexpr wchar_t kRestoreDB[] = L"Torvan::TVQEL::coreSetup::RestoreDB";
constexpr wchar_t kIntegrityCheck[] = L"Torvan::TVQEL::coreSetup::PerformDBIntegrityCheck";
}  // namespace

// The bundle is copied, but the raw pointers in it still refer to objects owned elsewhere, which
// must outlive this one.
coreSetup::coreSetup(const CoreSdkServices& services) : m_services(services) {}

coreSetup::~coreSetup() { QELLOG_INFO(kDestroy, L"destroying coreSetup"); }

// The holder receives the address, not a copy, so the configuration must stay alive while it is
// the active one. The flag is set last, so a method that sees it finds the holder already served.
bool coreSetup::Init(ModuleConfig& config) {
    ModuleConfigHolder::Instance().Set(&config, false);
    m_initialised = true;
    return true;
}

bool coreSetup::UpdateAppState(std::wstring appId, bool state, bool syncContext) {
    if (!m_initialised || appId.empty())
        return false;
    QELLOG_INFO(kUpdateAppState, L"Performing uninstall of app");
    ITvCoreContextEnrollment* model = m_services.contextEnrollment;
    if (!model)
        return false;
    // The state is stored as text, "1" for true and "0" for false. Without syncContext the result
    // of this write is the answer; with it, the answer is that of the forced sync.
    const bool recorded = model->UpdateAppStatus(appId, state ? L"1" : L"0");
    if (!syncContext)
        return recorded;
    CTvErrorInfo error;
    return model->ForceSync(error, L"appstatus");
}

bool coreSetup::UploadInstruData() {
    if (!m_initialised)
        return false;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // One lock covers both the empty test and the fill, so two threads cannot fill the same id
        // at once. The block ends before the telemetry work, which therefore runs without the
        // lock.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        // The configuration's own store takes precedence; the one from the services is the
        // fallback. With neither, the ids stay as they are and the upload still goes ahead.
        ITvPropertyStore* properties = config.m_pPropertyStore ? config.m_pPropertyStore : m_services.propertyStore;
        if (properties && config.m_hardwareId.empty()) {
            properties->Get(L"hw_id", config.m_hardwareId);
            QELLOG_INFO(kUploadInstruData, L"hardwareid : %s", config.m_hardwareId.c_str());
        }
        if (properties && config.m_softwareId.empty()) {
            properties->Get(L"sw_id", config.m_softwareId);
            QELLOG_INFO(kUploadInstruData, L"softwareid : %s", config.m_softwareId.c_str());
        }
    }
    TSafePtr<ITvTelemetrySdk> telemetry;
    if (m_services.createUploadTelemetry)
        telemetry = m_services.createUploadTelemetry();
    // A missing factory leaves the pointer empty and ends here like a failed Start; Stop is not
    // called on this path.
    if (!telemetry || !telemetry->Start()) {
        QELLOG_ERROR(kUploadInstruData, L"telemetry init failed");
        return false;
    }
    QELLOG_INFO(kUploadInstruData, L"converting telemetry events to instru here");
    // The outcome is kept so that Stop runs after a failed upload as well as a successful one.
    const bool uploaded = telemetry->Upload();
    telemetry->Stop();
    return uploaded;
}

bool coreSetup::UploadUninstallData() {
    if (!m_initialised)
        return false;
    CTvDAUninstallUploadTask task(TvCoreTaskContext{m_services.policyAccess, m_services.enrollmentAccess,
                                                    m_services.analyticsFactory, m_services.clock});
    // The task runs on the calling thread, and an Execute result of 0 counts as success.
    return task.Execute() == 0;
}

bool coreSetup::SetEnvironment(std::wstring environment) { return EnvironmentStore::Set(std::move(environment)); }

bool coreSetup::ForceContextSync(std::wstring trigger) {
    CTvErrorInfo error;
    return m_services.contextEnrollment && m_services.contextEnrollment->ForceSync(error, trigger);
}

// With suffix "_synced.txt", "C:\a.txt\client.TXT" becomes "C:\a.txt\client_synced.txt", and
// "C:\a.txt\client" becomes "C:\a.txt\client_synced.txt" by appending. The length test on the file
// name also keeps the subtraction in substr from wrapping below zero for short paths.
std::wstring coreSetup::RenamedClientInfoPath(const std::wstring& path, const std::wstring& suffix) {
    const std::size_t nameStart = path.find_last_of(L"\\/") == std::wstring::npos ? 0 : path.find_last_of(L"\\/") + 1;
    const std::wstring extension = L".txt";
    if (path.size() - nameStart >= extension.size() &&
        stringutils::EqualsNoCase(path.substr(path.size() - extension.size()), extension))
        return path.substr(0, path.size() - extension.size()) + suffix;
    return path + suffix;
}

bool coreSetup::SyncClientIdFromSparrowSDK() {
    const std::wstring path = ModuleConfigHolder::Instance().Get().m_deviceIdFilePath;
    DeviceInfo stored;
    // A stored record wins over the file. A leftover file is renamed with "_invalid.txt", and the
    // call succeeds whether or not that rename works.
    if (stored.Load()) {
        QELLOG_INFO(kSyncClientId, L"ClientId is present in DB,no handshake required");
        if (!path.empty() && FileSystem::FileExists(path))
            fileutils::Rename(path, RenamedClientInfoPath(path, L"_invalid.txt"));
        return true;
    }
    ClientInfo file;
    if (!CTvDeviceIdFileStore::GetClientInfo(file)) {
        QELLOG_INFO(kSyncClientId, L"Could not obtain client id from file,possibly file not present");
        return false;
    }
    DeviceInfo record;
    record.deviceid = file.DeviceId;
    record.tempid = file.Nonce;
    record.ttl = L"0";
    record.lastEnrollmentTime = L"0";
    record.SetEnrollStatus(kEnrollEnrolled);
    // The file is the only copy of the id until the row is written: it keeps its name when the
    // save fails, so that the next start tries again.
    if (!record.Save())
        return false;
    // Runs only after the save. If this rename fails, a later call that loads the saved row finds
    // the file under its old name and marks it "_invalid.txt" instead.
    fileutils::Rename(path, RenamedClientInfoPath(path, L"_synced.txt"));
    return true;
}

bool coreSetup::BackupDB(std::wstring folder) { return DBSetup::Backup(folder); }

bool coreSetup::RestoreDB(std::wstring folder) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"core", L"coresetup", kRestoreDB);
    const bool restored = DBSetup::Restore(&session, folder);
    // Staged after a failed restore too, so its events are kept; the staging result does not
    // change what the caller gets.
    StageSessionEvents(session.Packet());
    return restored;
}

bool coreSetup::PerformDBIntegrityCheck() {
    if (!m_initialised)
        return false;
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"core", L"dbintegrity", kIntegrityCheck);
    const bool valid = DbRepair::Validate(&session, ModuleConfigHolder::Instance().Get().m_dataFolder);
    StageSessionEvents(session.Packet());
    return valid;
}

// Events that fail conversion are dropped and the rest go out in one call: three events with one
// refused give two records. Returns false without staging when no record is left or a callback is
// unset.
bool coreSetup::StageSessionEvents(Telemetry::SessionPacket packet) {
    if (!m_services.convertToReport || !m_services.stageEvents)
        return false;
    std::vector<EventRecord> records;
    for (const Telemetry::RawEvent& event : packet.events) {
        EventRecord record;
        if (m_services.convertToReport(packet, event, record))
            records.push_back(std::move(record));
    }
    return !records.empty() && m_services.stageEvents(records);
}

bool coreSetup::ReportCriticalError(std::wstring message, std::wstring module, std::int64_t time) {
    if (!m_initialised)
        return false;
    // Lives until the function returns, so it spans the GetMachineName call below.
    WinsockScope winsock;
    AppEventRecord event;
    event.applicationid = Constants::CoreAppId;
    event.eventtype = L"exception";
    event.timestamp = std::to_wstring(static_cast<long long>(time));
    // The caller's time goes into timestamp, while this field takes the moment of reporting,
    // converted from the current clock to local time.
    event.qel_evtcr_time =
        std::to_wstring(static_cast<long long>(stringutils::LocalTimeAsEpoch(std::time(nullptr))));
    event.machinename = GetMachineName();
    event.component = L"QELError";
    event.methodname = module;
    event.message = message;
    event.severity = L"critical";
    EventRecord record;
    event.ToEventRecord(record);
    return m_services.stageEvents && m_services.stageEvents({record});
}

// The output is emptied first, so a failure never leaves an earlier object in it. Until the
// assignment to sdk nothing else owns the new object, hence the delete by hand.
bool CreateCoreSetup(ModuleConfig& config, TSafePtr<ITvCoreSetUp>& sdk, const CoreSdkServices& services) {
    sdk.Reset();
    auto* object = new coreSetup(services);
    if (!object->Init(config)) {
        delete object;
        return false;
    }
    sdk = object;
    return true;
}

bool DestroyCoreSetup(TSafePtr<ITvCoreSetUp>& sdk) {
    if (!sdk)
        return false;
    // The cast is valid only for a pointer that came from CreateCoreSetup. Deinit must precede
    // Reset, which gives up the pointer needed to reach the object.
    static_cast<coreSetup*>(sdk.Get())->Deinit();
    sdk.Reset();
    return true;
}

}  // namespace Torvan::TVQEL
