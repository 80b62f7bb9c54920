// The call API of the ETW logging library: which logger the builder makes, the holder built on
// first use, the cut of long texts, and the in-house library's messages reaching the logger.
// Each case runs in a process of its own, so each builds the process-wide holder afresh.
#include "etwlogging/LoggingApi.h"

#include "etwlogging/DefaultLogBuilder.h"
#include "etwlogging/ETWLogging.h"
#include "etwlogging/Logging.h"
#include "etwlogging/OstrelLogHandler.h"
#include "RotatingLogSupport.h"

#include "Logging/Logger.h"
#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"

#include <gtest/gtest.h>

using namespace ETWLogging;
using namespace etwtest;

namespace {

std::wstring TextOf(const std::wstring& line) { return line.substr(line.rfind(L"]$ ") + 3); }

}  // namespace

TEST(LoggingApi, FileLoggerThroughTheHolder) {
    SharedIni shared;
    LogComponent component;
    Initialize(nullptr, component.name.c_str(), nullptr, nullptr, CDefaultLogBuilder::kFlagFileLogger);
    LoggerHolder* holder = GetLogger();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(GetLogger(), holder);
    auto* file = dynamic_cast<CLogging*>(holder->Logger());
    ASSERT_NE(file, nullptr);
    // No module given: the log is named after the module the library is linked into.
    EXPECT_EQ(file->LogFolder(), component.folder + L"\\etwlogging_file_tests");
    EXPECT_TRUE(IsLevelEnabled(3));
    EXPECT_FALSE(IsLevelEnabled(2));

    const std::wstring text3000(3000, L'a'), text5000(5000, L'b');
    LogMessageF(kSeverityError, L"f.cpp", L"F", 1, L"%s", text3000.c_str());
    LogMessageF(kSeverityError, L"f.cpp", L"F", 1, L"%s", text5000.c_str());
    // A plain logger gets the text without the severity test: callers make it.
    EXPECT_EQ(LogMessage(holder, kSeverityNormal, L"f.cpp", L"F", 2, L"plain %d", 1), 0u);
    EXPECT_EQ(LogMessage(nullptr, kSeverityError, L"f.cpp", L"F", 2, L"x"), 1627u);

    // The in-house library's messages, by type.
    ASSERT_TRUE(holder->HasBridge());
    Ostrel::CLogger::Log(2, L"ostrel.cpp", L"Ostrel::X", 5, L"from ostrel %d", 7);
    Ostrel::CLogger::Log(0, L"ostrel.cpp", L"Ostrel::X", 5, L"type zero");
    Ostrel::CLogger::Log(9, L"ostrel.cpp", L"Ostrel::X", 5, L"type nine");

    const std::vector<std::wstring> lines = SplitLines(ReadLog(file->LogFilePath(0)));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(TextOf(lines[0]), text3000);               // up to 4160 characters whole
    EXPECT_EQ(TextOf(lines[1]), std::wstring(2080, L'b'));  // longer: its first 2080
    EXPECT_NE(lines[2].find(L"(Normal)$"), std::wstring::npos);
    EXPECT_EQ(TextOf(lines[2]), L"plain 1");
    EXPECT_NE(lines[3].find(L"(Error)$"), std::wstring::npos);
    EXPECT_EQ(TextOf(lines[3]), L"from ostrel 7");
    EXPECT_NE(lines[4].find(L"(Normal)$"), std::wstring::npos);
    EXPECT_NE(lines[5].find(L"(Warning)$"), std::wstring::npos);
}

TEST(LoggingApi, EtwLoggerByDefault) {
    RedirectedMachineKey machine;  // no logging key: the provider is built
    ASSERT_TRUE(machine.active());
    Initialize(nullptr, L"QELTest", nullptr, nullptr, 0);
    LoggerHolder* holder = GetLogger();
    ASSERT_NE(holder, nullptr);
    auto* provider = dynamic_cast<CETWLogging*>(holder->Logger());
    ASSERT_NE(provider, nullptr);
    EXPECT_FALSE(provider->IsRegistered());
    EXPECT_TRUE(IsLevelEnabled(3));
    EXPECT_TRUE(IsLevelEnabled(5));
    EXPECT_FALSE(IsLevelEnabled(2));
    // Registration comes with the first message; the platform's stub accepts it.
    EXPECT_EQ(LogMessage(holder, kSeverityCritical, L"f.cpp", L"F", 1, L"to %s", L"etw"), 0u);
    EXPECT_TRUE(provider->IsRegistered());
    LogMessageF(kSeverityCritical, L"f.cpp", L"F", 1, L"%s", L"again");
}

TEST(LoggingApi, BuildFailureLeavesNoLogger) {
    Initialize(nullptr, L"", nullptr, nullptr, 0);  // an empty component name is refused
    LoggerHolder* holder = GetLogger();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->Logger(), nullptr);
    EXPECT_FALSE(holder->HasBridge());
    EXPECT_FALSE(IsLevelEnabled(5));
    EXPECT_EQ(LogMessage(holder, kSeverityCritical, L"f", L"g", 1, L"x"), kErrorNoLogger);
    EXPECT_EQ(holder->Log(L"f", L"g", 1, kSeverityCritical, L"x"), kErrorNoLogger);
    LogMessageF(kSeverityCritical, L"f", L"g", 1, L"%s", L"nothing happens");
}

TEST(DefaultLogBuilder, LoggingMechanismChoosesTheLogger) {
    SharedIni shared;
    LogComponent component;
    RedirectedMachineKey machine;
    ASSERT_TRUE(machine.active());
    CDefaultLogBuilder& builder = CDefaultLogBuilder::Instance();
    auto built = [&](std::uint32_t flags, Ostrel::CRegKey* config) {
        std::unique_ptr<CLoggingIf> out;
        EXPECT_TRUE(builder.Build(nullptr, component.name.c_str(), nullptr, nullptr, flags, out, config));
        return out;
    };
    auto isFile = [](const std::unique_ptr<CLoggingIf>& l) { return dynamic_cast<CLogging*>(l.get()) != nullptr; };

    EXPECT_FALSE(isFile(built(0, nullptr)));  // no key
    EXPECT_TRUE(isFile(built(1, nullptr)));   // flags 1 regardless

    Ostrel::CObfuscatedRegKey logging;
    ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\Logging"), ERROR_SUCCESS);
    ASSERT_EQ(logging.SetDWORDValue(L"Logging Mechanism", 1), ERROR_SUCCESS);
    EXPECT_TRUE(isFile(built(0, nullptr)));
    ASSERT_EQ(logging.SetDWORDValue(L"Logging Mechanism", 2), ERROR_SUCCESS);
    EXPECT_FALSE(isFile(built(0, nullptr)));
    // A plain value under the logging key is not read.
    Ostrel::CRegKey plain;
    ASSERT_EQ(plain.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\Logging", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(plain.SetDWORDValue(L"Logging Mechanism", 1), ERROR_SUCCESS);
    EXPECT_FALSE(isFile(built(0, nullptr)));
    // A configuration key of the caller's is read as it is.
    EXPECT_TRUE(isFile(built(0, &plain)));

    std::unique_ptr<CLoggingIf> held = built(1, nullptr);
    EXPECT_FALSE(builder.Build(nullptr, component.name.c_str(), nullptr, nullptr, 1, held, nullptr));
    std::unique_ptr<CLoggingIf> none;
    EXPECT_FALSE(builder.Build(nullptr, L"", nullptr, nullptr, 1, none, nullptr));
    EXPECT_FALSE(builder.Build(nullptr, L"c", nullptr, L"", 1, none, nullptr));
    // The provider for an application without settings cannot be made.
    EXPECT_FALSE(builder.Build(L"QELTestNoSuchApp", L"c", nullptr, nullptr, 0, none, nullptr));
    EXPECT_EQ(none, nullptr);
}

TEST(OstrelLogHandler, SeverityByType) {
    struct Case { int type; std::uint32_t severity; };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 4}, Case{3, 2}, Case{-1, 2}})
        EXPECT_EQ(COstrelLogHandler::SeverityForType(c.type), c.severity) << c.type;
}
