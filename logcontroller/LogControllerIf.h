// The log controller as its exports see it, and the listener the connected-standby monitor calls.
#pragma once

#include <windows.h>

#include <string>

namespace ETWLogging {

// Every operation but Describe returns a Win32 error code.
class CLogControllerIf {
public:
    virtual ~CLogControllerIf() = default;
    virtual DWORD Start() = 0;
    virtual DWORD Stop(bool stopSession) = 0;
    virtual DWORD RestartSession() = 0;
    virtual DWORD FlushBuffers() = 0;
    virtual DWORD Init(const wchar_t* appId) = 0;
    virtual void Describe(std::wstring& out) = 0;
};

class ICStandbyListener {
public:
    // True when the machine enters connected standby, false when it leaves it.
    virtual void OnConnectedStandby(bool entering) = 0;

protected:
    ~ICStandbyListener() = default;
};

}  // namespace ETWLogging
