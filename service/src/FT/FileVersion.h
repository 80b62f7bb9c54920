// The product version of an executable file, from its version resource.
#pragma once

#include <cstdint>
#include <string>

namespace DAClient {

// "major.minor.build.revision"; false (out unchanged) when the file has no readable version.
bool GetFileProductVersion(const std::wstring& path, std::wstring& version);
bool GetFileProductVersionNumbers(const std::wstring& path, std::uint32_t& major, std::uint32_t& minor,
                                  std::uint32_t& build, std::uint32_t& revision);

}  // namespace DAClient
