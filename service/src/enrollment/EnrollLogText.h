// How enrollment names a client id or nonce in its log file: enough to tell two apart, never the
// whole text. Texts the cloud issued go whole only to the analytics pipeline.
#pragma once

#include "base/LogText.h"

#include <string>

namespace Torvan::TVQEL {

// One Error line whose log-file form carries `fileText` and whose analytics form carries
// `telemetryText` (the same line with the ids whole).
void LogErrorWithIdsToTelemetry(const wchar_t* method, const wchar_t* sourceFile, int line, const wchar_t* errorId,
                                const std::wstring& fileText, const std::wstring& telemetryText);

}  // namespace Torvan::TVQEL
