/*
 * Picks one of two logger classes, creates it, initialises it and hands it over. Both Build
 * overloads end in BuildLogger, with WantsFileLogger deciding between CLogging and CETWLogging.
 * The builder keeps no state of its own, and the caller's pointer is set only after initialisation
 * has succeeded.
 */
#include "etwlogging/DefaultLogBuilder.h"

#include "etwlogging/ETWLogging.h"
#include "etwlogging/Logging.h"

#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"

namespace ETWLogging {

namespace {

constexpr const wchar_t* kLoggingKeyPath = L"SOFTWARE\\Torvan\\Logging";
constexpr const wchar_t* kLoggingMechanismValue = L"Logging Mechanism";

template <class Logger>
bool BuildLogger(const wchar_t* appName, const wchar_t* component, HMODULE module, const wchar_t* suffix,
                 std::unique_ptr<CLoggingIf>& out) {
    // A null component or suffix means none was given, while an empty string is refused. So is an
    // out that already holds a logger, which would otherwise be replaced.
    if (out || (component && !*component) || (suffix && !*suffix)) return false;
    auto logger = std::make_unique<Logger>();
    std::uint32_t result = ERROR_NOT_SUPPORTED;
    // The cast through CLoggingIf lets one template serve loggers with and without InitializeEx.
    // Where it is lacking, the preset error stays and Initialize runs instead, which takes no
    // application name.
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(static_cast<CLoggingIf*>(logger.get())))
        result = extended->InitializeEx(appName, component, module, suffix, nullptr);
    if (result != 0) result = logger->Initialize(component, module, suffix, nullptr);
    if (result != 0) return false;
    logger->AddRef();
    out = std::move(logger);
    return true;
}

}  // namespace

CDefaultLogBuilder& CDefaultLogBuilder::Instance() {
    static CDefaultLogBuilder builder;
    return builder;
}

bool CDefaultLogBuilder::WantsFileLogger(std::uint32_t flags, Ostrel::CRegKey* configKey) {
    // The whole value is compared, not a bit: 1 selects the file logger, while 3 leaves the choice
    // to the registry.
    if (flags == kFlagFileLogger) return true;
    DWORD mechanism = 0;
    // A given key settles the matter: a value missing there means ETW, with no fall-back to HKLM.
    if (configKey) return configKey->QueryDWORDValue(kLoggingMechanismValue, mechanism) == ERROR_SUCCESS &&
                          mechanism == 1;
    Ostrel::CObfuscatedRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kLoggingKeyPath, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
    return key.QueryDWORDValue(kLoggingMechanismValue, mechanism) == ERROR_SUCCESS && mechanism == 1;
}

bool CDefaultLogBuilder::Build(const wchar_t* component, HMODULE module, const wchar_t* suffix, std::uint32_t flags,
                               std::unique_ptr<CLoggingIf>& out, Ostrel::CRegKey* configKey) {
    return Build(nullptr, component, module, suffix, flags, out, configKey);
}

bool CDefaultLogBuilder::Build(const wchar_t* appName, const wchar_t* component, HMODULE module,
                               const wchar_t* suffix, std::uint32_t flags, std::unique_ptr<CLoggingIf>& out,
                               Ostrel::CRegKey* configKey) {
    if (WantsFileLogger(flags, configKey)) return BuildLogger<CLogging>(appName, component, module, suffix, out);
    return BuildLogger<CETWLogging>(appName, component, module, suffix, out);
}

}  // namespace ETWLogging
