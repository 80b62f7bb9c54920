// The service's ETW set-up: the product key's switch, the install folder, the configuration
// written only where values are missing, and the whole decision with a signed log controller.
#include "etwlogging/qelETWLoggingHelpers.h"

#include "ControllerTestSupport.h"
#include "etwlogging/ETWAppProperties.h"

#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace etwtest;

namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\Torvan\\QEL";
constexpr const wchar_t* kAppKey = L"SOFTWARE\\Torvan.logging\\QEL";

class EtwSetUpTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing is written to
    // HKEY_LOCAL_MACHINE when the redirection is not active.
    void SetUp() override { ASSERT_TRUE(m_machine.active()); }

    // May be called again on an existing key: Create then opens it, and a non-empty folder adds
    // InstallDir. With the default argument the key exists but has no InstallDir, a state several
    // tests need.
    void CreateProduct(const std::wstring& installDir = L"") {
        Ostrel::CRegKey product;
        ASSERT_EQ(product.Create(HKEY_LOCAL_MACHINE, kProductKey), ERROR_SUCCESS);
        if (!installDir.empty()) {
            ASSERT_EQ(product.SetStringValue(L"InstallDir", installDir.c_str()), ERROR_SUCCESS);
        }
    }
    bool AppKeyExists() {
        Ostrel::CRegKey key;
        return key.Open(HKEY_LOCAL_MACHINE, kAppKey, KEY_READ) == ERROR_SUCCESS;
    }
    // A missing key and a missing value both give the marker "<unread>", which keeps them apart
    // from a stored empty string.
    std::wstring ReadString(const std::wstring& path, const wchar_t* name) {
        Ostrel::CObfuscatedRegKey key;
        std::wstring value;
        if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) != ERROR_SUCCESS ||
            key.QueryStringValue(name, value) != ERROR_SUCCESS) {
            return L"<unread>";
        }
        return value;
    }
    DWORD ReadDword(const std::wstring& path, const wchar_t* name) {
        Ostrel::CObfuscatedRegKey key;
        // If the key can't be opened this start value is returned. It matches none of the numbers
        // the tests expect, so the comparison fails instead of passing by chance.
        DWORD value = 12345;
        if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) == ERROR_SUCCESS) key.QueryDWORDValue(name, value);
        return value;
    }

    // GoogleTest builds a new fixture for each test, so each one gets its own redirection and
    // leaves its keys to no other.
    RedirectedMachineKey m_machine;
};

}  // namespace

TEST_F(EtwSetUpTest, ProductKeySwitch) {
    EXPECT_FALSE(UseEtwLogging());  // no product key
    CreateProduct();
    EXPECT_TRUE(UseEtwLogging());
    Ostrel::CRegKey product;
    ASSERT_EQ(product.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    product.SetDWORDValue(L"LoggingMechanism", 1);
    EXPECT_FALSE(UseEtwLogging());
    // A stored 0 has the same effect as no value at all: ETW stays on as long as the product key
    // exists.
    product.SetDWORDValue(L"LoggingMechanism", 0);
    EXPECT_TRUE(UseEtwLogging());
    product.SetStringValue(L"LoggingMechanism", L"1");  // only a DWORD counts
    EXPECT_TRUE(UseEtwLogging());
}

TEST_F(EtwSetUpTest, InstallDirectory) {
    // The start text shows that a failed lookup leaves the caller's string alone, both without the
    // key and with a key that lacks InstallDir.
    std::wstring folder = L"unchanged";
    EXPECT_FALSE(GetInstallDirectory(folder));
    CreateProduct();
    EXPECT_FALSE(GetInstallDirectory(folder));
    EXPECT_EQ(folder, L"unchanged");
    CreateProduct(L"C:\\Program Files\\Torvan\\QEL");
    EXPECT_TRUE(GetInstallDirectory(folder));
    EXPECT_EQ(folder, L"C:\\Program Files\\Torvan\\QEL");
}

TEST_F(EtwSetUpTest, ConfigurationIsWrittenWhereMissing) {
    // The folder ends in a backslash here, yet the controller path expected below has a single one
    // before "TvQEL", so the join must not double it.
    CreateProduct(L"C:\\Program Files\\Torvan\\QEL\\");
    {
        // Values already there are kept, whatever they hold.
        Ostrel::CObfuscatedRegKey app, controller;
        ASSERT_EQ(app.Create(HKEY_LOCAL_MACHINE, kAppKey), ERROR_SUCCESS);
        app.SetStringValue(L"Log Path", L"\\Custom\\Logs");
        ASSERT_EQ(controller.Create(HKEY_LOCAL_MACHINE, (std::wstring(kAppKey) + L"\\Controller").c_str()),
                  ERROR_SUCCESS);
        // One value is set beforehand in each of two keys. Buffer Size must still be 5 afterwards
        // while its neighbours in the same key are filled in, so the check for a missing value is
        // made per value, not per key.
        controller.SetDWORDValue(L"Buffer Size", 5);
    }
    WriteETWConfiguration();
    const std::wstring controller = std::wstring(kAppKey) + L"\\Controller";
    EXPECT_EQ(ReadString(kAppKey, L"Log Path"), L"\\Custom\\Logs");
    EXPECT_EQ(ReadString(kAppKey, L"ETL Path"), L"\\Torvan\\QEL\\ETW");
    // The install folder, "TvQEL" and the library name, each joined with a backslash.
    EXPECT_EQ(ReadString(controller, L"Controller Path"), L"C:\\Program Files\\Torvan\\QEL\\TvQEL\\Logvane.dll");
    EXPECT_EQ(ReadString(controller, L"Owner Mutex Name"), L"{0703D678-81AF-4390-834A-7969FE19559D}");
    EXPECT_EQ(ReadDword(controller, L"Buffer Size"), 5u);
    EXPECT_EQ(ReadDword(controller, L"Max Buffers"), 256u);
    EXPECT_EQ(ReadDword(controller, L"Min Buffers"), 0xFFFFFFFFu);
    EXPECT_EQ(ReadDword(controller, L"Flush Timer"), 1u);
    EXPECT_EQ(ReadDword(controller, L"File Size"), 16u);
    EXPECT_EQ(ReadString(std::wstring(kAppKey) + L"\\Session", L"Session ID Guid"),
              L"{B5CFA167-2DD3-4135-8C6B-B17E2BD8A209}");
    EXPECT_EQ(ReadString(std::wstring(kAppKey) + L"\\Session", L"Session Name"),
              L"QEL.{02063ec6-2498-4fff-a32f-d3d693784a18}");
    EXPECT_EQ(ReadString(std::wstring(kAppKey) + L"\\Provider", L"Provider Guid"),
              L"{AAFBF044-650E-4E40-A303-01430F332B37}");
    // Every value is stored scrambled.
    Ostrel::CRegKey plain;
    ASSERT_EQ(plain.Open(HKEY_LOCAL_MACHINE, controller.c_str(), KEY_READ), ERROR_SUCCESS);
    DWORD type = 0;
    // With null data and size pointers the query returns just the type. A number stored in the
    // clear would be REG_DWORD.
    ASSERT_EQ(plain.QueryValue(L"Max Buffers", &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));

    // What was written is what the ETW settings of "QEL" read.
    ETWLogging::internal::ETWAppProperties properties;
    ASSERT_TRUE(properties.Load(L"QEL"));
    EXPECT_EQ(properties.controllerPath, L"C:\\Program Files\\Torvan\\QEL\\TvQEL\\Logvane.dll");
    // Data1 is the first group of the GUID text, so AAFBF044 in the stored string becomes
    // 0xAAFBF044.
    EXPECT_EQ(properties.providerGuid.Data1, 0xAAFBF044u);
    // The stored path starts with a backslash and is appended to the common data folder as it is.
    // The custom value set at the start is the one that arrives here.
    EXPECT_EQ(properties.logPath, properties.commonDataFolder + L"\\Custom\\Logs");
}

TEST_F(EtwSetUpTest, WithoutInstallFolderTheControllerPathStaysUnwritten) {
    CreateProduct();
    WriteETWConfiguration();
    const std::wstring controller = std::wstring(kAppKey) + L"\\Controller";
    // Without InstallDir just this value is left out. File Size, in the same key, is still
    // written.
    EXPECT_EQ(ReadString(controller, L"Controller Path"), L"<unread>");
    EXPECT_EQ(ReadDword(controller, L"File Size"), 16u);
}

TEST_F(EtwSetUpTest, NoProductKeyMeansFileLoggingAndNothingWritten) {
    // False is the answer both without a product key and with the switch at 1. In both cases the
    // application key must not even be created.
    EXPECT_FALSE(InitializeETWLogging());
    EXPECT_FALSE(AppKeyExists());
    CreateProduct();
    Ostrel::CRegKey product;
    ASSERT_EQ(product.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
    product.SetDWORDValue(L"LoggingMechanism", 1);
    EXPECT_FALSE(InitializeETWLogging());
    EXPECT_FALSE(AppKeyExists());
}

TEST_F(EtwSetUpTest, SignedControllerTurnsEtwOn) {
    // The set-up runs in the probe, away from the folder of the tests.
    struct Case { DWORD startResult; const wchar_t* library; const wchar_t* on; };
    // Start results 0 and 288 both count as success. 1627 turns ETW off although the library is
    // the same, and the unsigned library turns it off although its start result would be 0.
    for (const Case& c : {Case{0, L"trusted.dll", L"1"}, Case{288, L"trusted.dll", L"1"},
                          Case{1627, L"trusted.dll", L"0"}, Case{0, L"unsigned.dll", L"0"}}) {
        // Declared inside the loop, so each case begins with its own key and folder and sees
        // nothing of the case before.
        RedirectedMachineKey machine;
        ProbeFolder probe;
        {
            Ostrel::CRegKey product;
            ASSERT_EQ(product.Create(HKEY_LOCAL_MACHINE, kProductKey), ERROR_SUCCESS);
            product.SetStringValue(L"InstallDir", (probe.path() + L"\\install").c_str());
        }
        // The fixture library is renamed on the way: the target must equal InstallDir plus
        // "TvQEL\Logvane.dll", the path the configuration step composes.
        probe.Put(FixturesFolder() + c.library, L"install\\TvQEL\\Logvane.dll");
        StartResult result(c.startResult);
        const ProbeOutcome outcome = probe.Run(machine.path(), L"init");
        EXPECT_EQ(outcome.first, c.on) << c.startResult << " " << Narrow(c.library);
        if (std::wstring(c.on) == L"1") {
            EXPECT_EQ(outcome.second, L"QEL");  // the ETW logger serves the service's application
            EXPECT_EQ(outcome.calls, L"DllAddRef;Start(QEL);Stop(0,QEL);DllRelease;");
        }
    }
}
