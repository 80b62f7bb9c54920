// The service under Wine's service manager: installed with the host's own "install" verb, running,
// enrolling, discovering and fetching policy from the cloud simulator, stopped, reinstalled and
// uninstalled shallowly (kept, disabled, databases set aside) and fully (removed), with the service
// log checked at each step; every log it wrote scanned for the device's secrets at the end, and
// the folders of a tree an earlier version left open protected once the service ran.
#include "HostSupport.h"

#include "CloudSim.h"
#include "SecretScan.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "clientapi/TvQELClientAPI.h"
#include "storage/TvQELSettings.h"
#include "support/FolderAccess.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kService = L"tvqelsvc";
constexpr const wchar_t* kCoreApp = Torvan::TVQEL::Constants::CoreAppId;

// The service's state in the manager: 0 when it is not installed.
DWORD ServiceState(DWORD* startType = nullptr, DWORD* specificExit = nullptr) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    DWORD state = 0;
    if (service) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                 &needed)) {
            state = status.dwCurrentState;
            if (specificExit) *specificExit = status.dwServiceSpecificExitCode;
        }
        if (startType) {
            BYTE buffer[8192];
            auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
            if (QueryServiceConfigW(service, config, sizeof(buffer), &needed)) *startType = config->dwStartType;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

bool WaitForState(DWORD wanted, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (ServiceState() == wanted) return true;
        Sleep(100);
    }
    return false;
}

bool SendStop() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, kService, SERVICE_STOP) : nullptr;
    SERVICE_STATUS status{};
    const bool sent = service && ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return sent;
}

bool Requested(cloudsim::Simulator& sim, const std::string& route) {
    for (const auto& request : sim.Requests("named"))
        if (request.route == route) return true;
    return false;
}

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        installDir.SetString(BinFolder().wstring());
        logFlag.SetDword(15);
        logPath = Torvan::TVQEL::CTvQELSettings::GetLogFilePath();
        DeleteFileW(logPath.c_str());
        // The install logs too: earlier test programs write them, with identities of their own
        // simulators, and this test judges what its own run wrote.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(DataTree() / L"QEL" / L"InstallLogs", ignored))
            if (entry.path().extension() == L".log") fs::remove(entry.path(), ignored);
        GetSystemTimeAsFileTime(&started);
    }
    void TearDown() override {
        // Nothing of the run stays behind for the next test.
        if (ServiceState() != 0) RunProgram(HostPath(), std::wstring(L"uninstall 0 ") + kCoreApp);
    }
    std::string Log() const { return ReadText(logPath); }
    // ProgramData\Torvan: the service log and device file in QEL, the install logs in
    // QEL\InstallLogs, the file logger's logs in TVLOGS.
    fs::path DataTree() const { return fs::path(logPath).parent_path().parent_path(); }
    // Every log the product wrote under the data tree (the service log, which the callback
    // processes write too, the install and uninstall logs and the file logger's logs), looked
    // through for every secret the simulator handed out or received.
    // Any other log written during the test where a process of the product could write one (a
    // callback process's logger writes wherever it points: the working folder of a service, the
    // programs' folder, ProgramData) is looked through as well.
    void ExpectNoSecretInTheLogs(cloudsim::Simulator& sim) {
        cloudsim::SecretScan scan(sim);
        ASSERT_GT(scan.CountOf("client id"), 0u) << "the simulator handed out an identity";
        ASSERT_GT(scan.CountOf("nonce"), 0u);
        ASSERT_GT(scan.CountOf("token"), 0u) << "requests carried tokens";
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(DataTree(), ignored))
            if (entry.is_regular_file(ignored) && entry.path().extension() == L".log") scan.File(entry.path());
        auto writtenLog = [&](const fs::path& path) {
            WIN32_FILE_ATTRIBUTE_DATA attributes{};
            return path.extension() == L".log" && path.native().find(DataTree().native()) != 0 &&
                   GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) &&
                   !(attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   CompareFileTime(&attributes.ftLastWriteTime, &started) >= 0;
        };
        for (const fs::path& folder : {fs::path(L"C:\\"), fs::path(L"C:\\windows"), fs::path(L"C:\\windows\\system32"),
                                       BinFolder(), BinFolder().parent_path() / L"callback-host"})
            for (const auto& entry : fs::directory_iterator(folder, ignored))
                if (writtenLog(entry.path())) scan.File(entry.path());
        for (const auto& entry : fs::recursive_directory_iterator(DataTree().parent_path(), ignored))
            if (writtenLog(entry.path())) scan.File(entry.path());
        std::string scanned;
        for (const std::string& name : scan.Scanned()) scanned += name + "\n";
        EXPECT_NE(scanned.find("QELService.log"), std::string::npos) << scanned;
        EXPECT_TRUE(scan.Findings().empty()) << scan.Report() << "scanned:\n" << scanned;
    }
    // No identity, policy or task times from an earlier run, and the cloud at its names.
    static void StartFresh(cloudsim::Simulator& sim) {
        RunProgram(HostPath(), std::wstring(L"uninstall 0 ") + kCoreApp);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(Torvan::TVQEL::CTvQELSettings::GetDataDir(), ignored))
            if (entry.path().extension() == L".db") fs::remove(entry.path(), ignored);
        std::string error;
        ASSERT_TRUE(sim.StartByName(&error)) << error;
    }

    ProductValue installDir{L"InstallDir"};
    ProductValue logFlag{L"logflag"};
    std::wstring logPath;
    FILETIME started{};
};

}  // namespace

TEST_F(ServiceEndToEnd, InstallRunStopUninstall) {
    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60)) << "state " << ServiceState();
    DWORD startType = 0;
    ServiceState(&startType);
    EXPECT_EQ(startType, static_cast<DWORD>(SERVICE_AUTO_START));
    const std::string running = Log();
    EXPECT_NE(running.find("Starting service Product version: 3.3.122.0"), std::string::npos) << running;
    EXPECT_NE(running.find("Either power is on or battery check"), std::string::npos);
    EXPECT_EQ(running.find("Start failed"), std::string::npos);

    ASSERT_TRUE(SendStop());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 60));
    DWORD specific = 1;
    ServiceState(nullptr, &specific);
    EXPECT_EQ(specific, 0u);
    const std::string stopped = Log();
    EXPECT_NE(stopped.find("Stopping TVQEL Service"), std::string::npos);
    EXPECT_NE(stopped.find("Stopped proxy Service"), std::string::npos);
    EXPECT_NE(stopped.find("Stopped TVQEL Service"), std::string::npos);

    RunProgram(HostPath(), std::wstring(L"uninstall 0 ") + kCoreApp);
    EXPECT_EQ(ServiceState(), 0u) << "a full uninstall removes the service";
}

// A fresh install against the cloud: the device-data worker's items start the silent enrollment,
// which discovers the enrollment service, enrolls, and brings the core policy and the context
// upload with it; the core tasks are scheduled meanwhile, and the service's own events reach the
// analytics upload service under that policy.
TEST_F(ServiceEndToEnd, FreshServiceEnrollsDiscoversAndFetchesPolicy) {
    cloudsim::Simulator sim;
    ASSERT_NO_FATAL_FAILURE(StartFresh(sim));
    ASSERT_NE(sim.Command(R"({"cmd":"cloud_discovery"})").find("\"ok\": true"), std::string::npos);
    // The core policy turns the service's own analytics on, uploaded every few seconds.
    ASSERT_NE(sim.Command(R"({"cmd":"cloud_policies","upload_interval":5})").find("\"ok\": true"), std::string::npos);

    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60)) << "state " << ServiceState();
    const char* const wanted[] = {"/applicationurls", "/SyncClientId", "/Policy/GetConfig", "/SyncContext",
                                  "/PostAnalyticsData"};
    for (int i = 0; i < 1800; ++i) {
        if (std::all_of(std::begin(wanted), std::end(wanted), [&](const char* p) { return Requested(sim, p); }))
            break;
        Sleep(100);
    }
    for (const char* path : wanted) EXPECT_TRUE(Requested(sim, path)) << path;

    const std::string log = Log();
    EXPECT_NE(log.find("FTWorker::Run:sending clalback to registered app"), std::string::npos);
    EXPECT_NE(log.find("PerformSilentEnrollment:doing self enroll now"), std::string::npos);
    EXPECT_NE(log.find("Service Name: QEL_Basic_Enroll Primary URL: https://enroll.qelcloud.com/"), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex("time to wait:\\d+ seconds for task:\\w+"))) << "tasks scheduled";

    ASSERT_TRUE(SendStop());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 60));
    EXPECT_NE(Log().find("Stopped TVQEL Service"), std::string::npos);

    // A reinstall of the enrolled service whose databases are gone: the install restores the
    // identity from the store, writing its install log meanwhile.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(Torvan::TVQEL::CTvQELSettings::GetDataDir(), ignored))
        if (entry.path().extension() == L".db") fs::remove(entry.path(), ignored);
    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60)) << "state " << ServiceState();
    ASSERT_TRUE(SendStop());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 60));
    ExpectNoSecretInTheLogs(sim);
}

// {B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}, the client API's TvQELClient class.
constexpr CLSID kClientClass = {0xB62A9F7D, 0x4F97, 0x4740, {0x9E, 0xEE, 0x35, 0x54, 0xF2, 0xAD, 0x2E, 0x4B}};

// The requests whose route starts with `prefix` and whose body holds `text`.
std::size_t RequestsWith(cloudsim::Simulator& sim, const std::string& prefix, const std::string& text) {
    std::size_t count = 0;
    for (const auto& request : sim.Requests("named"))
        if (request.route.rfind(prefix, 0) == 0 && request.body.find(text) != std::string::npos) ++count;
    return count;
}

// A client registers for commands: the enrolled service opens the push session at the cloud's
// names, pulls the pending command, takes a pushed one, hands both to the registered library
// through callback processes and acknowledges them; the client's application information is read
// too. At the end no secret stands whole in any log.
TEST_F(ServiceEndToEnd, PushedAndPulledCommandsLeaveNoSecretInTheLogs) {
    cloudsim::Simulator sim;
    ASSERT_NO_FATAL_FAILURE(StartFresh(sim));
    ASSERT_NE(sim.Command(R"({"cmd":"cloud_discovery","messaging":true})").find("\"ok\": true"), std::string::npos);
    ASSERT_NE(sim.Command(R"({"cmd":"cloud_policies","upload_interval":5})").find("\"ok\": true"), std::string::npos);
    ASSERT_TRUE(sim.State("pending", R"([{"more_commands": false, "next_call_on": "now+600", "pending_commands": [{"command_unique_id": "pull-1", "command_type": "scan", "action": "full"}]}, {"more_commands": false, "next_call_on": "now+600", "pending_commands": []}])"));

    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60)) << "state " << ServiceState();
    for (int i = 0; i < 600 && !Requested(sim, "/SyncClientId"); ++i) Sleep(100);
    ASSERT_TRUE(Requested(sim, "/SyncClientId"));

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        ITvQELClient* client = nullptr;
        ASSERT_EQ(CoCreateInstance(kClientClass, nullptr, CLSCTX_INPROC_SERVER, IID_ITvQELClient,
                                   reinterpret_cast<void**>(&client)),
                  S_OK);
        const std::wstring library = (BinFolder().parent_path() / L"callback-fixtures" / L"trusted.dll").wstring();
        std::wstring escaped;
        for (const wchar_t c : library) escaped += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
        BSTR registration = SysAllocString((L"{\"appid\": \"app-1\", \"eventid\": \"scan\", \"libpath\": \"" + escaped +
                                            L"\", \"methodname\": \"OnCommand\"}").c_str());
        EXPECT_EQ(client->RegisterMessaging(registration), S_OK);
        SysFreeString(registration);
        BSTR request = SysAllocString((std::wstring(L"{\"application_id\": \"") + kCoreApp + L"\", \"op\": \"get\"}").c_str());
        BSTR info = nullptr;
        const HRESULT read = client->GetAppInfo(request, &info);
        EXPECT_EQ(read, S_OK) << std::hex << read;
        SysFreeString(info);
        SysFreeString(request);
        client->Release();
    }
    CoUninitialize();

    const std::string subscribed = sim.Command(R"({"cmd":"ls_wait","subscriptions":1,"timeout_ms":90000})");
    ASSERT_NE(subscribed.find("\"ok\": true"), std::string::npos) << subscribed;
    std::string clientId;
    for (const auto& secret : sim.Secrets())
        if (secret.kind == "client id" && secret.value.size() == 45 && secret.value.substr(43) == "SM") clientId = secret.value;
    ASSERT_FALSE(clientId.empty());
    const std::string push = "1,1|0|" + clientId + "|push-1|scan|0|{\"action\":\"full\"}";
    ASSERT_NE(sim.Command("{\"cmd\":\"ls_push\",\"lines\":[" + cloudsim::JsonQuote(push) + "]}").find("\"ok\": true"),
              std::string::npos);
    for (int i = 0; i < 900; ++i) {
        if (RequestsWith(sim, "/ct/commands/update", "push-1") && RequestsWith(sim, "/ct/commands/update", "pull-1")) break;
        Sleep(100);
    }
    EXPECT_TRUE(Requested(sim, "/ct/Commands/Pending/Next/" + stringutils::ToUtf8(kCoreApp) + "/ClientId(" + clientId + ")/"))
        << "pulled";
    EXPECT_GT(RequestsWith(sim, "/ct/commands/update", "pull-1"), 0u) << "the pulled command acknowledged";
    EXPECT_GT(RequestsWith(sim, "/ct/commands/update", "push-1"), 0u) << "the pushed command acknowledged";

    ASSERT_TRUE(SendStop());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 60));
    const std::string log = Log();
    std::size_t callbacks = 0;
    for (auto at = log.find("TvQELServiceHost.exe\" callback "); at != std::string::npos;
         at = log.find("TvQELServiceHost.exe\" callback ", at + 1))
        ++callbacks;
    EXPECT_GE(callbacks, 2u) << "a callback process for each command";
    ExpectNoSecretInTheLogs(sim);
}

// The stop does not wait for a server that answers one byte a second: the discovery answer below
// would take most of an hour.
TEST_F(ServiceEndToEnd, AStopIsPromptWhileTheCloudAnswersSlowly) {
    cloudsim::Simulator sim;
    ASSERT_NO_FATAL_FAILURE(StartFresh(sim));
    ASSERT_TRUE(sim.Route("/applicationurls", cloudsim::OneByteASecond(std::string(3000, ' ') + "{}")));

    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60)) << "state " << ServiceState();
    ASSERT_TRUE(sim.WaitForRequests(1, 60000, "/applicationurls"));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendStop());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 60));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count() / 1000.0;
    std::printf("stop while discovery answers one byte a second: STOPPED after %.1f s\n", seconds);
    EXPECT_NE(Log().find("Stopped TVQEL Service"), std::string::npos);
}

// An earlier version made the data trees (ProgramData\Torvan and Common Files\Torvan) with the
// access their parents hand down, under which users may create files: once the service is
// installed and has run, every folder it wrote into, and each folder above it in the tree, is
// protected.
TEST_F(ServiceEndToEnd, EveryFolderItWritesEndsProtectedInATreeLeftOpen) {
    cloudsim::Simulator sim;
    ASSERT_NO_FATAL_FAILURE(StartFresh(sim));
    const fs::path appData = DataTree();
    const fs::path data(Torvan::TVQEL::CTvQELSettings::GetDataDir());
    const fs::path trees[] = {appData, data.parent_path()};
    std::error_code ignored;
    for (const fs::path& tree : trees) fs::remove_all(tree, ignored);
    for (const fs::path& folder : {appData / L"QEL" / L"InstallLogs", appData / L"TVLOGS", data}) {
        fs::create_directories(folder);
        ASSERT_TRUE(qeltest::GrantsEveryone(folder)) << folder.string() << " is made plainly";
    }
    FILETIME started{};
    GetSystemTimeAsFileTime(&started);
    Sleep(20);

    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60)) << "state " << ServiceState();
    for (int i = 0; i < 300 && !Requested(sim, "/applicationurls"); ++i) Sleep(100);
    ASSERT_TRUE(SendStop());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 60));

    // The folders holding a file written since the install, and the folders above them.
    std::set<fs::path> written;
    for (const fs::path& tree : trees)
        for (const auto& entry : fs::recursive_directory_iterator(tree, ignored)) {
            WIN32_FILE_ATTRIBUTE_DATA attributes{};
            if (!entry.is_regular_file(ignored) ||
                !GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &attributes) ||
                CompareFileTime(&attributes.ftLastWriteTime, &started) < 0)
                continue;
            for (fs::path folder = entry.path().parent_path(); folder != tree.parent_path(); folder = folder.parent_path())
                written.insert(folder);
        }
    for (const fs::path& expected : {appData, appData / L"QEL", appData / L"QEL" / L"InstallLogs", data.parent_path(), data})
        EXPECT_TRUE(written.count(expected)) << expected.string() << " was written";
    for (const fs::path& folder : written) EXPECT_FALSE(qeltest::GrantsEveryone(folder)) << folder.string();
}

TEST_F(ServiceEndToEnd, ShallowUninstallKeepsTheServiceAndTheData) {
    RunProgram(HostPath(), L"install");
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60));
    const fs::path data(Torvan::TVQEL::CTvQELSettings::GetDataDir());
    ASSERT_TRUE(fs::exists(data / L"core.db"));
    RunProgram(HostPath(), L"uninstall 1 app");
    DWORD startType = 0;
    EXPECT_EQ(ServiceState(&startType), static_cast<DWORD>(SERVICE_STOPPED)) << "stopped, still registered";
    EXPECT_EQ(startType, static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_TRUE(fs::exists(data / L"coreprev.db")) << "the databases are set aside for the next install";
    EXPECT_FALSE(fs::exists(data / L"core.db"));

    // The next installation carries the data over and runs again.
    RunProgram(HostPath(), L"install");
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 60));
    EXPECT_TRUE(fs::exists(data / L"core.db"));
}
