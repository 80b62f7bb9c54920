/*
 * Answers a late-bound caller in two steps: GetIDsOfNames turns a name into an id, and Invoke acts
 * on that id. The event name has a fixed id, and its calls must pass an argument check before
 * DispatchEvent forwards them. Any other single name is accepted too, and calls to it succeed
 * without effect. The object lives by its own reference count.
 */
#include "homenetwork/ShimCallBack.h"

#include <cwchar>

namespace Torvan::TVQEL {

ShimCallBack::ShimCallBack(ILumoListener* listener) : CCOMHelper(1), m_listener(listener) {}

ShimCallBack::~ShimCallBack() { SysFreeString(m_unlistedName); }

HRESULT STDMETHODCALLTYPE ShimCallBack::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        // The caller's reference is counted before the pointer goes out. The cast picks the
        // IDispatch base, since the class also derives from CCOMHelper.
        AddRef();
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ShimCallBack::AddRef() { return static_cast<ULONG>(AddReference()); }

// The last release deletes through CCOMHelper's virtual destructor, which reaches the private one
// here.
ULONG STDMETHODCALLTYPE ShimCallBack::Release() { return static_cast<ULONG>(ReleaseReference()); }

HRESULT STDMETHODCALLTYPE ShimCallBack::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (count != 1) return E_FAIL;
    if (!names || !names[0] || !ids) return E_INVALIDARG;
    if (std::wcscmp(names[0], L"LumoEventDetected") == 0) {
        ids[0] = kEventDetectedId;
        return S_OK;
    }
    // Each request takes a new id, even for a repeated name: the first gets 0x4000101, the next
    // 0x4000102. Only the latest name is kept.
    std::lock_guard<std::mutex> lock(m_nameLock);
    SysFreeString(m_unlistedName);
    m_unlistedName = SysAllocString(names[0]);
    ids[0] = ++m_lastDynamicId;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ShimCallBack::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                               EXCEPINFO*, UINT* argumentError) {
    try {
        if (id == kEventDetectedId) {
            if (!params || params->cArgs != 2 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
            // Arguments arrive last first: rgvarg[1] is the event id, rgvarg[0] the data.
            if (params->rgvarg[1].vt != VT_I4) {
                if (argumentError) *argumentError = 1;
                return DISP_E_TYPEMISMATCH;
            }
            if (params->rgvarg[0].vt != (VT_ARRAY | VT_VARIANT)) {
                if (argumentError) *argumentError = 0;
                return DISP_E_TYPEMISMATCH;
            }
            return DispatchEvent(params->rgvarg[1].lVal, params->rgvarg[0].parray);
        }
        // Only the newest dynamic id matches; an older one falls through to the plain S_OK below.
        if (id == m_lastDynamicId) {
            std::lock_guard<std::mutex> lock(m_nameLock);
            return InvokeUnknown(m_unlistedName, params, result);
        }
        return S_OK;
    } catch (...) {
        // A fault in one event's data loses that event only; the product must not see it.
        return S_OK;
    }
}

HRESULT ShimCallBack::InvokeUnknown(BSTR, DISPPARAMS*, VARIANT* result) {
    if (result) VariantInit(result);
    return S_OK;
}

HRESULT ShimCallBack::DispatchEvent(std::int32_t eventId, SAFEARRAY* data) {
    // One load serves both the test and the call, so DetachListener cannot null the pointer
    // between them.
    if (ILumoListener* listener = m_listener) listener->OnEvent(eventId, data);
    return S_OK;
}

}  // namespace Torvan::TVQEL
