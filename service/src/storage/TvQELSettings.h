// The service's registry-backed configuration: the values of the product key with their
// defaults, the service's folders and file paths, and an application's partner values. Nothing
// is cached; every call reads the registry again.
#pragma once

// GetComputerName is also a system A/W macro; windows.h comes first so that declaration,
// definition and callers all see the same name.
#include <windows.h>

#include "base/StringUtils.h"

#include <cstdint>
#include <string>

namespace Torvan {
namespace TVQEL {

class CTvQELSettings {
public:
    // A missing value, key or another type than REG_DWORD leaves the default.
    static bool IsBatteryCheckOn();                       // "BatteryCheck" == 1; off when absent
    static void SetBatteryCheck(int value);
    static int GetCriticalBatteryPercent();               // "BatteryCriticalPercent", 10
    static int GetNormalBatteryPercent();                 // "BatteryNormalPercent", 90
    static int GetRetryInterval();                        // "RetryInterval", 60
    static bool IsMessageBusEnabled();                    // "MessageBusEnabled" != 0, 1
    static bool IsInstrumentationEnabled();               // "InstrumentationEnabled" != 0, 0
    static std::uint32_t GetInstrumentationFrequency();   // "InstrumentationFrequency", 8640000
    static std::uint32_t GetLogFlag();                    // "logflag", 4
    static std::uint32_t GetLogSize();                    // "logsize", 10485760
    static bool IsDBCacheDisabled();                      // "disabledbcache" > 0 (signed), 0
    static bool IsDeviceUploadEnabled();                  // "enabledeviceupload" > 0 (signed), 1
    static void DisableDeviceUpload();
    static std::uint32_t GetDeviceUploadTTL();            // "deviceuploadttl", 0

    // "InstallDir" with a trailing "\"; empty when the value is missing or empty, so that no
    // caller resolves files against the drive root.
    static std::wstring GetInstallDir();
    // Common program files + "\Torvan\QEL" (not created).
    static std::wstring GetDataDir();
    // Makes the data folder as a protected folder of the product's tree; false when a folder of
    // its path is refused or cannot be made.
    static bool MakeDataDir();
    static std::wstring GetDatabasePath();
    // Common application data + "\Torvan\QEL" (created) + the file name; empty when a folder
    // of the path is not safe to use.
    static std::wstring GetDeviceIdFilePath();
    static std::wstring GetLogFilePath();
    static std::wstring GetComputerName();
    static std::wstring GetLocaleName();
    static std::wstring GetDeviceType() { return L"pc"; }
    static std::wstring GetOSName() { return L"Windows"; }

    // Appends the application's partner values; later sources override earlier names. Always true.
    static bool GetPartnerValues(const std::wstring& appId, stringutils::PairList& pairs);
};

}  // namespace TVQEL
}  // namespace Torvan
