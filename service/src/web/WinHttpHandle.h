// Owning holder of one WinHTTP handle (session, connection or request); closing it keeps the
// thread's last-error code, so a failure's code survives the clean-up on the way out.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <utility>

namespace Torvan::TVQEL {

class WinHttpHandle {
public:
    WinHttpHandle() noexcept = default;
    explicit WinHttpHandle(HINTERNET handle) noexcept : m_handle(handle) {}
    ~WinHttpHandle() { Reset(); }
    WinHttpHandle(const WinHttpHandle&) = delete;
    WinHttpHandle& operator=(const WinHttpHandle&) = delete;
    WinHttpHandle(WinHttpHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    WinHttpHandle& operator=(WinHttpHandle&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.m_handle, nullptr));
        return *this;
    }

    void Reset(HINTERNET handle = nullptr) noexcept {
        if (HINTERNET old = std::exchange(m_handle, handle)) {
            const DWORD error = GetLastError();
            WinHttpCloseHandle(old);
            SetLastError(error);
        }
    }
    HINTERNET Get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }

private:
    HINTERNET m_handle = nullptr;
};

}  // namespace Torvan::TVQEL
