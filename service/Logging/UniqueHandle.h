// One owning type for system handles, parameterised by how each kind closes. Closing keeps the
// thread's last error, so GetLastError after a failed call still tells the truth.
#pragma once

#include <windows.h>

#include <utility>

namespace Ostrel {

template <typename T, typename Traits>
class UniqueAny {
public:
    UniqueAny() noexcept = default;
    explicit UniqueAny(T value) noexcept : m_value(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : m_value(std::exchange(other.m_value, Traits::Invalid())) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.m_value, Traits::Invalid()));
        return *this;
    }
    ~UniqueAny() { Reset(); }

    T Get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Traits::Invalid(); }
    // For functions that return the handle through an out parameter.
    T* Put() noexcept
    {
        Reset();
        return &m_value;
    }
    T Release() noexcept { return std::exchange(m_value, Traits::Invalid()); }
    void Reset(T value = Traits::Invalid()) noexcept
    {
        T old = std::exchange(m_value, value);
        if (old != Traits::Invalid()) {
            const DWORD error = GetLastError();
            Traits::Close(old);
            SetLastError(error);
        }
    }

private:
    T m_value = Traits::Invalid();
};

struct FileHandleTraits {
    static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) noexcept { CloseHandle(h); }
};
struct KernelHandleTraits {
    static HANDLE Invalid() noexcept { return nullptr; }
    static void Close(HANDLE h) noexcept { CloseHandle(h); }
};
struct RegKeyTraits {
    static HKEY Invalid() noexcept { return nullptr; }
    static void Close(HKEY h) noexcept { RegCloseKey(h); }
};
struct LibraryTraits {
    static HMODULE Invalid() noexcept { return nullptr; }
    static void Close(HMODULE h) noexcept { FreeLibrary(h); }
};
struct LocalMemoryTraits {
    static void* Invalid() noexcept { return nullptr; }
    static void Close(void* memory) noexcept { LocalFree(memory); }
};
using UniqueFile = UniqueAny<HANDLE, FileHandleTraits>;
using UniqueKernelHandle = UniqueAny<HANDLE, KernelHandleTraits>;
using UniqueRegKey = UniqueAny<HKEY, RegKeyTraits>;
using UniqueLibrary = UniqueAny<HMODULE, LibraryTraits>;
// Memory the system handed out with LocalAlloc (security descriptors, SID and SDDL texts).
using UniqueLocalMemory = UniqueAny<void*, LocalMemoryTraits>;

}  // namespace Ostrel
