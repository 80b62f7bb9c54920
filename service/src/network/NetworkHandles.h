// Owning wrappers for what the network code opens: kernel events, COM interface pointers and the
// thread's COM apartment. Closing keeps the thread's last error.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace network {

// An event or other kernel handle; null means none.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : m_handle(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.m_handle, nullptr));
        return *this;
    }
    ~UniqueHandle() { Reset(); }

    HANDLE Get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }
    void Reset(HANDLE handle = nullptr) noexcept
    {
        if (HANDLE old = std::exchange(m_handle, handle)) {
            const DWORD error = GetLastError();
            CloseHandle(old);
            SetLastError(error);
        }
    }

private:
    HANDLE m_handle = nullptr;
};

// One reference to a COM interface.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr Adopt(T* ptr) noexcept
    {
        ComPtr result;
        result.m_ptr = ptr;
        return result;
    }

    T* Get() const noexcept { return m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    // For calls that hand out a new reference through an out parameter.
    T** Put() noexcept
    {
        Reset();
        return &m_ptr;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }
    void Reset() noexcept
    {
        if (T* old = std::exchange(m_ptr, nullptr)) {
            const DWORD error = GetLastError();
            old->Release();
            SetLastError(error);
        }
    }

private:
    T* m_ptr = nullptr;
};

// Joins the calling thread to the multithreaded apartment for the scope's life. A thread that
// already lives in another apartment keeps it; only a successful join is undone.
class ComApartment {
public:
    ComApartment() noexcept : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment()
    {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    HRESULT Result() const noexcept { return m_result; }

private:
    HRESULT m_result;
};

}  // namespace network
