// The two bases of the home-network event sink: an IDispatch without type information whose
// Invoke the sink supplies, and the sink's own reference count.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <cstdint>

namespace Torvan::TVQEL {

class CTvEventSink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

protected:
    ~CTvEventSink() = default;
};

class CCOMHelper {
public:
    virtual ~CCOMHelper() = default;

    std::int32_t AddReference() { return ++m_count; }
    // Destroys the object when this was the last reference (a count of 1 or less before).
    std::int32_t ReleaseReference() {
        const std::int32_t before = m_count.fetch_sub(1);
        if (before <= 1) {
            delete this;
            return 0;
        }
        return before - 1;
    }

protected:
    explicit CCOMHelper(std::int32_t count) : m_count(count) {}

private:
    std::atomic<std::int32_t> m_count;
};

}  // namespace Torvan::TVQEL
