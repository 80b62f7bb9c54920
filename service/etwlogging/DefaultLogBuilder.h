// Chooses and makes the one logger of the ETW logging library: the rotating file logger when the
// initialisation flags ask for it or "Logging Mechanism" is 1, the ETW event provider otherwise.
#pragma once

#include "etwlogging/LoggingIf.h"

namespace ETWLogging {

class CDefaultLogBuilder : public CLogBuilderIf_ex {
public:
    static constexpr std::uint32_t kFlagFileLogger = 1;

    // The process-wide builder.
    static CDefaultLogBuilder& Instance();

    bool Build(const wchar_t* component, HMODULE module, const wchar_t* suffix, std::uint32_t flags,
               std::unique_ptr<CLoggingIf>& out, Ostrel::CRegKey* configKey) override;
    // The configuration key, when given, is read for "Logging Mechanism" instead of the
    // scrambled values under HKLM SOFTWARE\Torvan\Logging.
    bool Build(const wchar_t* appName, const wchar_t* component, HMODULE module, const wchar_t* suffix,
               std::uint32_t flags, std::unique_ptr<CLoggingIf>& out, Ostrel::CRegKey* configKey) override;

    // Whether the settings ask for the file logger.
    static bool WantsFileLogger(std::uint32_t flags, Ostrel::CRegKey* configKey);
};

}  // namespace ETWLogging
