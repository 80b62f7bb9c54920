// Owning holders for the automation values the home-network code builds and reads: a SAFEARRAY
// destroyed with its holder and a VARIANT cleared with its holder.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include <utility>

namespace Torvan::TVQEL {

class UniqueSafeArray {
public:
    UniqueSafeArray() noexcept = default;
    explicit UniqueSafeArray(SAFEARRAY* array) noexcept : m_array(array) {}
    UniqueSafeArray(const UniqueSafeArray&) = delete;
    UniqueSafeArray& operator=(const UniqueSafeArray&) = delete;
    ~UniqueSafeArray() { Reset(); }

    SAFEARRAY* Get() const noexcept { return m_array; }
    explicit operator bool() const noexcept { return m_array != nullptr; }
    SAFEARRAY* Release() noexcept { return std::exchange(m_array, nullptr); }
    void Reset(SAFEARRAY* array = nullptr) noexcept {
        if (SAFEARRAY* old = std::exchange(m_array, array)) SafeArrayDestroy(old);
    }

private:
    SAFEARRAY* m_array = nullptr;
};

class UniqueVariant {
public:
    UniqueVariant() noexcept { VariantInit(&m_value); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { VariantClear(&m_value); }

    VARIANT& Get() noexcept { return m_value; }
    const VARIANT& Get() const noexcept { return m_value; }
    VARIANT* Ptr() noexcept { return &m_value; }

private:
    // Zeroed first, so a reader of the union's 32-bit integer sees only what the value set.
    VARIANT m_value{};
};

// A one-dimensional array of `type` with lower bound 0; null when it cannot be allocated.
inline SAFEARRAY* NewVector(VARTYPE type, ULONG count) { return SafeArrayCreateVector(type, 0, count); }

}  // namespace Torvan::TVQEL
