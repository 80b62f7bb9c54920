// A kernel handle that closes itself.
#pragma once

#include <windows.h>

namespace validation {

// Closes on scope exit. CreateFile's INVALID_HANDLE_VALUE and the other calls' null both read as
// no handle, so Get() gives null for either. Closing keeps the thread's last error, so a failure's
// code survives the cleanup on the way out of the function that met it.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~OwnedHandle() { Close(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void Close()
    {
        if (handle_) {
            const DWORD error = GetLastError();
            CloseHandle(handle_);
            SetLastError(error);
        }
    }

    HANDLE handle_ = nullptr;
};

}  // namespace validation
