// Test pieces of the home-network integration: automation values built in one line, a listener
// that keeps copies of what reaches it, a stand-in for the product's automation object, and a
// cloud data SDK that records the records written to it.
#pragma once

#include "base/ILumoListener.h"
#include "cdc/ITvCdcSdk.h"

#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace homenettest {

using namespace Torvan::TVQEL;

// The VARIANT owns a newly allocated BSTR, so somebody has to free it. The tests do this by
// passing the value into an Array, which copies the string and then clears its own view of it.
inline VARIANT Text(const wchar_t* text) {
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}
inline VARIANT I4(std::int32_t value) {
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
// A separate helper from I4 because the type tag matters: Describe renders 5 as "ui4:5" here and
// as "i4:5" there, so a comparison also catches a value sent with the wrong signedness.
inline VARIANT UI4(std::uint32_t value) {
    VARIANT v{};
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
}
// VARIANT_TRUE is -1 (all bits set), not 1, so a C++ bool must be mapped rather than assigned
// straight to boolVal.
inline VARIANT Bool(bool value) {
    VARIANT v{};
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
// Zero initialisation gives VT_EMPTY. It fills the positions of a fixed layout that a test does
// not care about, so the values after it keep their indexes.
inline VARIANT Empty() { return VARIANT{}; }

// A one-dimensional array of VARIANT (lower bound 0) owning copies of the values it was given;
// the given values are cleared.
class Array {
public:
    // SafeArrayPutElement makes a deep copy, including strings and nested arrays. The loop
    // variable is a plain bitwise copy that shares the caller's BSTR or SAFEARRAY pointer, so
    // clearing it frees the caller's original. After construction the VARIANTs that were passed in
    // still hold the old pointers and must be neither read nor cleared again.
    Array(std::initializer_list<VARIANT> values) : m_array(SafeArrayCreateVector(VT_VARIANT, 0, values.size())) {
        LONG i = 0;
        for (VARIANT value : values) {
            SafeArrayPutElement(m_array, &i, &value);
            VariantClear(&value);
            ++i;
        }
    }
    // Same ownership rule as the list constructor, for layouts whose length is decided at run
    // time. A vector passed here keeps its elements, but their strings have been freed, so it must
    // not be used to build a second Array.
    explicit Array(const std::vector<VARIANT>& values) : m_array(SafeArrayCreateVector(VT_VARIANT, 0, values.size())) {
        LONG i = 0;
        for (VARIANT value : values) {
            SafeArrayPutElement(m_array, &i, &value);
            VariantClear(&value);
            ++i;
        }
    }
    // Copying is ruled out because two objects with the same m_array would both destroy it.
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() {
        if (m_array) SafeArrayDestroy(m_array);
    }
    // The array is lent, not given: the Array still destroys it, so a callee may read it during
    // the call but must not destroy it. Returns null once Element has been called.
    SAFEARRAY* Get() const { return m_array; }
    // The array as a list element (VT_ARRAY | VT_VARIANT), handed over.
    VARIANT Element() {
        VARIANT v{};
        v.vt = VT_ARRAY | VT_VARIANT;
        // Clearing m_array makes the destructor skip SafeArrayDestroy, so the returned VARIANT is
        // the sole owner. This lets a local Array build a nested element and return it, as
        // NodeElement does.
        v.parray = std::exchange(m_array, nullptr);
        return v;
    }

private:
    SAFEARRAY* m_array;
};

// The texts and 32-bit integers of an array of VARIANT, as the tests compare them.
inline std::vector<std::wstring> Describe(SAFEARRAY* array) {
    std::vector<std::wstring> out;
    // These starting bounds describe an empty range. If the bound calls fail, as they do for a
    // null array, they stay in place and the result is an empty vector.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        VARIANT v{};
        SafeArrayGetElement(array, &i, &v);
        if (v.vt == VT_BSTR)
            out.push_back(v.bstrVal);
        else if (v.vt == VT_I4)
            out.push_back(L"i4:" + std::to_wstring(v.lVal));
        else if (v.vt == VT_UI4)
            out.push_back(L"ui4:" + std::to_wstring(v.ulVal));
        else
            out.push_back(L"vt:" + std::to_wstring(v.vt));
        // SafeArrayGetElement returned a copy with its own string, which has to be freed on every
        // pass.
        VariantClear(&v);
    }
    return out;
}

class RecordingListener : public ILumoListener {
public:
    // The array belongs to the caller and may be gone after the call, so its contents are turned
    // into texts at once. The lock lets the test thread read Events while another thread is
    // delivering.
    void OnEvent(std::int32_t type, SAFEARRAY* data) override {
        // Thrown before the lock and before recording, so a faulting call leaves no trace in
        // events.
        if (throwing) throw std::runtime_error("listener fault");
        std::lock_guard<std::mutex> lock(m_mutex);
        events.push_back({type, Describe(data)});
    }
    // Returns a copy made under the lock, so a test can inspect it while further events arrive.
    std::vector<std::pair<std::int32_t, std::vector<std::wstring>>> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return events;
    }
    std::atomic<bool> throwing{false};

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::int32_t, std::vector<std::wstring>>> events;
};

// Stands in for the product's automation object: answers the three method names, records every
// call with its arguments (in the method's own order), keeps the registered sink and answers
// with the HRESULT and result value a test sets per call ("postLumoEvent 145" or the method name).
class FakeLumo : public IDispatch {
public:
    struct Call {
        std::wstring method;
        std::vector<std::wstring> arguments;  // described as by Describe, arrays flattened in braces
    };

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            // The pointer handed out carries its own reference, which the caller must release. A
            // client that forgets to do so shows up as refs above 1 at the end.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        namesLcid = lcid;
        const std::wstring name = names[0];
        // Knows one name per request, without argument names. Setting unknownName to one of the
        // three methods makes that method look missing while the other two still resolve.
        if (count != 1 || m_ids.count(name) == 0 || name == unknownName) return DISP_E_UNKNOWNNAME;
        ids[0] = m_ids.at(name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        invokeLcid = lcid;
        Call call;
        // Turns the id back into its name so that the recorded call is readable. An id outside
        // m_ids leaves the name empty.
        for (const auto& [name, known] : m_ids)
            if (known == id) call.method = name;
        // A call must be a plain method call whose result was preset to VT_UI4 with value 0.
        // Anything else gets a "?" on its name, which makes a comparison of methods fail and also
        // stops the call from matching a prepared answer.
        if (flags != DISPATCH_METHOD || !result || result->vt != VT_UI4 || result->ulVal != 0) call.method += L"?";
        // rgvarg holds the arguments last first.
        for (UINT i = params->cArgs; i-- > 0;) {
            const VARIANT& v = params->rgvarg[i];
            if (v.vt == VT_I4)
                call.arguments.push_back(L"i4:" + std::to_wstring(v.lVal));
            else if (v.vt == (VT_ARRAY | VT_VARIANT) || v.vt == (VT_ARRAY | VT_I4)) {
                // The prefix separates the two array types: integers 105 and 137 become
                // "i4[105,137]", while an array of VARIANT holding the same numbers becomes
                // "[i4:105,i4:137]".
                std::wstring text = v.vt == (VT_ARRAY | VT_I4) ? L"i4[" : L"[";
                if (v.vt == (VT_ARRAY | VT_I4)) {
                    LONG upper = -1;
                    SafeArrayGetUBound(v.parray, 1, &upper);
                    for (LONG k = 0; k <= upper; ++k) {
                        LONG value = 0;
                        SafeArrayGetElement(v.parray, &k, &value);
                        text += (k ? L"," : L"") + std::to_wstring(value);
                    }
                } else {
                    auto items = Describe(v.parray);
                    for (std::size_t k = 0; k < items.size(); ++k) text += (k ? L"," : L"") + items[k];
                }
                call.arguments.push_back(text + L"]");
            } else if (v.vt == VT_DISPATCH) {
                call.arguments.push_back(L"dispatch");
                // The argument is borrowed for the duration of the call, so keeping the sink needs
                // a reference of its own. A sink from an earlier registration is given back first,
                // so at most one is held.
                if (sink) sink->Release();
                sink = v.pdispVal;
                sink->AddRef();
            } else {
                call.arguments.push_back(L"vt:" + std::to_wstring(v.vt));
            }
        }
        std::wstring key = call.method;
        // The first argument has been recorded as "i4:145"; dropping the three characters "i4:"
        // leaves "145", so the key becomes "postLumoEvent 145". This lets a test answer one event
        // id differently from the others.
        if (call.method == L"postLumoEvent" && !call.arguments.empty()) key += L" " + call.arguments[0].substr(3);
        // Recorded before the answer is looked up, so calls that are made to fail appear in the
        // list too.
        calls.push_back(call);
        // The sink is dropped whatever answer was prepared for the method, so Fire returns
        // E_UNEXPECTED afterwards.
        if (call.method == L"unregisterForLumoEvents" && sink) {
            sink->Release();
            sink = nullptr;
        }
        const auto answer = answers.find(key);
        // Without a prepared answer the call succeeds and the result keeps the zero the caller put
        // there.
        if (answer == answers.end()) return S_OK;
        result->vt = VT_UI4;
        result->ulVal = answer->second.second;
        return answer->second.first;
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return calls;
    }
    // Short form of Calls for comparing sequences: "registerForLumoEvents" stays as it is, while a
    // post carries its event id, as in "postLumoEvent 143". Works on the copy from Calls, so it
    // takes no lock itself.
    std::vector<std::wstring> Methods() {
        std::vector<std::wstring> out;
        for (const auto& c : Calls()) out.push_back(c.method + (c.method == L"postLumoEvent" ? L" " + c.arguments[0].substr(3) : L""));
        return out;
    }
    // The product's side of an event: the sink's "LumoEventDetected" with (id, data).
    HRESULT Fire(std::int32_t id, SAFEARRAY* data) {
        IDispatch* target = nullptr;
        {
            // The sink is picked up with an extra reference under the lock, and the lock is
            // released before the sink is called. An unregister during the call then cannot free
            // the sink, and a sink that calls back into this object does not deadlock on m_mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            target = sink;
            if (target) target->AddRef();
        }
        if (!target) return E_UNEXPECTED;
        LPOLESTR name = const_cast<LPOLESTR>(L"LumoEventDetected");
        DISPID dispid = 0;
        HRESULT hr = target->GetIDsOfNames(IID_NULL, &name, 1, 0, &dispid);
        // Arguments go last first, so the data sits at index 0 and the id at index 1. The VARIANTs
        // are not cleared afterwards, because the array still belongs to the caller of Fire.
        VARIANT args[2] = {};
        args[0].vt = VT_ARRAY | VT_VARIANT;
        args[0].parray = data;
        args[1] = I4(id);
        DISPPARAMS params{args, nullptr, 2, 0};
        if (SUCCEEDED(hr)) hr = target->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        target->Release();
        return hr;
    }

    // Keyed by method name, or by name and event id for posts; the pair holds the HRESULT and the
    // result value. Tests fill it while no worker is running, since Invoke reads it from the
    // worker's calls.
    std::map<std::wstring, std::pair<HRESULT, std::uint32_t>> answers;
    std::wstring unknownName;
    // Starts at 1 for the fixture's own hold, so a client that balances its references brings it
    // back to exactly 1.
    std::atomic<ULONG> refs{1};
    LCID namesLcid = 0, invokeLcid = 0;
    IDispatch* sink = nullptr;

private:
    std::mutex m_mutex;
    std::vector<Call> calls;
    const std::map<std::wstring, DISPID> m_ids = {
        {L"postLumoEvent", 1}, {L"registerForLumoEvents", 2}, {L"unregisterForLumoEvents", 3}};
};

// Records the network-and-device writes; refuses, as the store does, a sighting without a
// last-seen time (after the device was written).
class RecordingCdcSdk : public ITvCdcSdk {
public:
    struct Write {
        CdcNetworkRecord network;
        CdcDeviceRecord device;
    };
    std::int32_t AddRef() override { return ++refs; }
    std::int32_t Release() override { return --refs; }
    void Initialize(const std::wstring&) override {}
    void GetData(const std::wstring&, const std::wstring&, std::wstring&) override {}
    void SetData(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&, std::int32_t,
                 const std::wstring&) override {}
    void Subscribe(const std::wstring&, const std::wstring&, std::shared_ptr<ITvCdcCallback>) override {}
    void Unsubscribe(const std::wstring&, const std::wstring&) override {}
    void ResetTTLForService(const std::wstring&, const std::wstring&) override {}
    void StartDiscovery(const std::wstring& appId) override {
        calls.push_back(L"StartDiscovery " + appId);
        // The call is recorded before the refusal, but a refused id does not enter apps, so
        // HasDiscoveryApps reflects accepted starts.
        if (appId.empty()) throw CTvCDCException(L"appid is empty");
        apps.push_back(appId);
    }
    void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId, const std::wstring& deviceId,
                              std::wstring& list) override {
        calls.push_back(L"GetDiscoveredDevices " + appId + L"|" + networkId + L"|" + deviceId);
        list = L"devices";
    }
    bool StopDiscovery(const std::wstring& appId) override {
        calls.push_back(L"StopDiscovery " + appId);
        // Removes every entry equal to the id, so one stop undoes repeated starts of the same app.
        // It answers true even if the id was not there.
        std::erase(apps, appId);
        return true;
    }
    bool HasDiscoveryApps() override { return !apps.empty(); }
    void RefreshDiscovery(std::int32_t interval) override { calls.push_back(L"RefreshDiscovery " + std::to_wstring(interval)); }
    bool UpdateDevice(const CdcDeviceRecord& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(L"UpdateDevice");
        devices.push_back(device);
        return true;
    }
    bool UpdateNetworkAndDevice(const CdcNetworkRecord& network, const CdcDeviceRecord& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before the check, so a refused sighting still appears in Writes. Tests can
        // therefore inspect what the handler tried to write, and the count covers attempts rather
        // than accepted records.
        writes.push_back({network, device});
        for (const auto& e : network.entries)
            if (e.lastSeen.empty()) throw CTvCDCException(L"StoreNetwork failed");
        return true;
    }
    bool RemoveDevice(const CdcDeviceRecord& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(device.isLocal ? L"RemoveDevice local" : L"RemoveDevice");
        return true;
    }
    // Refuses the first `refuseReplace` replacements, as a locked store does.
    bool ReplaceLocalDevice(const CdcDeviceRecord& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(L"ReplaceLocalDevice");
        // With refuseReplace at 2, the first two calls return false and store nothing, and the
        // third stores the device. Every attempt is still listed in calls.
        if (refuseReplace > 0) {
            --refuseReplace;
            return false;
        }
        devices.push_back(device);
        return true;
    }
    int refuseReplace = 0;
    virtual ~RecordingCdcSdk() = default;

    std::vector<Write> Writes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return writes;
    }
    std::atomic<std::int32_t> refs{1};
    std::vector<std::wstring> calls;
    std::vector<std::wstring> apps;
    std::vector<CdcDeviceRecord> devices;  // what UpdateDevice and ReplaceLocalDevice stored

private:
    std::mutex m_mutex;
    std::vector<Write> writes;
};

}  // namespace homenettest
