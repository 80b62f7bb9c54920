// Owners of the COM value types the service hands to and takes from COM calls: a BSTR, a VARIANT
// and a SAFEARRAY, each freed, cleared or destroyed when its owner goes.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <utility>

namespace Torvan::TVQEL {

class UniqueBstr {
public:
    UniqueBstr() = default;
    explicit UniqueBstr(const wchar_t* text) : m_text(SysAllocString(text)) {}
    explicit UniqueBstr(const std::wstring& text)
        : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~UniqueBstr() { SysFreeString(m_text); }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;

    BSTR Get() const { return m_text; }
    // For calls that hand out a new string through an out parameter.
    BSTR* Put() {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }

private:
    BSTR m_text = nullptr;
};

class UniqueVariant {
public:
    UniqueVariant() { VariantInit(&m_value); }
    ~UniqueVariant() { VariantClear(&m_value); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;

    VARIANT& Get() { return m_value; }
    const VARIANT& Get() const { return m_value; }
    const VARIANT& Value() const { return m_value; }
    VARTYPE Type() const { return m_value.vt; }
    // For calls that fill a VARIANT through an out parameter.
    VARIANT* Ptr() { return &m_value; }
    VARIANT* operator&() { return &m_value; }

private:
    // Zeroed first, so a reader of the union's 32-bit integer sees only what the value set.
    VARIANT m_value{};
};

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

// A one-dimensional array of `type` with lower bound 0; null when it cannot be allocated.
inline SAFEARRAY* NewVector(VARTYPE type, ULONG count) { return SafeArrayCreateVector(type, 0, count); }

}  // namespace Torvan::TVQEL
