// Owners of the two COM value types the service hands to and takes from COM calls: a BSTR and a
// VARIANT, each freed or cleared when its owner goes.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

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

    VARIANT* Get() { return &m_value; }
    VARIANT* operator&() { return &m_value; }
    const VARIANT& Value() const { return m_value; }
    VARTYPE Type() const { return m_value.vt; }

private:
    VARIANT m_value;
};

}  // namespace Torvan::TVQEL
