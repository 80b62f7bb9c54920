// The shared product constants: one instance per process with the registry locations and ETW defaults.
#include "Logging/SharedConstants.h"

#include <objbase.h>

#include <gtest/gtest.h>

using Torvan::TVQEL::CSharedConstants;

// Pins the values of the shared constants, so that a changed registry path, file name or ETW
// default fails a test. The tests read them through CSharedConstants::Instance(), which must give
// the same non-null object on repeated calls.
TEST(SharedConstants, OneInstanceWithTheProductLocations) {
    const auto& c = CSharedConstants::Instance();
    ASSERT_TRUE(c);
    EXPECT_EQ(c.get(), CSharedConstants::Instance().get());
    EXPECT_EQ(c->RootKey, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(c->ProductKeyPath, L"Software\\Torvan\\QEL");
    EXPECT_EQ(c->InstallDirValueName, L"InstallDir");
    // These three paths are compared with LoggingKeyPath, so only their last part is fixed here.
    EXPECT_EQ(c->ProviderKeyPath, c->LoggingKeyPath + L"\\Provider");
    EXPECT_EQ(c->SessionKeyPath, c->LoggingKeyPath + L"\\Session");
    EXPECT_EQ(c->ControllerKeyPath, c->LoggingKeyPath + L"\\Controller");
    EXPECT_EQ(c->ControllerFileName, L"Logvane.dll");
    EXPECT_EQ(c->ApplicationName, L"QEL");
}

TEST(SharedConstants, EtwDefaultsAre32BitValues) {
    const auto& c = *CSharedConstants::Instance();
    EXPECT_EQ(c.EtwBufferSize, 9u);
    EXPECT_EQ(c.EtwMaxBuffers, 256u);
    EXPECT_EQ(c.EtwMinBuffers, 0xFFFFFFFFu);
    EXPECT_EQ(c.EtwFlushTimer, 1u);
    EXPECT_EQ(c.EtwFileSize, 16u);
    // The comparison with 0xFFFFFFFF would also hold for a wider type, so the size is checked
    // separately.
    static_assert(sizeof(c.EtwMinBuffers) == 4);
}

TEST(SharedConstants, IdentifiersParseAsGuids) {
    const auto& c = *CSharedConstants::Instance();
    for (const std::wstring& id : {c.ProviderGuid, c.SessionIdGuid, c.OwnerMutexName}) {
        GUID guid{};
        // The constants hold their GUIDs without braces, which CLSIDFromString needs. The mutex
        // name has to parse as a GUID too.
        EXPECT_EQ(CLSIDFromString((L"{" + id + L"}").c_str(), &guid), S_OK) << id.c_str();
    }
}
