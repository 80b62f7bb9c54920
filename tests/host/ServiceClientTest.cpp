// A client program in its own process reaching the installed, running service through the client
// API library and the proxy/stub that the service's "install" verb registered.
#include "HostSupport.h"

#include "base/QELConstants.h"
#include "clientapi/TvQELClientAPI.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

using namespace hosttest;

namespace {

constexpr const wchar_t* kCoreApp = Torvan::TVQEL::Constants::CoreAppId;

// {B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}, the client API's TvQELClient class.
constexpr CLSID kClientClass = {0xB62A9F7D, 0x4F97, 0x4740, {0x9E, 0xEE, 0x35, 0x54, 0xF2, 0xAD, 0x2E, 0x4B}};

DWORD RunningState() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"tvqelsvc", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool known = service && QueryServiceStatus(service, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return known ? status.dwCurrentState : 0;
}

class ServiceClient : public ::testing::Test {
protected:
    void SetUp() override {
        installDir.SetString(BinFolder().wstring());
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        CoUninitialize();
        if (RunningState() != 0) RunProgram(HostPath(), std::wstring(L"uninstall 0 ") + kCoreApp);
    }
    ProductValue installDir{L"InstallDir"};
};

}  // namespace

TEST_F(ServiceClient, ASignedClientGetsTokensFromTheRunningService) {
    EXPECT_EQ(RunProgram(HostPath(), L"install"), 0) << "every library registered";
    for (int i = 0; i < 600 && RunningState() != SERVICE_RUNNING; ++i) Sleep(100);
    ASSERT_EQ(RunningState(), static_cast<DWORD>(SERVICE_RUNNING));

    ITvQELClient* client = nullptr;
    ASSERT_EQ(CoCreateInstance(kClientClass, nullptr, CLSCTX_INPROC_SERVER, IID_ITvQELClient,
                               reinterpret_cast<void**>(&client)),
              S_OK);
    // Checked by the client object itself, before any contact.
    BSTR empty = SysAllocString(L"");
    SAFEARRAY* tokens = nullptr;
    EXPECT_EQ(client->GetTokens(nullptr, &tokens), E_INVALIDARG);

    // A token set for keys of the caller's own, made by the service with the default iteration
    // count and padding.
    BSTR request = SysAllocString(LR"({"method": "GET", "body": "", "appkey": "client-app-key", "sharedkey": "client-shared-key"})");
    const HRESULT hr = client->GetTokens(request, &tokens);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    if (SUCCEEDED(hr) && tokens) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(tokens, 1, &lower);
        SafeArrayGetUBound(tokens, 1, &upper);
        EXPECT_GE(upper - lower + 1, 1) << "at least one token pair";
        SafeArrayDestroy(tokens);
    }
    SysFreeString(request);
    SysFreeString(empty);
    client->Release();
}
