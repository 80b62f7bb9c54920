// The next object of a WMI enumeration, waited for in short slices: a provider that never answers
// holds the wait no longer than its bound, and not at all once the bounded call around it is
// given up (a stop, or its caller's own bound).
#pragma once

#include <windows.h>
#include <wbemidl.h>

namespace Torvan::TVQEL {

// S_OK with a new reference in *object; S_FALSE at the end of the enumeration; RPC_E_TIMEOUT when
// the bound passed without an object; WBEM_E_CALL_CANCELLED when the caller stopped waiting;
// otherwise the enumerator's own failure. *object is null unless S_OK.
HRESULT NextWmiObject(IEnumWbemClassObject& objects, IWbemClassObject** object);

// Test seam: the slice of one Next call and the bound of one object.
void SetWmiWaitsForTest(DWORD sliceMs, DWORD boundMs);

}  // namespace Torvan::TVQEL
