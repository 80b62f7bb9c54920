// Test helpers for the system data provider: scripted WMI answers (per query text), CPUID
// registers, genuine state and OS numbers, and a run of the provider under a policy.
#pragma once

#include "FT/BasicPolicy.h"
#include "FT/SystemDataProvider.h"

#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace DAClient::systemtest {

// An owned VARIANT that can be copied into the scripted objects.
class Value {
public:
    // VariantCopy and VariantClear look at the type already stored, so the VARIANT has to be
    // initialized before either may touch it. The copy constructor delegates here for that reason.
    Value() { VariantInit(&m_value); }
    Value(const Value& other) : Value() { VariantCopy(&m_value, const_cast<VARIANT*>(&other.m_value)); }
    Value& operator=(const Value& other) {
        // VariantCopy releases the old content and duplicates strings and arrays, so two Values
        // never share a BSTR or SAFEARRAY.
        if (this != &other) VariantCopy(&m_value, const_cast<VARIANT*>(&other.m_value));
        return *this;
    }
    // Frees the string or array that the helpers below placed in the VARIANT, so nobody else may
    // free what Raw() exposes.
    ~Value() { VariantClear(&m_value); }
    // Writing through this reference does not release earlier content. The helpers therefore fill
    // only a freshly built Value.
    VARIANT& Raw() { return m_value; }
    const VARIANT& Raw() const { return m_value; }

private:
    VARIANT m_value;
};

inline Value Text(const wchar_t* text) {
    Value v;
    v.Raw().vt = VT_BSTR;
    v.Raw().bstrVal = SysAllocString(text);
    return v;
}

// The type is signed 32-bit, so a caller with a larger unsigned number, such as 0x80000000, has to
// cast it and passes the same bits.
inline Value Int(std::int32_t number) {
    Value v;
    v.Raw().vt = VT_I4;
    v.Raw().lVal = number;
    return v;
}

inline Value Byte(std::uint8_t number) {
    Value v;
    v.Raw().vt = VT_UI1;
    v.Raw().bVal = number;
    return v;
}

inline Value Null() {
    Value v;
    v.Raw().vt = VT_NULL;
    return v;
}

// An empty list gives an array with no elements, which is different from a Null() value.
inline Value Texts(std::initializer_list<const wchar_t*> texts) {
    Value v;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    LONG index = 0;
    for (const wchar_t* text : texts) {
        BSTR element = SysAllocString(text);
        SafeArrayPutElement(array, &index, element);
        // SafeArrayPutElement stored its own copy of the string, so the temporary one is released
        // here.
        SysFreeString(element);
        ++index;
    }
    v.Raw().vt = VT_ARRAY | VT_BSTR;
    v.Raw().parray = array;
    return v;
}

inline Value Ints(std::initializer_list<std::int32_t> numbers) {
    Value v;
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(numbers.size()));
    LONG index = 0;
    for (std::int32_t number : numbers) {
        // Numbers are passed by address, whereas a BSTR is passed as the pointer itself.
        SafeArrayPutElement(array, &index, &number);
        ++index;
    }
    v.Raw().vt = VT_ARRAY | VT_I4;
    v.Raw().parray = array;
    return v;
}

using WmiObject = std::map<std::wstring, Value>;

// WMI answers by query text; a query without answers returns no objects. Every query asked is
// recorded as "namespace|query".
struct ScriptedWmi {
    std::map<std::wstring, std::vector<WmiObject>> answers;
    std::vector<std::wstring> asked;
    std::map<std::wstring, std::uint32_t> failing;  // query text -> result of the runner

    // The runner holds the shared pointer, so the script outlives the machine that made it, and
    // answers added after Sources() are still seen. The argument must be the owner of this same
    // object.
    WmiQueryRunner Runner(const std::shared_ptr<ScriptedWmi>& self) const {
        return [self](const wchar_t* nameSpace, const wchar_t* query, const CCUtil::WmiQueryText&,
                      const WmiObjectVisitor& visit) -> std::uint32_t {
            // Recorded before the failure check, so refused queries show up in the list as well.
            self->asked.push_back(std::wstring(nameSpace) + L"|" + query);
            if (auto failed = self->failing.find(query); failed != self->failing.end()) return failed->second;
            // Indexing adds an empty list for an unscripted query, which then succeeds with no
            // objects.
            for (const auto& object : self->answers[query]) {
                const WmiPropertyReader property = [&object](const wchar_t* name, CCUtil::CVariant& value) {
                    auto found = object.find(name);
                    // Names are compared exactly, including case. A missing property returns false
                    // and leaves the caller's variant as it was, while a Null() one returns true.
                    if (found == object.end()) return false;
                    return SUCCEEDED(VariantCopy(&value, const_cast<VARIANT*>(&found->second.Raw())));
                };
                // A visitor that returns false ends the enumeration early, and the query still
                // counts as successful.
                if (!visit(property)) break;
            }
            return 0;
        };
    }
};

// Sources() copies the switches, registers and numbers by value, so set them before calling it;
// later changes do not reach a provider. Only the WMI script stays shared.
struct ScriptedMachine {
    std::shared_ptr<ScriptedWmi> wmi = std::make_shared<ScriptedWmi>();
    bool wmiLoaded = true;
    std::map<std::uint32_t, CpuidRegisters> cpuid;
    HRESULT genuineResult = S_OK;
    std::int32_t genuineState = 0;
    bool osKnown = true;
    std::int32_t os[3] = {10, 0, 19045};

    SystemDataSources Sources() const {
        SystemDataSources sources;
        const bool loaded = wmiLoaded;
        sources.wmiLoaded = [loaded] { return loaded; };
        sources.wmi = wmi->Runner(wmi);
        const auto registers = cpuid;
        sources.cpuid = [registers](std::uint32_t leaf) {
            auto found = registers.find(leaf);
            // A leaf that was not scripted answers with all registers zero.
            return found != registers.end() ? found->second : CpuidRegisters{};
        };
        const HRESULT result = genuineResult;
        const std::int32_t state = genuineState;
        sources.genuineState = [result, state](const GUID&, std::int32_t& out) {
            if (SUCCEEDED(result)) out = state;
            return result;
        };
        const bool known = osKnown;
        const std::int32_t major = os[0], minor = os[1], build = os[2];
        sources.osBuildInfo = [=](std::int32_t& a, std::int32_t& b, std::int32_t& c) {
            if (!known) return false;
            a = major;
            b = minor;
            c = build;
            return true;
        };
        return sources;
    }
};

// CPUID leaf 0 registers for a 12-character vendor text (EBX, EDX, ECX order).
inline CpuidRegisters VendorRegisters(const char (&vendor)[13]) {
    CpuidRegisters registers{};
    // The array is in EAX, EBX, ECX, EDX order, so "ABCDEFGHIJKL" puts ABCD in element 1, EFGH in
    // 3 and IJKL in 2. Element 0 stays zero.
    std::memcpy(&registers[1], vendor, 4);
    std::memcpy(&registers[3], vendor + 4, 4);
    std::memcpy(&registers[2], vendor + 8, 4);
    return registers;
}

// Runs a provider with these sources under a policy of the names.
inline ItemList Collect(SystemDataSources sources, NameList names, std::uint32_t* status = nullptr) {
    TSafePtr<IDataProvider> provider(new CSystemDataProvider(std::move(sources)));
    // The policy has to be set before the run, because without one the provider returns 1 and no
    // items.
    provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(std::move(names))));
    ItemList out;
    const std::uint32_t result = provider->GetSerializedData(out);
    if (status) *status = result;
    return out;
}

// The values of one name, in order.
inline std::vector<std::wstring> ValuesOf(const ItemList& items, const std::wstring& name) {
    std::vector<std::wstring> values;
    for (const auto& [key, value] : items) {
        if (key == name) values.push_back(value);
    }
    return values;
}

}  // namespace DAClient::systemtest
