// The service's ETW set-up: decides at start whether the service logger writes to ETW, writes the
// service's ETW configuration when it is missing, has the log controller start the trace session
// and initialises the ETW logging library.
#pragma once

#include "etwlogging/LoggingApi.h"

#include <string>

namespace Ostrel {
class CRegKey;
}

namespace Torvan::TVQEL {

// True when ETW logging is on.
bool InitializeETWLogging();
// False without the product key, or with the DWORD "LoggingMechanism" = 1 in it.
bool UseEtwLogging();
// Writes every ETW value of the service that cannot be read; existing values stay.
void WriteETWConfiguration();
bool GetInstallDirectory(std::wstring& out);

// Write the value only when reading it fails; the GUID text has no braces.
void SetGuidIfMissing(Ostrel::CRegKey& key, const wchar_t* name, const wchar_t* text);
void SetStringIfMissing(Ostrel::CRegKey& key, const wchar_t* name, const wchar_t* value);

// Log through the ETW logging library's holder, when there is one; callers test
// ETWLogging::IsLevelEnabled(severity) first.
template <class A>
void EtwWriteLog(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                 const wchar_t* format, A argument) {
    if (ETWLogging::LoggerHolder* holder = ETWLogging::GetLogger())
        ETWLogging::LogMessage(holder, severity, file, function, line, format, argument);
}

template <class A, class B>
void EtwWriteLog2(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                  const wchar_t* format, A first, B second) {
    if (ETWLogging::LoggerHolder* holder = ETWLogging::GetLogger())
        ETWLogging::LogMessage(holder, severity, file, function, line, format, first, second);
}

}  // namespace Torvan::TVQEL
