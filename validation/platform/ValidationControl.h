// The validation-control and utility objects the library hands out by name: each owns one
// driver-link engine and turns its replies into two words or into small result objects.
#pragma once

#include <windows.h>

#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/ResultSet.h"

namespace validation {

// A client's notification callback: slot 0 receives one set per notification, valid for the call.
struct IValidationCallback {
    virtual void STDMETHODCALLTYPE OnResults(IResultSet* results) = 0;

protected:
    ~IValidationCallback() = default;
};

// "ZkrValidationControl" and "ZkrValidationControl2". The words are {statusFlags, privilegeMask}.
struct IZkrValidationControl {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() = 0;
    virtual DWORD STDMETHODCALLTYPE SetCallback(IValidationCallback* callback, DWORD notificationFlags) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryProcess(DWORD processId, DWORD* words) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFile(const wchar_t* path, DWORD flags, DWORD* words) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryCertificate(DWORD encodingType, const BYTE* data, DWORD length,
                                                     DWORD* words) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryProcessModules(DWORD processId, DWORD reserved, IResultSet** out) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFileResult(const wchar_t* path, DWORD flags, IFileResult** out) = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFileChains(const wchar_t* path, DWORD flags, IChainResult** out) = 0;

protected:
    ~IZkrValidationControl() = default;
};

// What the three interface objects and the callback adapter share: their engine, created on
// demand, and the library's module reference for as long as they live.
class EngineHolder {
public:
    EngineHolder();
    EngineHolder(const EngineHolder&) = delete;
    EngineHolder& operator=(const EngineHolder&) = delete;

    virtual const wchar_t* EngineLinkInfoText();
    // 0 with an engine (the flag's low byte chooses the newer protocol), else 31.
    virtual DWORD Init(DWORD protocolFlag);
    virtual ~EngineHolder();

protected:
    IVldTrustControl* engine_ = nullptr;
    DWORD protocol_ = 0;
};

// Factories: the object with 0 in `code`, or null with 14 or 31.
IZkrValidationControl* CreateZkrValidationControl(DWORD* code);
IZkrValidationControl* CreateZkrValidationControl2(DWORD* code);

}  // namespace validation
