/*
 * Sets up COM on the calling thread and connects to a WMI namespace, with a process-wide flag that
 * stops further attempts after a failure. The overload that takes a namespace runs the plain
 * Initialize first, so callers need only one call. Services obtained here should be released
 * before the CWmi object goes, since its destructor may shut COM down on the thread.
 */
#include "FT/CCUtilWmi.h"

#include "base/ComValues.h"
#include "etwlogging/TvQELLogger.h"

#include <atomic>

namespace CCUtil {

namespace {
constexpr wchar_t kMethod[] = L"CCUtil::CWmi::Initialize";
constexpr CLSID kWbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

std::atomic<bool> g_wmiUsable{true};

// Logs the failure, clears the flag and hands the result back.
HRESULT Fail(const wchar_t* message, HRESULT hr) {
    // The message is used as the format string, so it must hold exactly one %ld for the result.
    QELLOG_WARN(kMethod, message, static_cast<long>(hr));
    g_wmiUsable = false;
    return hr;
}
}  // namespace

bool IsWmiUsable() { return g_wmiUsable; }
void SetWmiUsable(bool usable) { g_wmiUsable = usable; }

CWmi::~CWmi() {
    if (!m_initialized) return;
    // The locator has to be released while COM is still up, so it cannot wait for the member's own
    // destructor.
    m_locator.Reset();
    CoUninitialize();
}

HRESULT CWmi::Initialize() {
    if (!g_wmiUsable) {
        QELLOG_WARN(kMethod, L"wmi should not be tried as thre might be a problem");
        return E_FAIL;
    }
    if (m_initialized) return S_OK;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return Fail(L"CoInitializeEx failed with HRESULT = %ld", hr);
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                              nullptr, EOAC_NONE, nullptr);
    if (SUCCEEDED(hr) || hr == RPC_E_TOO_LATE) {
        m_initialized = true;
        return S_OK;
    }
    Fail(L"CoInitializeSecurity failed with HRESULT = %ld", hr);
    // Balances CoInitializeEx here, because m_initialized is still false and the destructor will
    // do nothing.
    CoUninitialize();
    return hr;
}

HRESULT CWmi::Initialize(const wchar_t* nameSpace, network::ComPtr<IWbemServices>& services) {
    HRESULT hr = Initialize();
    if (FAILED(hr)) return hr;
    // A missing namespace is the caller's mistake and leaves the usable flag as it is.
    if (!nameSpace || !*nameSpace) return E_FAIL;
    hr = CoCreateInstance(kWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, m_locator.PutVoid());
    if (FAILED(hr)) return Fail(L"CoCreateInstance failed with HRESULT = %ld", hr);
    const Torvan::TVQEL::UniqueBstr space(nameSpace);
    hr = m_locator->ConnectServer(space.Get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                                  nullptr, services.Put());
    if (FAILED(hr)) return Fail(L"m_pLocator->ConnectServer failed with HRESULT = %ld", hr);
    hr = CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) return Fail(L"CoSetProxyBlanket failed with HRESULT = %ld", hr);
    return S_OK;
}

}  // namespace CCUtil
