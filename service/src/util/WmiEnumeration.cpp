/*
 * Fetches one object from a WMI enumerator by repeating Next in short slices, checking between
 * slices for an abandoned call and for the total bound.
 */
#include "util/WmiEnumeration.h"

#include "util/BoundedCall.h"

#include <atomic>

namespace Torvan::TVQEL {

namespace {
std::atomic<DWORD> g_sliceMs{250};
std::atomic<DWORD> g_boundMs{60000};
}  // namespace

HRESULT NextWmiObject(IEnumWbemClassObject& objects, IWbemClassObject** object) {
    *object = nullptr;
    const DWORD bound = g_boundMs;
    const ULONGLONG started = GetTickCount64();
    for (;;) {
        if (BoundedCallAbandoned()) return WBEM_E_CALL_CANCELLED;
        ULONG returned = 0;
        IWbemClassObject* next = nullptr;
        const HRESULT hr = objects.Next(static_cast<long>(g_sliceMs.load()), 1, &next, &returned);
        if (returned == 1 && next) {
            *object = next;
            return S_OK;
        }
        if (next) next->Release();
        if (FAILED(hr)) return hr;
        // Any other success code without an object counts as the end.
        if (hr != WBEM_S_TIMEDOUT) return S_FALSE;
        // Tested after a slice, so with 250 and 60000 the wait can reach about 60250 ms.
        if (GetTickCount64() - started >= bound) return RPC_E_TIMEOUT;
    }
}

void SetWmiWaitsForTest(DWORD sliceMs, DWORD boundMs) {
    g_sliceMs = sliceMs;
    g_boundMs = boundMs;
}

}  // namespace Torvan::TVQEL
