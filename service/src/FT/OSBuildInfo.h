// The Windows version numbers, from the product version of the system's kernel32.dll, or from
// RtlGetVersion where that file cannot tell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace OSUtil {

class OSInfo {
public:
    // Reads the product version of a file: major, minor, build, revision; false when unreadable.
    using ProductVersionReader = std::function<bool(const std::wstring& path, std::uint32_t& major,
                                                    std::uint32_t& minor, std::uint32_t& build,
                                                    std::uint32_t& revision)>;

    // False when neither kernel32.dll's version resource nor RtlGetVersion gives the numbers.
    static bool GetOSBuildInfo(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build);
    // The same with the file's version read by `reader` (tests give versions of their own).
    static bool GetOSBuildInfo(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build,
                               const ProductVersionReader& reader);
    static bool FallbacktoRTLGetVersion(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build);
    // "major.minor"; empty when the numbers cannot be had.
    static std::wstring GetOSVersion();
};

}  // namespace OSUtil
