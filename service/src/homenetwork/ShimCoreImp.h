// The home-network product's automation object, called by method name through IDispatch.
#pragma once

#include "network/NetworkHandles.h"

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

namespace Torvan::TVQEL {

class ShimCoreImp {
public:
    // The slot the object's creation fills; empty until then.
    void** ObjectSlot() { return m_object.PutVoid(); }
    bool HasObject() const { return static_cast<bool>(m_object); }

    HRESULT InvokeFunction(const wchar_t* method, DISPPARAMS& params, VARIANT& result, WORD flags);

    // The product's three methods wait for its answer at most boundMs, and not at all once stop
    // (may be null) is set; a call left behind answers RPC_E_TIMEOUT or E_ABORT.
    void SetCallBound(HANDLE stop, DWORD boundMs) {
        m_stop = stop;
        m_boundMs = boundMs;
    }
    static constexpr DWORD kCallBoundMs = 60000;

    // The failed call's negative HRESULT, 1 when the product answered a non-zero value, else 0.
    // `data` (an array of VARIANT) is copied for the call and left to its owner.
    std::int32_t postLumoEvent(std::int32_t eventId, SAFEARRAY* data, std::int32_t value, std::uint32_t* result);
    // `ids` holds VT_I4; both arguments are copied for the call and left to their owners.
    HRESULT registerForLumoEvents(const VARIANT& sink, SAFEARRAY* ids, std::uint32_t* result);
    HRESULT unregisterForLumoEvents(std::uint32_t* result);

private:
    // Calls `method` with the arguments in the method's own order and returns the answer's value.
    HRESULT Call(const wchar_t* method, VARIANT* arguments, UINT count, std::uint32_t& value);

    network::ComPtr<IDispatch> m_object;
    HANDLE m_stop = nullptr;
    DWORD m_boundMs = kCallBoundMs;
};

}  // namespace Torvan::TVQEL
