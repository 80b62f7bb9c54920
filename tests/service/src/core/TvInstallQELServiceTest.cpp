// The installation's helpers: choosing the fusion library, removing every version of the
// assembly, skipping an assembly that is not shipped, refusing untrusted COM libraries, the log
// file that a planted link cannot redirect, and an earlier service that is never left disabled.
#include "core/FusionUtil.h"
#include "core/TvInstallQELService.h"

#include "CoreTestSupport.h"
#include "storage/TvQELSettings.h"
#include "support/PlantedFolderQueries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace Torvan::TVQEL;
namespace fs = std::filesystem;

namespace {

// The tests drive the installer and its assembly helpers with a fake assembly cache, a fake
// service manager and temporary folders, so no real assembly or service is touched. FakeFusion
// hands out one shared cache and one shared enumerator, which work on the global lists g_installed
// and g_removed; a test must set or clear these before it uses them. The installer finds its files
// through the InstallDir value, which each test that needs it points at a folder made here. The
// process id in the folder name keeps parallel runs apart, and leftovers under the same name are
// deleted first.
fs::path NewTempFolder(const wchar_t* tag) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    fs::path folder = fs::path(temp) / (std::wstring(L"qel-core-") + tag + L"-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Replaces the file's content with a single byte; the link test relies on that size of 1 to see
// whether a file was changed.
void Touch(const fs::path& file) { std::ofstream(file) << "x"; }

// An assembly cache holding two versions of the client API.
struct FakeName final : IAssemblyName {
    // Instances must come from new, because the last Release deletes the object.
    explicit FakeName(std::wstring display) : display(std::move(display)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // The count starts at 1 for whoever receives the object, so a single Release without an AddRef
    // frees it. The count is copied to a local first, since refs is gone after the delete.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs;
        if (!left) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE SetProperty(DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperty(DWORD, LPVOID, LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Finalize() override { return S_OK; }
    // The size goes in as the room in the caller's buffer, counted in characters and including the
    // closing null. It is not written back.
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPOLESTR text, LPDWORD size, DWORD) override {
        wcscpy_s(text, *size, display.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved(REFIID, IUnknown*, IUnknown*, LPCOLESTR, LONGLONG, LPVOID, DWORD,
                                       LPVOID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetName(LPDWORD, LPOLESTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVersion(LPDWORD, LPDWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsEqual(IAssemblyName*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IAssemblyName**) override { return E_NOTIMPL; }
    std::wstring display;
    ULONG refs = 1;
};

// Stands for the content of the cache: the enumerator lists it and InstallAssembly appends to it.
// The removal test fills it with display names, while an installation adds file paths.
std::vector<std::wstring> g_installed;
// Names passed to UninstallAssembly, in the order of the calls.
std::vector<std::wstring> g_removed;

// Walks g_installed by index. The object is a global, so AddRef and Release return fixed numbers
// and never free it.
struct FakeEnum : IAssemblyEnum {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetNextAssembly(LPVOID, IAssemblyName** name, DWORD) override {
        // S_FALSE marks the end of the list; name is then left unset.
        if (next >= g_installed.size()) return S_FALSE;
        *name = new FakeName(g_installed[next++]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Clone(IAssemblyEnum**) override { return E_NOTIMPL; }
    size_t next = 0;
};

struct FakeCache : IAssemblyCache {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Only records the name and leaves g_installed as it is, so an enumeration still under way
    // does not skip an entry and the test can compare both lists afterwards.
    HRESULT STDMETHODCALLTYPE UninstallAssembly(DWORD, LPCWSTR name, LPCFUSION_INSTALL_REFERENCE, ULONG*) override {
        g_removed.push_back(name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryAssemblyInfo(DWORD, LPCWSTR, ASSEMBLY_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateAssemblyCacheItem(DWORD, PVOID, IAssemblyCacheItem**, LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateAssemblyScavenger(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InstallAssembly(DWORD, LPCWSTR path, LPCFUSION_INSTALL_REFERENCE) override {
        g_installed.push_back(path);
        return S_OK;
    }
};

FakeCache g_cache;
FakeEnum g_enum;

// Builds the table of functions that would otherwise come from the fusion library. The lambdas
// capture nothing and reach the fakes through the globals.
FusionUtil::FusionApi FakeFusion() {
    FusionUtil::FusionApi api;
    api.createAssemblyCache = [](IAssemblyCache** cache, DWORD) -> HRESULT {
        *cache = &g_cache;
        return S_OK;
    };
    api.createAssemblyNameObject = [](IAssemblyName** name, LPCWSTR text, DWORD, LPVOID) -> HRESULT {
        *name = new FakeName(text);
        return S_OK;
    };
    api.createAssemblyEnum = [](IAssemblyEnum** e, IUnknown*, IAssemblyName*, DWORD, LPVOID) -> HRESULT {
        // The enumerator is shared, so it is rewound here; without this a second enumeration would
        // begin at the end of the first and find nothing.
        g_enum.next = 0;
        *e = &g_enum;
        return S_OK;
    };
    return api;
}

// Fills the installer's service parameter with fixed answers; nothing is recorded, as these tests
// look only at files, lists and start types.
class NullService : public ITvQELService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool NotifyPowerEvents(std::uint32_t, void*) override { return true; }
    bool Initialize() override { return true; }
    bool Reserved() override { return false; }
    void NotifyDeviceIdChanged() override {}
    bool RunUninstallUpload() override { return true; }
    bool UploadInstrumentation() override { return true; }
    bool UpdateAppState(const wchar_t*) override { return true; }
    bool ReportError(const wchar_t*, const wchar_t*, std::int64_t) override { return true; }
    std::int32_t CallbackPP(const wchar_t*, std::uint32_t) override { return 0; }
    bool ApplyEnvironment() override { return true; }
    std::int32_t Run() override { return 0; }
    std::uint32_t GetStartFailureCode() override { return 0; }
    bool BackupDatabases(const wchar_t*) override { return true; }
    bool RestoreDatabases(const wchar_t*) override { return true; }
};

// The service manager of an earlier service, as the installation sees it.
struct EarlierService {
    // Static, so that the lambdas of Api and the test see the same state. It carries over from one
    // case to the next and has to be set again before each.
    static inline DWORD startType = SERVICE_DEMAND_START;
    static inline bool setUp = true;
    static CTvSecureService::ServiceManagerApi Api() {
        CTvSecureService::ServiceManagerApi api;
        api.isInstalled = [](const std::wstring&) { return true; };
        api.queryStartType = [](const std::wstring&, DWORD& type) {
            type = startType;
            return true;
        };
        // Records the new type, so a change to disabled that is not taken back would still show
        // when Install returns.
        api.modifyStartType = [](const std::wstring&, DWORD type) {
            startType = type;
            return true;
        };
        api.stopService = [](const std::wstring&) { return true; };
        api.installService = [](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&) {
            // Only a successful set-up changes the start type. After a failed one, the value left
            // is whatever the installation itself wrote last.
            if (setUp) startType = SERVICE_AUTO_START;
            return setUp;
        };
        return api;
    }
};

}  // namespace

TEST(InstallService, AnEarlierServiceIsNeverLeftDisabled) {
    coretest::ProductValue installDir(L"InstallDir");
    const fs::path folder = NewTempFolder(L"earlier");
    installDir.SetString(folder.wstring());
    // In the first case the set-up would succeed and give automatic start, so the expected demand
    // start shows that the refused data folder stops the installation before that step. In the
    // second the set-up is reached but fails, and the type must be back at demand start. Only the
    // third ends with automatic start.
    const struct {
        const char* name;
        bool dataFolderPlanted;
        bool serviceSetUp;
        DWORD startTypeAfter;
    } cases[] = {
        {"the data folder is refused", true, true, SERVICE_DEMAND_START},
        {"the service cannot be set up", false, false, SERVICE_DEMAND_START},
        {"the service is set up again", false, true, SERVICE_AUTO_START},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EarlierService::startType = SERVICE_DEMAND_START;
        EarlierService::setUp = c.serviceSetUp;
        // Declared inside the loop, so the planted folder lasts for one case and does not affect
        // the next.
        std::unique_ptr<qeltest::PlantedFolderQueries> planted;
        if (c.dataFolderPlanted)
            planted = std::make_unique<qeltest::PlantedFolderQueries>(
                fs::path(CTvQELSettings::GetDataDir()).parent_path().wstring(), qeltest::PlantedFolderQueries::Kind::Junction);
        NullService service;
        const auto fusion = FakeFusion();
        const auto manager = EarlierService::Api();
        // Install returns false in all three cases, because the temporary folder holds no COM
        // library. The result therefore cannot tell the cases apart; the start type on the next
        // line does.
        EXPECT_FALSE(CTvInstallQELService(service, &fusion, &manager).Install()) << "no COM library is shipped";
        EXPECT_EQ(EarlierService::startType, c.startTypeAfter);
    }
    fs::remove_all(folder);
}

TEST(InstallService, APlantedLogFolderIsNeitherProtectedNorWritten) {
    // Asked first with nothing planted: this gives the real path that the cases are built from and
    // shows that the folder is normally accepted.
    const std::wstring installLogs = CTvInstallQELService::LogFolder();
    ASSERT_FALSE(installLogs.empty()) << "the folder of the installation logs is made";
    const fs::path product = fs::path(installLogs).parent_path();
    using Kind = qeltest::PlantedFolderQueries::Kind;
    // Both the log folder and its parent count: a parent owned by someone else is enough to get an
    // empty path, even though the log folder itself is not reported as planted.
    const struct {
        const char* name;
        fs::path folder;
        Kind kind;
    } cases[] = {
        {"InstallLogs is a junction", installLogs, Kind::Junction},
        {"InstallLogs was made by a user", installLogs, Kind::ForeignOwner},
        {"QEL was made by a user", product, Kind::ForeignOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::PlantedFolderQueries planted(c.folder.wstring(), c.kind);
        EXPECT_TRUE(CTvInstallQELService::LogFolder().empty());
    }
    // With the planted answers gone the same path comes back, so the refusals above came from them
    // and left nothing behind.
    EXPECT_EQ(CTvInstallQELService::LogFolder(), installLogs);
}

TEST(FusionUtil, VersionsAndTheNewestFramework) {
    // The leading v is optional, and up to four numbers are accepted; a fifth makes the whole
    // result empty instead of being cut off.
    EXPECT_EQ(FusionUtil::ParseVersion(L"v4.0.30319"), (std::vector<unsigned>{4, 0, 30319}));
    EXPECT_EQ(FusionUtil::ParseVersion(L"v2.0.50727"), (std::vector<unsigned>{2, 0, 50727}));
    EXPECT_TRUE(FusionUtil::ParseVersion(L"1.2.3.4.5").empty()) << "more than four numbers";
    // The question is whether the second version is not older than the first, so 2.0 against 4.0
    // is true and the reverse is false. Only the numbers both have are compared, which makes 4.0
    // and 4.0.1 equal.
    EXPECT_TRUE(FusionUtil::IsNotOlder({2, 0, 50727}, {4, 0, 30319}));
    EXPECT_FALSE(FusionUtil::IsNotOlder({4, 0}, {2, 0}));
    EXPECT_TRUE(FusionUtil::IsNotOlder({4, 0}, {4, 0, 1})) << "equal over the common length";

    const fs::path framework = NewTempFolder(L"framework");
    for (const wchar_t* version : {L"v4.0.30319", L"v2.0.50727"}) {
        fs::create_directories(framework / version);
        Touch(framework / version / L"fusion.dll");
    }
    // It has the highest number but no library, so the choice must fall on v4.0.30319, the newest
    // folder that really holds the file.
    fs::create_directories(framework / L"v9.9.9");  // no fusion.dll in it
    // The folder is passed with a closing backslash, here and in the empty case below.
    const std::wstring chosen = FusionUtil::FindFusionLibrary(framework.wstring() + L"\\");
    EXPECT_EQ(fs::path(chosen), framework / L"v4.0.30319" / L"fusion.dll");
    EXPECT_TRUE(FusionUtil::FindFusionLibrary(NewTempFolder(L"empty").wstring() + L"\\").empty());
    fs::remove_all(framework);
}

TEST(FusionUtil, EveryInstalledVersionIsRemoved) {
    g_installed = {L"Torvan.QEL.ClientAPI, Version=1.0.0.0", L"Torvan.QEL.ClientAPI, Version=2.0.0.0"};
    g_removed.clear();
    const auto api = FakeFusion();
    EXPECT_TRUE(FusionUtil::UninstallAssembly(api, L"Torvan.QEL.ClientAPI"));
    // Each version is removed by its full display name, version included, and in the order listed,
    // although the caller gave only the short name.
    EXPECT_EQ(g_removed, g_installed);
    g_installed.clear();
    g_removed.clear();
    // With nothing to remove the result is false, so a caller cannot take true to mean merely that
    // no version is left.
    EXPECT_FALSE(FusionUtil::UninstallAssembly(api, L"Torvan.QEL.ClientAPI")) << "none found";
}

TEST(InstallService, AssemblyInstalledOnlyWhenShipped) {
    coretest::ProductValue installDir(L"InstallDir");
    const fs::path folder = NewTempFolder(L"install");
    // The value is set before the installer is created, and the saved one is put back when
    // installDir goes out of scope.
    installDir.SetString(folder.wstring());
    NullService service;
    const auto api = FakeFusion();
    CTvInstallQELService install(service, &api);
    g_installed.clear();
    // A missing file counts as success, so an installation without the client API is not stopped
    // by it. The empty list below shows that the cache was not asked.
    EXPECT_TRUE(install.InstallAssembly(true)) << "not shipped: skipped";
    EXPECT_TRUE(g_installed.empty());
    Touch(folder / L"Torvan.QEL.ClientAPI.dll");
    EXPECT_TRUE(install.InstallAssembly(true));
    ASSERT_EQ(g_installed.size(), 1u);
    // The cache receives the full path of the file inside InstallDir, not just its name.
    EXPECT_EQ(fs::path(g_installed[0]), folder / L"Torvan.QEL.ClientAPI.dll");
    fs::remove_all(folder);
}

TEST(InstallService, UntrustedComLibraryIsNeverLoaded) {
    coretest::ProductValue installDir(L"InstallDir");
    const fs::path folder = NewTempFolder(L"libraries");
    installDir.SetString(folder.wstring());
    // A file that is no signed library: refused before any load.
    Touch(folder / L"TvQELClientAPI.dll");
    NullService service;
    CTvInstallQELService install(service);
    // The file exists, so the false result is not due to a missing library: it holds a single byte
    // and carries no signature.
    EXPECT_FALSE(install.InstallLibraries(true));
    fs::remove_all(folder);
}

TEST(InstallService, PlantedLinkIsRemovedNotFollowed) {
    const fs::path folder = NewTempFolder(L"logs");
    const fs::path target = folder / L"precious.txt";
    Touch(target);
    const fs::path log = folder / L"QELInstall.log";
    // A hard link is a second name for the same data, so writing to the log through it would
    // change precious.txt. Both names have a link count of 2 at this point.
    ASSERT_TRUE(CreateHardLinkW(log.c_str(), target.c_str(), nullptr));
    EXPECT_TRUE(CTvInstallQELService::PrepareLogFile(log.wstring()));
    // The count can be read only if the file exists, so this also shows that a log is there after
    // the call. A count of 1 on both names means the link was cut rather than written through.
    EXPECT_EQ(fs::hard_link_count(log), 1u) << "the log is a file of its own";
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    EXPECT_EQ(fs::file_size(target), 1u) << "the file the link pointed at is untouched";
    // Now the log is a plain file with a single name, and a second call must accept it without
    // deleting it.
    Touch(log);
    EXPECT_TRUE(CTvInstallQELService::PrepareLogFile(log.wstring()));
    EXPECT_TRUE(fs::exists(log)) << "an ordinary log file stays";
    fs::remove_all(folder);
}
