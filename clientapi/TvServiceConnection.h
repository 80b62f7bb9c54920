// How the client objects reach the running service: the Windows set-up gate, the secure creation
// of a service shim, the rule for errors that mean the service has gone, and the two ways a failed
// forward leaves error information for the caller.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <mutex>

namespace Torvan::TVQEL::ClientApi {

// Windows set-up (OOBE) state. The registry location is a parameter for tests only.
bool IsOOBENotComplete();
bool IsImageStateNotComplete(HKEY root = HKEY_LOCAL_MACHINE,
                             const wchar_t* subkey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State");

// Tests the set-up state until it was once found complete; from then on the process never
// tests again.
class OOBEGate {
public:
    using Probe = bool (*)();
    explicit OOBEGate(Probe probe = &IsOOBENotComplete) : m_probe(probe) {}
    OOBEGate(const OOBEGate&) = delete;
    OOBEGate& operator=(const OOBEGate&) = delete;

    static OOBEGate& Instance();

    // True while set-up is not complete: no connection may be made.
    bool IsNotComplete();

private:
    Probe m_probe;
    std::mutex m_mutex;
    bool m_tested = false;
    bool m_notComplete = false;
};

// The shim's error object stays the thread's error object when the shim says it sets one for
// its class.
void PassOnErrorInfo(IUnknown* shim, REFCLSID shimClassId);
// Makes a new error object with `text` as its description the thread's error object.
void SetErrorInfoFromText(BSTR text);

// Errors with which COM reports that the server of a proxy is gone: a pointer that gave one is
// dropped, and the next call connects afresh.
bool IsDisconnection(HRESULT hr);

// Creates the shim through its secure class factory (the service's class object).
HRESULT CreateServiceShim(REFCLSID shimClassId, REFIID shimIid, void** shim);

// One object's cached shim pointer, guarded by its own lock so that concurrent first calls make
// one connection; forwards take a reference of their own, so a pointer dropped by one thread
// stays valid for a call another thread is making on it.
template <class Shim> class ShimConnection {
public:
    ShimConnection(const CLSID& clsid, const IID& iid) : m_clsid(clsid), m_iid(iid) {}
    ~ShimConnection() { Drop(); }
    ShimConnection(const ShimConnection&) = delete;
    ShimConnection& operator=(const ShimConnection&) = delete;

    // S_OK with a reference the caller releases, else the failure of the gate or the creation.
    HRESULT Acquire(Shim** shim)
    {
        *shim = nullptr;
        if (OOBEGate::Instance().IsNotComplete())
            return E_FAIL;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_shim) {
            Shim* created = nullptr;
            const HRESULT hr = CreateServiceShim(m_clsid, m_iid, reinterpret_cast<void**>(&created));
            if (FAILED(hr))
                return hr;
            if (!created)
                return E_NOINTERFACE;
            m_shim = created;
        }
        m_shim->AddRef();
        *shim = m_shim;
        return S_OK;
    }

    // Forgets `used` when it is still the cached pointer (the service it belongs to is gone).
    void DropIf(Shim* used)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shim && m_shim == used) {
            m_shim->Release();
            m_shim = nullptr;
        }
    }

    void Drop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shim) {
            m_shim->Release();
            m_shim = nullptr;
        }
    }

    bool IsConnected()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_shim != nullptr;
    }

    const CLSID& ClassId() const { return m_clsid; }

private:
    const CLSID m_clsid;
    const IID m_iid;
    std::mutex m_mutex;
    Shim* m_shim = nullptr;
};

}  // namespace Torvan::TVQEL::ClientApi
