// Loading the outside bus library: the search order, the block list of module-core versions,
// the trusted load and the four imported exports, with the exceptions the constructor throws.
#include "msgbus/ModuleException.h"
#include "msgbus/SharedLibrary.h"

#include "MsgBusTestSupport.h"

#include "Logging/ObfuscatedRegKey.h"

#include <gtest/gtest.h>

using namespace Kelto;
using msgbustest::FixtureFolder;
using msgbustest::LogWatch;
using msgbustest::RegistryValueGuard;

namespace {

// Asks the system where the module came from, which tells apart fixtures that share one file name.
std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

// Turns the outcome into text so that success and failure can be compared in the same way. The
// library object dies inside the try block, so nothing it loaded is still held when the callers
// look for leftover modules. Exceptions of other types pass through and fail the case.
std::string ThrownBy(const LibraryLocation& location) {
    try {
        SharedLibrary library(location);
    } catch (const ModuleException& error) {
        return error.what();
    }
    return "no exception";
}

// Stores a block-list value the way the module-core product does: scrambled.
void BlockListValue(const std::wstring& fileName, const wchar_t* name, const wchar_t* text) {
    // The key is the block list's path with the file name appended, so each library has a key of
    // its own and its versions are values under it.
    Ostrel::CObfuscatedRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, (std::wstring(kBlockListKey) + fileName).c_str()), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(name, text), ERROR_SUCCESS);
}

// Counts each request before passing it to the real reader, failed ones included, so a count of 0
// means no version was looked for.
class CountingVersionReader : public Ostrel::FileVersionInfo {
public:
    int loads = 0;
    bool Load(const std::wstring& path) override {
        ++loads;
        return FileVersionInfo::Load(path);
    }
};

}  // namespace

TEST(SharedLibrary, FirstSearchFolderHoldingTheLibraryWins) {
    const std::wstring first = FixtureFolder(L"signed"), second = FixtureFolder(L"second");
    // Runs the same two folders in both orders, so the result has to follow the list and cannot
    // come from something special about one folder.
    for (const auto& folders : {std::vector<std::wstring>{first, second}, std::vector<std::wstring>{second, first}}) {
        LogWatch log;
        {
            // The missing folder comes first to show that it is passed over. The inner block ends
            // the object's life before the unload check that follows it.
            SharedLibrary library({L"Postway.dll", {L"C:\\no\\such", folders[0], folders[1]}});
            ASSERT_NE(library.module(), nullptr);
            EXPECT_EQ(ModulePath(library.module()), folders[0] + L"\\Postway.dll");
            const ImportedFunctions* functions = library.functions();
            EXPECT_NE(functions->createObject, nullptr);
            EXPECT_NE(functions->releaseObject, nullptr);
            EXPECT_NE(functions->getVersionStr, nullptr);
            EXPECT_NE(functions->getVersionNum, nullptr);
            EXPECT_TRUE(log.Contains(L"Loading Postway.dll from " + folders[0] + L"."));
        }
        // Unloaded with the object.
        EXPECT_EQ(GetModuleHandleW((folders[0] + L"\\Postway.dll").c_str()), nullptr);
    }
}

TEST(SharedLibrary, FailuresThrowWithTheStatus) {
    RegistryValueGuard pivotbay(L"SOFTWARE\\TORVAN\\PIVOTBAY", L"Install Dir");
    // The default location also looks in the folder this value names. Without the value the first
    // case cannot find a library on a machine that has one installed.
    pivotbay.Remove();
    // A missing file and a missing export give the same status, 2147483658, so only the logged
    // line tells these failures apart.
    const struct {
        LibraryLocation location;
        const char* what;
        const wchar_t* logged;
    } cases[] = {
        // Nowhere: neither beside this program nor in an unconfigured module-core folder.
        {defaultLibraryLocation(), "Failed to load library: 'Postway.dll', Module Status: '2147483658'.",
         L"Failed to find valid path for library: Postway.dll."},
        {{L"Postway.dll", {}}, "Failed to load library: 'Postway.dll', Module Status: '2147483658'.",
         L"Failed to find valid path for library: Postway.dll."},
        // Not signed by a trusted publisher.
        {{L"Postway.dll", {FixtureFolder(L"unsigned")}},
         "Failed to load library: 'Postway.dll', Module Status: '2147483650'.", L"Failed to load library: Postway.dll."},
        // One of the four exports is missing.
        {{L"Postway.dll", {FixtureFolder(L"noversionnum")}},
         "Failed to load library: 'Postway.dll', Module Status: '2147483658'.",
         L"Failed to load GetVersionNum function from library: Postway.dll."},
    };
    for (const auto& c : cases) {
        // A new watch for each case is needed because the first two expect the same line; a shared
        // one would let the first case's output satisfy the second.
        LogWatch log;
        EXPECT_EQ(ThrownBy(c.location), c.what);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    // The library without GetVersionNum was loaded, then unloaded again.
    EXPECT_EQ(GetModuleHandleW((FixtureFolder(L"noversionnum") + L"\\Postway.dll").c_str()), nullptr);
    // The file that failed the signature check must not be left loaded either.
    EXPECT_EQ(GetModuleHandleW((FixtureFolder(L"unsigned") + L"\\Postway.dll").c_str()), nullptr);
}

TEST(SharedLibrary, BlockListRefusesAListedVersion) {
    // Set up before the first write, so that a block-list key made by this case is removed again
    // however the case ends. The lower-case name still fits "Blocky.dll" because registry key
    // names ignore case.
    RegistryValueGuard listed(std::wstring(kBlockListKey) + L"blocky.dll", L"9.8.7.6");
    const LibraryLocation location{L"Blocky.dll", {FixtureFolder(L"blocky")}};
    const std::wstring path = FixtureFolder(L"blocky") + L"\\Blocky.dll";

    // Not listed: loads.
    EXPECT_EQ(ThrownBy(location), "no exception");

    // Name and text both carry the version, which is what makes the entry count.
    BlockListValue(L"blocky.dll", L"9.8.7.6", L"9.8.7.6");
    LogWatch log;
    // Status 2147483649 sets a blocked library apart from a refused signature, 2147483650, and
    // from a missing file, 2147483658.
    EXPECT_EQ(ThrownBy(location), "Failed to load library: 'Blocky.dll', Module Status: '2147483649'.");
    EXPECT_TRUE(log.Contains(L"Blocked library: " + path + L".")) << log.Text();
    // The block has to leave nothing loaded.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);

    // The value must say the version itself, case and all.
    for (const wchar_t* other : {L"9.8.7.7", L"9.8.7.6 ", L""}) {
        BlockListValue(L"blocky.dll", L"9.8.7.6", other);
        EXPECT_EQ(ThrownBy(location), "no exception") << other;
    }
}

TEST(SharedLibrary, ModuleCoreLibrariesAreNeverLookedUp) {
    auto reader = std::make_shared<CountingVersionReader>();
    // The counting reader is already in use while the constructor loads Postway.dll, so the 0
    // checked below covers that load as well as the direct calls.
    SharedLibrary library({L"Postway.dll", {FixtureFolder(L"signed")}}, {}, {}, {}, reader);
    const std::wstring folder = FixtureFolder(L"blocky");
    // The spellings mix upper and lower case, so the exemption has to ignore case.
    for (const wchar_t* name : {L"postway.dll", L"POSTWAY.DLL", L"Gantrel.dll", L"ferrowick.dll", L"hollistead.dll"})
        EXPECT_FALSE(library.isLibraryBlocked(folder, name)) << name;
    // An empty folder or an empty name is answered with "not blocked" before any version is read.
    EXPECT_FALSE(library.isLibraryBlocked(L"", L"Blocky.dll"));
    EXPECT_FALSE(library.isLibraryBlocked(folder, L""));
    EXPECT_EQ(reader->loads, 0);
    // Any other name is: its version is read.
    EXPECT_FALSE(library.isLibraryBlocked(folder, L"Blocky.dll"));
    // Proves that the counter really is connected; without this the 0 above would say nothing.
    EXPECT_EQ(reader->loads, 1);
}
