/*
 * Runs one WQL query and passes the returned objects to a visitor one at a time. RunWmiQuery
 * checks that the library is loaded, connects, executes and then walks the enumerator, logging
 * with the caller's wording. A timeout or cancelled call during the walk also marks WMI unusable
 * for later work.
 */
#include "FT/WmiQuery.h"

#include "FT/CCUtilWmi.h"
#include "etwlogging/TvQELLogger.h"
#include "util/TvWbemMgr.h"
#include "util/WmiEnumeration.h"


namespace CCUtil {

std::uint32_t RunWmiQuery(const wchar_t* nameSpace, const wchar_t* query, const WmiQueryText& text,
                          const std::function<bool(IWbemClassObject&)>& visit) {
    if (!Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded()) {
        QELLOG_ERROR(text.method, L"%ls", text.notLoaded);
        return 1;
    }
    // Declared before the services and the enumerator, so it is destroyed after both.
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
    // ExecQuery takes BSTRs, so plain wide literals would not do.
    const Torvan::TVQEL::UniqueBstr language(L"WQL");
    const Torvan::TVQEL::UniqueBstr wql(query);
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
        // Scoped to one turn of the loop: the object is released before the next is fetched.
        network::ComPtr<IWbemClassObject> object;
        const HRESULT next = Torvan::TVQEL::NextWmiObject(*objects.Get(), object.Put());
        if (next == RPC_E_TIMEOUT || next == static_cast<HRESULT>(WBEM_E_CALL_CANCELLED)) {
            // A provider that does not answer is a WMI failure like any other: the rest of the
            // run does not wait on WMI again, and "is_wmi_ok" says so.
            QELLOG_WARN(text.method, L"WMI query ended without an answer, HRESULT = %ld", static_cast<long>(next));
            SetWmiUsable(false);
            return 1;
        }
        // The normal end of the enumeration leaves here and still returns 0.
        if (next != S_OK) break;
        if (!visit(*object.Get())) break;
    }
    return 0;
}

bool GetProperty(IWbemClassObject& object, const wchar_t* name, CVariant& value) {
    // A null property also succeeds, as VT_NULL, so callers must check the type.
    return SUCCEEDED(object.Get(name, 0, &value, nullptr, nullptr));
}

}  // namespace CCUtil
