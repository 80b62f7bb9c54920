// The event sink the home-network product calls back: it answers "LumoEventDetected" and hands
// each well-formed event to the service's listener.
#pragma once

#include "base/ILumoListener.h"
#include "homenetwork/TvEventSink.h"

#include <atomic>
#include <mutex>

namespace Torvan::TVQEL {

class ShimCallBack final : public CTvEventSink, public CCOMHelper {
public:
    static constexpr DISPID kEventDetectedId = 4146001;  // "LumoEventDetected"
    static constexpr DISPID kFirstDynamicId = 0x4000100;  // the counter before any unlisted name

    // The count starts at 1: that reference is the creator's. The listener may be null.
    explicit ShimCallBack(ILumoListener* listener);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    virtual HRESULT InvokeUnknown(BSTR name, DISPPARAMS* params, VARIANT* result);
    virtual HRESULT DispatchEvent(std::int32_t eventId, SAFEARRAY* data);

    // Calls that arrive afterwards reach no listener: the worker detaches the sink before it lets
    // it go, since the product may keep its reference longer than the listener lives.
    void DetachListener() { m_listener = nullptr; }

private:
    ~ShimCallBack() override;

    // Several RPC threads may ask for names at once; the lock keeps the name record whole.
    std::mutex m_nameLock;
    BSTR m_unlistedName = nullptr;
    std::atomic<DISPID> m_lastDynamicId{kFirstDynamicId};
    std::atomic<ILumoListener*> m_listener;
};

}  // namespace Torvan::TVQEL
