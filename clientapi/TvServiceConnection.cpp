/*
 * Groups the steps around reaching the service: telling whether Windows set-up has finished,
 * creating the shim, recognising a lost connection and carrying error information to the caller.
 * The set-up answer comes from OOBEComplete where kernel32 exports it, otherwise from the
 * ImageState registry value. OOBEGate runs its probe under a mutex and stops asking once the probe
 * has reported completion.
 */
#include "clientapi/TvServiceConnection.h"

#include "moduletrust/ModuleTrust.h"

#include <oleauto.h>

#include <cwchar>

namespace Torvan::TVQEL::ClientApi {

bool IsOOBENotComplete()
{
    using OOBECompleteFn = BOOL(WINAPI*)(PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto oobeComplete =
        kernel ? reinterpret_cast<OOBECompleteFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "OOBEComplete")))
               : nullptr;
    if (!oobeComplete)
        return IsImageStateNotComplete();
    BOOL complete = 0;
    const BOOL result = oobeComplete(&complete);
    // A failed query counts as not complete, the reverse of the registry test, where a missing key
    // or value counts as complete.
    return !(result == 1 && complete == 1);
}

bool IsImageStateNotComplete(HKEY root, const wchar_t* subkey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    wchar_t text[MAX_PATH + 1] = {};
    DWORD type = 0;
    DWORD size = MAX_PATH * sizeof(wchar_t);
    const LSTATUS status = RegQueryValueExW(key, L"ImageState", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // size is in bytes and may include the terminator: 42 bytes make 21 characters, trimmed to the
    // 20 of IMAGE_STATE_COMPLETE. The comparison after it is exact, case included.
    std::size_t length = size / sizeof(wchar_t);
    while (length > 0 && text[length - 1] == L'\0')
        --length;
    static constexpr wchar_t kComplete[] = L"IMAGE_STATE_COMPLETE";
    const std::size_t completeLength = sizeof(kComplete) / sizeof(wchar_t) - 1;
    return !(length == completeLength && std::wmemcmp(text, kComplete, completeLength) == 0);
}

OOBEGate& OOBEGate::Instance()
{
    static OOBEGate gate;
    return gate;
}

bool OOBEGate::IsNotComplete()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While set-up is unfinished each call probes again, so the gate opens without a restart of
    // the process.
    if (!m_tested || m_notComplete) {
        m_tested = true;
        m_notComplete = m_probe();
    }
    return m_notComplete;
}

void PassOnErrorInfo(IUnknown* shim, REFCLSID shimClassId)
{
    if (!shim)
        return;
    ISupportErrorInfo* support = nullptr;
    if (FAILED(shim->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) || !support)
        return;
    if (support->InterfaceSupportsErrorInfo(shimClassId) == S_OK) {
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info) {
            // GetErrorInfo took the object off the thread, so it has to be set again for the
            // caller to find it.
            SetErrorInfo(0, info);
            info->Release();
        }
    }
    support->Release();
}

void SetErrorInfoFromText(BSTR text)
{
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create)
        return;
    create->SetDescription(text);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

bool IsDisconnection(HRESULT hr)
{
    // The 0x8007 cases are Win32 codes wrapped as HRESULTs: 1722 is 0x6BA, giving 0x800706BA. A
    // failure not listed here leaves the client's current connection in place.
    switch (static_cast<unsigned long>(hr)) {
    case 0x80010108UL:  // RPC_E_DISCONNECTED
    case 0x80010007UL:  // RPC_E_SERVER_DIED
    case 0x80010012UL:  // RPC_E_SERVER_DIED_DNE
    case 0x800401FDUL:  // CO_E_OBJNOTCONNECTED
    case 0x800706BAUL:  // RPC_S_SERVER_UNAVAILABLE
    case 0x800706BEUL:  // RPC_S_CALL_FAILED
    case 0x800706BFUL:  // RPC_S_CALL_FAILED_DNE
        return true;
    default:
        return false;
    }
}

HRESULT CreateServiceShim(REFCLSID shimClassId, REFIID shimIid, void** shim)
{
    return ModuleTrust::SecureCreateInstance(shimClassId, nullptr, CLSCTX_ALL, shimIid, shim, true,
                                             ModuleTrust::kClientSecureFactoryIid);
}

}  // namespace Torvan::TVQEL::ClientApi
