/*
 * Finds the Windows version numbers and hands them back as integers or as text. The short
 * GetOSBuildInfo passes the real file reader to the longer overload, which builds the path of
 * kernel32.dll, judges the reader's answer and turns to FallbacktoRTLGetVersion when it is no use.
 * GetOSVersion formats what comes out of that chain. Nothing is cached, so each call reads the
 * numbers again.
 */
#include "FT/OSBuildInfo.h"

#include "FT/FileVersion.h"
#include "Logging/PathUtils.h"
#include "Logging/UniqueHandle.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

namespace OSUtil {

namespace {

constexpr wchar_t kGetOSBuildInfo[] = L"OSUtil::OSInfo::GetOSBuildInfo";
constexpr wchar_t kFallback[] = L"OSUtil::OSInfo::FallbacktoRTLGetVersion";

// RTL_OSVERSIONINFOEXW has the layout of OSVERSIONINFOEXW.
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "RtlGetVersion expects the extended version record");
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);

}  // namespace

bool OSInfo::GetOSBuildInfo(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build) {
    return GetOSBuildInfo(major, minor, build, &DAClient::GetFileProductVersionNumbers);
}

bool OSInfo::GetOSBuildInfo(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build,
                            const ProductVersionReader& reader) {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small,
    // so only a length between those is used as the folder.
    const std::wstring path = (length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring()) +
                              L"\\kernel32.dll";
    std::uint32_t revision = 0;
    const bool read = reader && reader(path, major, minor, build, revision);
    // An all-zero version counts as unreadable even if the reader succeeded. The revision serves
    // only this test and is not passed on.
    if (!read || (major == 0 && minor == 0 && build == 0 && revision == 0)) {
        QELLOG_INFO(kGetOSBuildInfo,
                    L"Failed to get os_major_ver,os_minor_ver,os_build_num , trying to fetch using RTLGetVersion");
        if (!FallbacktoRTLGetVersion(major, minor, build)) {
            QELLOG_INFO(kGetOSBuildInfo,
                        L"Failed to get os_major_ver,os_minor_ver,os_build_num from FallbacktoRTLGetVersion");
            return false;
        }
    }
    return true;
}

bool OSInfo::FallbacktoRTLGetVersion(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build) {
    const Ostrel::UniqueLibrary ntdll(Ostrel::LoadSystemLibrary(L"ntdll.dll"));
    if (!ntdll.Get()) return false;
    const auto rtlGetVersion =
        reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll.Get(), "RtlGetVersion")));
    if (!rtlGetVersion) {
        QELLOG_INFO(kFallback, L"Failed to get RTLGetVersion function pointer");
        return false;
    }
    OSVERSIONINFOEXW info = {};
    // RtlGetVersion tells the extended record from the short one by this size, so it must be set
    // before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    if (rtlGetVersion(&info) != 0) return false;
    major = info.dwMajorVersion;
    minor = info.dwMinorVersion;
    build = info.dwBuildNumber;
    return true;
}

std::wstring OSInfo::GetOSVersion() {
    std::uint32_t major = 0, minor = 0, build = 0;
    if (!GetOSBuildInfo(major, minor, build)) return L"";
    // The build number is dropped: 10, 0, 19045 becomes "10.0".
    return std::to_wstring(major) + L"." + std::to_wstring(minor);
}

}  // namespace OSUtil
