/*
 * Reads the fixed version block of a file's version resource and splits its two 32-bit product
 * fields into four numbers, which the text form joins with dots.
 */
#include "FT/FileVersion.h"

#include <windows.h>

#include <vector>

namespace DAClient {

bool GetFileProductVersionNumbers(const std::wstring& path, std::uint32_t& major, std::uint32_t& minor,
                                  std::uint32_t& build, std::uint32_t& revision) {
    if (path.empty()) return false;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return false;
    std::vector<BYTE> data(size + 1);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // info points into data, so its fields are read while the buffer lives; the outputs are
    // written only after this last check.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || length == 0 || !info ||
        info->dwSignature != 0xFEEF04BD)
        return false;
    major = HIWORD(info->dwProductVersionMS);
    minor = LOWORD(info->dwProductVersionMS);
    build = HIWORD(info->dwProductVersionLS);
    revision = LOWORD(info->dwProductVersionLS);
    return true;
}

bool GetFileProductVersion(const std::wstring& path, std::wstring& version) {
    std::uint32_t major = 0, minor = 0, build = 0, revision = 0;
    if (!GetFileProductVersionNumbers(path, major, minor, build, revision)) return false;
    version = std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." + std::to_wstring(build) + L"." +
              std::to_wstring(revision);
    return true;
}

}  // namespace DAClient
