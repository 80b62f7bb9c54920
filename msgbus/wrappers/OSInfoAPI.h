// What the message-bus library asks about the operating system: the platform code and whether
// the process runs under WOW64.
#pragma once

#include <cstdint>

namespace Kelto {

class OSInfoAPI {
public:
    static constexpr std::int32_t kPlatformWin32 = 0;
    static constexpr std::int32_t kPlatformX64 = 1;
    static constexpr std::int32_t kPlatformUnknown = 2;

    virtual ~OSInfoAPI() = default;
    // 0 x86 Windows, 1 x64 Windows, 2 when the information cannot be read.
    virtual std::int32_t platformCode();
    // True only when IsWow64Process exists and reports true for this process.
    virtual bool isWow64();
};

}  // namespace Kelto
