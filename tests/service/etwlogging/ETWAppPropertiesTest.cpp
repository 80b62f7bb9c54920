// An application's ETW settings: built in for the default application, read from scrambled
// values for any other, and refused when a value is missing or stored in plain.
#include "etwlogging/ETWAppProperties.h"

#include "EtwTestSupport.h"

#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

using ETWLogging::internal::ETWAppProperties;
using ETWLogging::internal::kDefaultApplicationName;

namespace {

// {11111111-2222-3333-4444-555555555555}
constexpr GUID kSessionId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// {AAFBF044-650E-4E40-A303-01430F332B37}
constexpr GUID kProvider = {0xaafbf044, 0x650e, 0x4e40, {0xa3, 0x03, 0x01, 0x43, 0x0f, 0x33, 0x2b, 0x37}};

// The shell allocates the text, and the caller must release it with CoTaskMemFree, which accepts
// null if the call failed. The folder comes without a trailing backslash, so the tests append
// paths that begin with one.
std::wstring ProgramData() {
    PWSTR folder = nullptr;
    SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    std::wstring out = folder ? folder : L"";
    CoTaskMemFree(folder);
    return out;
}

// An application under HKLM SOFTWARE\Torvan.logging with a unique name, removed afterwards.
class AppKeys {
public:
    AppKeys() : name(L"QELTest" + etwtest::UniqueName()), path(L"SOFTWARE\\Torvan.logging\\" + name) {}
    // Deletes the application's key with its sub-keys and leaves the shared parent in place. If
    // the parent cannot be opened, the clean-up is skipped quietly, because a destructor has no
    // way to report it.
    ~AppKeys() {
        Ostrel::CRegKey root;
        if (root.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan.logging", KEY_ALL_ACCESS) == ERROR_SUCCESS)
            root.RecurseDeleteKey(name.c_str());
    }
    // Every value the properties read, scrambled as the service writes them.
    void WriteAll(bool withLogPath = true) {
        // Each key gets its own object, so a value cannot land under the wrong one. The ASSERT
        // macros need a function that returns void, and a failed one ends WriteAll early.
        Ostrel::CObfuscatedRegKey app, controller, session, provider;
        ASSERT_EQ(app.Create(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
        // The one value the tests leave out and still expect Load to succeed: a default folder
        // takes its place.
        if (withLogPath) app.SetStringValue(L"Log Path", L"\\Torvan\\QEL\\Logs");
        app.SetStringValue(L"ETL Path", L"\\Torvan\\QEL\\ETW");
        ASSERT_EQ(controller.Create(HKEY_LOCAL_MACHINE, (path + L"\\Controller").c_str()), ERROR_SUCCESS);
        controller.SetStringValue(L"Controller Path", L"C:\\x\\Logvane.dll");
        // Stored as a GUID although the property is text; Load turns it into the braced form that
        // ScrambledValuesAreRead compares.
        controller.SetGUIDValue(L"Owner Mutex Name", kSessionId);
        ASSERT_EQ(session.Create(HKEY_LOCAL_MACHINE, (path + L"\\Session").c_str()), ERROR_SUCCESS);
        session.SetGUIDValue(L"Session ID Guid", kSessionId);
        session.SetStringValue(L"Session Name", L"QEL.{02063ec6-2498-4fff-a32f-d3d693784a18}");
        ASSERT_EQ(provider.Create(HKEY_LOCAL_MACHINE, (path + L"\\Provider").c_str()), ERROR_SUCCESS);
        provider.SetGUIDValue(L"Provider Guid", kProvider);
    }

    // Must stay declared before path: members are initialised in the order of declaration, and
    // path is built from name.
    std::wstring name;
    std::wstring path;
};

}  // namespace

TEST(ETWAppProperties, DefaultApplicationIsBuiltIn) {
    ETWAppProperties properties;
    // A null name selects the default application, whose values the checks below compare with
    // fixed texts.
    ASSERT_TRUE(properties.Load(nullptr));
    const std::wstring data = ProgramData();
    EXPECT_EQ(properties.applicationName, kDefaultApplicationName);
    EXPECT_EQ(properties.commonDataFolder, data);
    EXPECT_EQ(properties.applicationKeyPath, L"SOFTWARE\\Torvan\\Logging");
    EXPECT_EQ(properties.loggingKeyPath, L"SOFTWARE\\Torvan\\Logging");
    EXPECT_EQ(properties.controllerKeyPath, L"SOFTWARE\\Torvan\\Logging\\Controller");
    EXPECT_EQ(properties.providerKeyPath, L"SOFTWARE\\Torvan\\Logging\\Provider");
    EXPECT_EQ(properties.logPath, data + L"\\Torvan\\TVLOGS");
    EXPECT_EQ(properties.etlPath, data + L"\\Torvan\\TVLOGS\\ETW");
    EXPECT_EQ(properties.etlFile, data + L"\\Torvan\\TVLOGS\\ETW\\tvlogs.etl");
    // The Global prefix puts the mutex in the namespace shared by all Windows sessions. Names read
    // from the registry get no such prefix, as ScrambledValuesAreRead shows.
    EXPECT_EQ(properties.ownerMutexName, L"Global\\Torvan.{0696D115-BE52-46c3-BFEE-D73A305B6581}");
    EXPECT_EQ(properties.sessionName, L"Torvan.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}");
    EXPECT_EQ(properties.sessionId.Data1, 0x491FB070u);
    EXPECT_EQ(properties.providerGuid.Data1, 0xE16CA450u);
    EXPECT_EQ(properties.providerGuid.Data4[7], 0x66);
    // The default application has no built-in library path, and Load succeeds without one. For
    // another application a missing path makes Load fail.
    EXPECT_TRUE(properties.controllerPath.empty());
    EXPECT_EQ(properties.registryRoot, HKEY_LOCAL_MACHINE);

    // The object refuses a second Load even with the same argument, which is why each case in
    // these tests starts with a new object.
    EXPECT_FALSE(properties.Load(nullptr));  // loaded once

    ETWAppProperties byName;
    EXPECT_TRUE(byName.Load(L"torvandefault"));  // the default name, in any case
}

TEST(ETWAppProperties, OtherApplicationWithoutKeyFails) {
    ETWAppProperties properties;
    // The unique suffix keeps keys left by an earlier run from being found, so Load has nothing to
    // read and must fail rather than fall back to the default application.
    EXPECT_FALSE(properties.Load((L"QELTestMissing" + etwtest::UniqueName()).c_str()));
}

TEST(ETWAppProperties, ScrambledValuesAreRead) {
    AppKeys keys;
    // Leaves out the log path, so this test also covers the fallback.
    keys.WriteAll(false);
    ETWAppProperties properties;
    ASSERT_TRUE(properties.Load(keys.name.c_str()));
    const std::wstring data = ProgramData();
    EXPECT_EQ(properties.applicationKeyPath, keys.path);
    EXPECT_EQ(properties.loggingKeyPath, keys.path);
    EXPECT_EQ(properties.controllerKeyPath, keys.path + L"\\Controller");
    EXPECT_EQ(properties.providerKeyPath, keys.path + L"\\Provider");
    EXPECT_EQ(properties.logPath, data + L"\\Torvan\\TVLOGS");  // missing: the default folder
    EXPECT_EQ(properties.etlPath, data + L"\\Torvan\\QEL\\ETW");
    // Only the folder comes from the registry; the file name is the same as for the default
    // application.
    EXPECT_EQ(properties.etlFile, data + L"\\Torvan\\QEL\\ETW\\tvlogs.etl");
    EXPECT_EQ(properties.controllerPath, L"C:\\x\\Logvane.dll");
    EXPECT_EQ(properties.ownerMutexName, L"{11111111-2222-3333-4444-555555555555}");
    EXPECT_TRUE(IsEqualGUID(properties.sessionId, kSessionId));
    EXPECT_EQ(properties.sessionName, L"QEL.{02063ec6-2498-4fff-a32f-d3d693784a18}");
    EXPECT_TRUE(IsEqualGUID(properties.providerGuid, kProvider));

    // The copy has to carry the loaded values and also the application's key path, from which
    // GetKeyPath builds the path of a sub-key.
    ETWAppProperties copy(properties);
    EXPECT_EQ(copy.controllerPath, properties.controllerPath);
    EXPECT_TRUE(IsEqualGUID(copy.providerGuid, kProvider));
    std::wstring key;
    copy.GetKeyPath(key, L"Session");
    EXPECT_EQ(key, keys.path + L"\\Session");
}

TEST(ETWAppProperties, MissingOrPlainValueFails) {
    struct Case { const wchar_t* subKey; const wchar_t* value; bool plain; };
    for (const Case& c : {Case{L"\\Provider", L"Provider Guid", false}, Case{L"\\Controller", L"Controller Path", false},
                          Case{L"\\Session", L"Session Name", true}}) {
        // New keys for each case, so the damage done by one does not reach the next and Load fails
        // for a single reason.
        AppKeys keys;
        keys.WriteAll();
        Ostrel::CRegKey key;
        ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, (keys.path + c.subKey).c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
        key.DeleteValue(c.value);
        if (c.plain) key.SetStringValue(c.value, L"plain text");  // not scrambled: unreadable
        ETWAppProperties properties;
        EXPECT_FALSE(properties.Load(keys.name.c_str())) << etwtest::Narrow(c.value);
    }
    AppKeys keys;
    keys.WriteAll();
    Ostrel::CRegKey app;
    ASSERT_EQ(app.Open(HKEY_LOCAL_MACHINE, keys.path.c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    // Here the whole sub-key is gone instead of one value in it, and Load must fail in the same
    // way.
    ASSERT_EQ(app.RecurseDeleteKey(L"Session"), ERROR_SUCCESS);
    ETWAppProperties properties;
    EXPECT_FALSE(properties.Load(keys.name.c_str()));
}
