// WMI access for the data providers: COM and COM security on the calling thread, a connection to
// a namespace, and the process-wide flag that says whether WMI may still be tried in this run.
#pragma once

#include "network/NetworkHandles.h"

#include <windows.h>
#include <wbemidl.h>

namespace CCUtil {

// True at start; every WMI failure clears it, and the device-data cache sets it again before
// each collection run. Once cleared, CWmi refuses at once for the rest of the run.
bool IsWmiUsable();
void SetWmiUsable(bool usable);

class CWmi {
public:
    CWmi() = default;
    // Uninitialises COM on the thread when this object initialised it.
    ~CWmi();
    CWmi(const CWmi&) = delete;
    CWmi& operator=(const CWmi&) = delete;

    // COM (multithreaded) and process COM security on the calling thread; security already set
    // for the process counts as success.
    HRESULT Initialize();
    // A connection to the namespace ("ROOT\CIMV2"); the caller owns the services pointer.
    HRESULT Initialize(const wchar_t* nameSpace, network::ComPtr<IWbemServices>& services);

private:
    bool m_initialized = false;
    network::ComPtr<IWbemLocator> m_locator;
};

}  // namespace CCUtil
