// Owning wrappers for the system handles the trust check opens (files, registry keys, libraries,
// certificate stores, messages, certificates, chains). Closing keeps the thread's last error.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <utility>

namespace ModuleTrust {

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
struct CertStoreTraits {
    static HCERTSTORE Invalid() noexcept { return nullptr; }
    static void Close(HCERTSTORE h) noexcept { CertCloseStore(h, 0); }
};
struct CryptMsgTraits {
    static HCRYPTMSG Invalid() noexcept { return nullptr; }
    static void Close(HCRYPTMSG h) noexcept { CryptMsgClose(h); }
};
struct CertContextTraits {
    static PCCERT_CONTEXT Invalid() noexcept { return nullptr; }
    static void Close(PCCERT_CONTEXT h) noexcept { CertFreeCertificateContext(h); }
};
struct ChainContextTraits {
    static PCCERT_CHAIN_CONTEXT Invalid() noexcept { return nullptr; }
    static void Close(PCCERT_CHAIN_CONTEXT h) noexcept { CertFreeCertificateChain(h); }
};
struct LocalMemoryTraits {
    static void* Invalid() noexcept { return nullptr; }
    static void Close(void* p) noexcept { LocalFree(p); }
};

using UniqueFile = UniqueAny<HANDLE, FileHandleTraits>;
using UniqueKernelHandle = UniqueAny<HANDLE, KernelHandleTraits>;
using UniqueRegKey = UniqueAny<HKEY, RegKeyTraits>;
using UniqueLibrary = UniqueAny<HMODULE, LibraryTraits>;
using UniqueCertStore = UniqueAny<HCERTSTORE, CertStoreTraits>;
using UniqueCryptMsg = UniqueAny<HCRYPTMSG, CryptMsgTraits>;
using UniqueCertContext = UniqueAny<PCCERT_CONTEXT, CertContextTraits>;
using UniqueChainContext = UniqueAny<PCCERT_CHAIN_CONTEXT, ChainContextTraits>;
using UniqueLocalMemory = UniqueAny<void*, LocalMemoryTraits>;

}  // namespace ModuleTrust
