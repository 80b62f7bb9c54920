// The service logger in ETW mode: every level reaches the ETW logging library's logger, as the
// bare text, and nothing reaches the service's own file; the rotating file logger stands in for
// ETW here so that what arrives can be read.
#include "etwlogging/TvQELLogger.h"

#include "etwlogging/LoggingApi.h"
#include "RotatingLogSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace etwtest;

TEST(LoggerEtwMode, EveryLevelGoesToTheLibraryAsBareText) {
    SharedIni shared;
    LogComponent component;
    ScratchFolder folder;
    const std::wstring file = folder.File(L"QELService.log");
    ETWLogging::Initialize(nullptr, component.name.c_str(), nullptr, nullptr, 1);
    ETWLogging::LoggerHolder* holder = ETWLogging::GetLogger();
    ASSERT_NE(holder, nullptr);
    auto* rotating = dynamic_cast<ETWLogging::CLogging*>(holder->Logger());
    ASSERT_NE(rotating, nullptr);

    CTvQELLogger& logger = CTvQELLogger::Instance();
    logger.EnableETW();
    logger.SetConfig(0, file);  // no level passes the mask: ETW mode does not apply it
    for (std::int32_t level : {1, 2, 4, 8, 16})
        logger.Log(true, false, level, L"Torvan::TVQEL::Test::Etw", L"src\\E.cpp", level, L"", L"", L"", L"", L"",
                   L"level %d", level);
    logger.Disable();
    logger.Log(true, true, kLogError, L"Torvan::TVQEL::Test::Etw", L"src\\E.cpp", 1, L"", L"", L"", L"", L"",
               L"silent");
    logger.Enable();
    logger.SetConfig(4, L"");

    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    const std::vector<std::wstring> lines = SplitLines(ReadLog(rotating->LogFilePath(0)));
    ASSERT_EQ(lines.size(), 5u);
    // The ETW severities of the levels: Info 6, Error 5, every other 1.
    const wchar_t* severities[] = {L"(Information)$", L"(Normal)$", L"(Critical)$", L"(Normal)$", L"(Normal)$"};
    const int levels[] = {1, 2, 4, 8, 16};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(severities[i]), std::wstring::npos) << Narrow(lines[i]);
        EXPECT_EQ(lines[i].substr(lines[i].rfind(L"]$ ") + 3), L"level " + std::to_wstring(levels[i]));
    }
}
