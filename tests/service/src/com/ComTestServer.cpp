// The test server for the tests across processes: a signed program that registers the COM
// server, plugs in the fake SDKs (which fail with code 4 on the argument "fail") and registers
// the class objects until the test tells it to stop.
// Usage: com_test_server <ready event> <stop event>
#include "ComTestSupport.h"

#include "com/TvComServer.h"

#include <windows.h>

namespace ComServer = Torvan::TVQEL::ComServer;

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 64;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 65;
    if (FAILED(ComServer::DllRegisterServer()))
        return 66;
    int result = 0;
    {
        comtest::FakeServices services;
        services.core->b.failure = {4, L"failed on request"};
        services.core->b.output = L"from the server";
        services.core->tokens = {{L"n1", L"v1"}, {L"n2", L"v2"}};
        services.cache->b.output = L"cache data";
        services.cache->b.failure = {4, L"failed on request"};
        services.msg->b.failure = {4, L"failed on request"};
        ComServer::SetShimServices(&services);
        std::vector<DWORD> cookies;
        if (!ComServer::RegisterClassObjects(cookies)) {
            result = 67;
        } else {
            HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
            HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
            if (ready && stop) {
                SetEvent(ready);
                WaitForSingleObject(stop, 120000);
            } else {
                result = 68;
            }
            if (ready)
                CloseHandle(ready);
            if (stop)
                CloseHandle(stop);
        }
        ComServer::RevokeClassObjects(cookies);
        ComServer::SetShimServices(nullptr);
    }
    ComServer::DllUnregisterServer();
    CoUninitialize();
    return result;
}
