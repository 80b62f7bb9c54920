/*
 * Writes one error twice: the file text to the log, and the telemetry text to the analytics
 * pipeline if this thread forwards there.
 */
#include "enrollment/EnrollLogText.h"

#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

void LogErrorWithIdsToTelemetry(const wchar_t* method, const wchar_t* sourceFile, int line, const wchar_t* errorId,
                                const std::wstring& fileText, const std::wstring& telemetryText) {
    CTvQELLogger& logger = CTvQELLogger::Instance();
    // Passed as an argument to "%s", so a percent sign in the text is not read as a format.
    logger.Log(true, false, kLogError, method, sourceFile, line, errorId, L"", L"", L"", L"", L"%s", fileText.c_str());
    if (!logger.ForwardsFromThisThread(true, true)) return;
    const std::wstring formatted = logger.FormatLine(kLogError, method, sourceFile, line, telemetryText);
    logger.SendToTelemetry(kLogError, method, CTvQELLogger::ForwardedMessage(kLogError, telemetryText, formatted),
                           errorId, L"", L"", L"", L"");
}

}  // namespace Torvan::TVQEL
