// The configuration listener: enable notifications reach the logger, then the registry
// overrides of the provider key, the component's key and the component-and-module key, in that
// order.
#include "etwlogging/ETWConfigurationListener.h"

#include "EtwTestSupport.h"

#include "Logging/RegKey.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ETWLogging;

namespace {

// Stands in for the real logger and appends each value it is given, so a test sees the order of
// the calls as well as the last result. The two names it reports decide which override keys the
// listener reads: Comp and Comp\Module below the provider key.
class RecordingLogger : public CLoggingIf {
public:
    std::uint32_t Initialize(const wchar_t*, HMODULE, const wchar_t*, LoggingConfigListenerIf*) override { return 0; }
    std::uint32_t Register() override { return 0; }
    void GetQualifiedName(std::wstring& out) override { out = L"Comp\\Module"; }
    void GetComponentName(std::wstring& out) override { out = L"Comp"; }
    std::uint32_t Uninitialize() override { return 0; }
    void SetEnabled(std::uint32_t value) override { enabled.push_back(value); }
    bool IsEnabled() override { return !enabled.empty() && enabled.back() != 0; }
    std::uint32_t LogF(std::uint32_t, const wchar_t*, const wchar_t*, std::int32_t, const wchar_t*, ...) override {
        return 0;
    }
    std::uint32_t Log(const wchar_t*, const wchar_t*, std::int32_t, std::uint32_t, const wchar_t*) override { return 0; }
    bool IsLevelEnabled(std::uint32_t) override { return true; }
    void SetMaxEntries(std::uint32_t) override {}
    std::uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(std::uint32_t) override {}
    std::uint32_t GetMaxSize() override { return 0; }
    void SetSeverity(std::uint32_t value) override { severities.push_back(value); }
    std::uint32_t GetSeverity() override { return severities.empty() ? 0 : severities.back(); }
    // No counting: the object is a fixture member or a local variable, so its lifetime must not
    // depend on references.
    std::int32_t AddRef() override { return 0; }
    std::int32_t Release() override { return 0; }

    std::vector<std::uint32_t> enabled;
    std::vector<std::uint32_t> severities;
};

class ListenerTest : public ::testing::Test {
protected:
    // Points the properties at a scratch key of the current user, so the tests leave the machine's
    // settings alone. Each test builds its listener after this has run.
    ListenerTest() {
        m_properties.registryRoot = HKEY_CURRENT_USER;
        m_properties.providerKeyPath = m_scratch.Sub(L"Provider");
    }
    // Creates the key if it is missing, so a test sets up only the levels it wants to be found.
    void SetDword(const std::wstring& relative, const wchar_t* name, DWORD value) {
        Ostrel::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_CURRENT_USER, m_scratch.Sub(relative).c_str()), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(name, value), ERROR_SUCCESS);
    }

    etwtest::ScratchKey m_scratch;
    internal::ETWAppProperties m_properties;
    RecordingLogger m_logger;
};

}  // namespace

TEST_F(ListenerTest, MostSpecificKeyWins) {
    SetDword(L"Provider", L"Severity", 2);
    SetDword(L"Provider", L"Enable", 0);
    SetDword(L"Provider\\Comp", L"Severity", 5);
    SetDword(L"Provider\\Comp", L"Enable", 7);
    SetDword(L"Provider\\Comp\\Module", L"Severity", 6);
    CETWConfigurationListener listener(m_properties);
    ASSERT_TRUE(listener.Attach(&m_logger));
    listener.OnConfigurationChange(1, 4, 0xFF);
    // 4 is the notification, 2 the provider key, 5 the component and 6 the module. Each is applied
    // in turn, so the last one found stays in force.
    EXPECT_EQ(m_logger.severities, (std::vector<std::uint32_t>{4, 2, 5, 6}));
    // The stored 7 arrives as 1, because any value but zero means enabled. The module key has no
    // Enable value, so there is no fourth entry and the component's setting stands.
    EXPECT_EQ(m_logger.enabled, (std::vector<std::uint32_t>{1, 0, 1}));
}

TEST_F(ListenerTest, WithoutKeysOnlyTheNotificationApplies) {
    CETWConfigurationListener listener(m_properties);
    ASSERT_TRUE(listener.Attach(&m_logger));
    listener.OnConfigurationChange(0, 3, 0);
    // The severity is passed on even though this notification disables the logger.
    EXPECT_EQ(m_logger.severities, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(m_logger.enabled, (std::vector<std::uint32_t>{0}));
    HKEY root = nullptr;
    std::wstring path;
    // Returns the root and path taken from the properties, here the scratch key.
    listener.GetProviderKey(root, path);
    EXPECT_EQ(root, HKEY_CURRENT_USER);
    EXPECT_EQ(path, m_scratch.Sub(L"Provider"));
}

TEST_F(ListenerTest, AttachOnceAndNothingWithoutLogger) {
    SetDword(L"Provider", L"Severity", 2);
    CETWConfigurationListener listener(m_properties);
    listener.OnConfigurationChange(1, 4, 0);  // no logger yet: nothing happens
    EXPECT_FALSE(listener.Attach(nullptr));
    EXPECT_TRUE(listener.Attach(&m_logger));
    RecordingLogger other;
    // The first logger stays attached; a second one is refused.
    EXPECT_FALSE(listener.Attach(&other));
    // Proves two things: the notification before Attach was not kept for later, and Attach does
    // not itself read the override of 2.
    EXPECT_TRUE(m_logger.severities.empty());
}
