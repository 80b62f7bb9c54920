#include "FT/WmiQuery.h"

#include "FT/CCUtilWmi.h"
#include "etwlogging/TvQELLogger.h"
#include "util/TvWbemMgr.h"

#include <oleauto.h>

#include <cwchar>

namespace CCUtil {

namespace {

class CBstr {
public:
    explicit CBstr(const wchar_t* text) : m_text(SysAllocString(text)) {}
    ~CBstr() { SysFreeString(m_text); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    BSTR Get() const { return m_text; }

private:
    BSTR m_text;
};

}  // namespace

std::uint32_t RunWmiQuery(const wchar_t* nameSpace, const wchar_t* query, const WmiQueryText& text,
                          const std::function<bool(IWbemClassObject&)>& visit) {
    if (!Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded()) {
        QELLOG_ERROR(text.method, L"%ls", text.notLoaded);
        return 1;
    }
    CWmi wmi;
    network::ComPtr<IWbemServices> services;
    const HRESULT connected = wmi.Initialize(nameSpace, services);
    if (FAILED(connected)) {
        if (text.withCode) {
            QELLOG_WARN(text.method, text.initFailed, static_cast<long>(connected));
        } else {
            QELLOG_WARN(text.method, L"%ls", text.initFailed);
        }
        return 1;
    }
    if (!services) return 1;
    network::ComPtr<IEnumWbemClassObject> objects;
    const CBstr language(L"WQL");
    const CBstr wql(query);
    const HRESULT hr = services->ExecQuery(language.Get(), wql.Get(),
                                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, objects.Put());
    if (FAILED(hr) || !objects) {
        if (text.withCode) {
            QELLOG_WARN(text.method, text.queryFailed, static_cast<long>(hr));
        } else {
            QELLOG_WARN(text.method, L"%ls", text.queryFailed);
        }
        return 1;
    }
    for (;;) {
        network::ComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        if (FAILED(objects->Next(WBEM_INFINITE, 1, object.Put(), &returned)) || returned == 0 || !object) break;
        if (!visit(*object.Get())) break;
    }
    return 0;
}

bool GetProperty(IWbemClassObject& object, const wchar_t* name, CVariant& value) {
    return SUCCEEDED(object.Get(name, 0, &value, nullptr, nullptr));
}

bool GetStringProperty(IWbemClassObject& object, const wchar_t* name, std::wstring& value) {
    CVariant variant;
    if (!GetProperty(object, name, variant) || variant.Type() != VT_BSTR || !variant.Value().bstrVal) return false;
    value.assign(variant.Value().bstrVal, SysStringLen(variant.Value().bstrVal));
    return true;
}

bool GetUnsignedProperty(IWbemClassObject& object, const wchar_t* name, std::uint64_t& value) {
    CVariant variant;
    if (!GetProperty(object, name, variant)) return false;
    const VARIANT& v = variant.Value();
    switch (v.vt) {
    case VT_UI1: value = v.bVal; return true;
    case VT_I2: value = static_cast<std::uint64_t>(v.iVal); return true;
    case VT_UI2: value = v.uiVal; return true;
    case VT_I4: value = static_cast<std::uint64_t>(v.lVal); return true;
    case VT_UI4: value = v.ulVal; return true;
    case VT_INT: value = static_cast<std::uint64_t>(v.intVal); return true;
    case VT_UINT: value = v.uintVal; return true;
    case VT_I8: value = static_cast<std::uint64_t>(v.llVal); return true;
    case VT_UI8: value = v.ullVal; return true;
    case VT_BSTR: {
        if (!v.bstrVal) return false;
        wchar_t* end = nullptr;
        const unsigned long long parsed = std::wcstoull(v.bstrVal, &end, 10);
        if (end == v.bstrVal) return false;
        value = parsed;
        return true;
    }
    default: return false;
    }
}

}  // namespace CCUtil
