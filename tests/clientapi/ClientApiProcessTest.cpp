// Covers the client API against a stand-in service in its own process, through the proxy/stub
// library: calls reach the shims with the challenge and response exchanged, an object survives
// a restart of the service, and a creation asked for by an untrusted module is refused in the
// proxy before anything is sent.
#include "clientapi/TvCDCObject.h"
#include "clientapi/TvGenericCacheObject.h"
#include "clientapi/TvQELClient.h"
#include "clientapi/TvServiceConnection.h"

#include "ClientApiTestSupport.h"
#include "moduletrust/ModuleTrust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace Torvan::TVQEL::ClientApi;
using namespace clientapitest;

namespace {

// The folder of the running test program. The DLLs and helper programs are looked up from here, so
// the tests don't depend on the working directory.
std::filesystem::path BinFolder()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path();
}

// SetUp registers a server path for these classes and TearDown deletes their keys, so a class
// added here is covered by both.
const CLSID* const kShimClasses[] = {&CLSID_TvQELClientShim, &CLSID_TvCDCObjectShim, &CLSID_TvGenericCacheShim};

// A GUID with braces and hyphens takes 38 characters plus the terminator, which fits the buffer of
// 40. The result is relative to HKEY_CLASSES_ROOT.
std::wstring ClassKey(const CLSID& clsid)
{
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return std::wstring(L"CLSID\\") + text;
}

class AcrossProcesses : public ::testing::Test {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so it spans the COM calls
    // of both.
    ComApartment apartment;
    HMODULE proxyStub = nullptr;
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    PROCESS_INFORMATION server{};
    std::wstring readyName;
    std::wstring stopName;

    void SetUp() override
    {
        // The process id keeps two test programs running at once from sharing events.
        const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
        readyName = L"Local\\QELClientApiTestServerReady-" + suffix;
        stopName = L"Local\\QELClientApiTestServerStop-" + suffix;
        // Auto-reset: the wait in StartServer uses the signal up, so a restart waits for the new
        // process and not for the old signal.
        ready = CreateEventW(nullptr, FALSE, FALSE, readyName.c_str());
        // Manual-reset: once set it stays set until StartServer resets it.
        stop = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());

        // With this flag and a full path, the library's own dependencies are searched for in its
        // folder first.
        proxyStub = LoadLibraryExW((BinFolder() / L"tvqelcoreps.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, proxyStub);
        // The cast goes through void* because compilers warn about a direct cast between unlike
        // function pointer types.
        auto reg = reinterpret_cast<HRESULT(WINAPI*)()>(
            reinterpret_cast<void*>(GetProcAddress(proxyStub, "DllRegisterServer")));
        ASSERT_EQ(S_OK, reg());
        const std::wstring serverPath = (BinFolder() / L"ClientApiTestServer.exe").wstring();
        for (const CLSID* clsid : kShimClasses) {
            const std::wstring key = ClassKey(*clsid) + L"\\LocalServer32";
            // The null value name writes the key's default value, where COM looks for the server's
            // path. The size is in bytes and includes the terminator.
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, serverPath.c_str(),
                                      static_cast<DWORD>((serverPath.size() + 1) * sizeof(wchar_t))));
        }
        StartServer();
    }

    // GoogleTest runs this even after a fatal failure in SetUp, hence the checks for a library or
    // process that was never obtained. The server is stopped before its registration is removed.
    void TearDown() override
    {
        StopServer();
        for (const CLSID* clsid : kShimClasses)
            RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(*clsid).c_str());
        // The stand-in registered the service's type library: the COM server's tests expect none.
        UnRegisterTypeLib(LIBID_TvQELServiceLib, 1, 0, 0, SYS_WIN64);
        if (proxyStub) {
            auto unreg = reinterpret_cast<HRESULT(WINAPI*)()>(
                reinterpret_cast<void*>(GetProcAddress(proxyStub, "DllUnregisterServer")));
            unreg();
        }
        CloseHandle(ready);
        CloseHandle(stop);
    }

    // Used by SetUp and again by tests that restart the service. It returns only when the new
    // process has reported ready, or fails the test after 60 seconds.
    void StartServer()
    {
        // The stop event is still set after StopServer, and a new process would otherwise see it
        // at once and leave.
        ResetEvent(stop);
        const std::wstring path = (BinFolder() / L"ClientApiTestServer.exe").wstring();
        std::wstring command = L"\"" + path + L"\" " + readyName + L" " + stopName;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        // CreateProcessW may write to its command line, so it gets the string's own mutable
        // buffer.
        ASSERT_TRUE(CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &server));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 60000)) << "the stand-in service did not start";
    }

    // Does nothing when no process is running, so TearDown can call it whatever the test has done
    // before.
    void StopServer()
    {
        if (!server.hProcess)
            return;
        SetEvent(stop);
        // The service gets 30 seconds to leave by itself, then it is ended by force so that it
        // can't outlive the test.
        if (WaitForSingleObject(server.hProcess, 30000) != WAIT_OBJECT_0)
            TerminateProcess(server.hProcess, 1);
        CloseHandle(server.hThread);
        CloseHandle(server.hProcess);
        // Clearing the handles is what makes a second call return early.
        server = {};
    }
};

// Checks one client object before and after a restart of the service, without creating the object
// again in between.
TEST_F(AcrossProcesses, ClientCallsReachTheServiceAndSurviveARestart)
{
    ITvQELClient* client = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvQELClient>(nullptr, IID_ITvQELClient, reinterpret_cast<void**>(&client)));
    Bstr params(L"{\"appid\":\"a\"}");
    Bstr empty(L"");
    Bstr out;
    EXPECT_EQ(E_INVALIDARG, client->GetAppInfo(empty.get(), out.out()));
    ASSERT_EQ(S_OK, client->GetAppInfo(params.get(), out.out()));
    EXPECT_EQ(L"app-info:1", out.text());

    SAFEARRAY* tokens = nullptr;
    ASSERT_EQ(S_OK, client->GetTokens(params.get(), &tokens));
    LONG upper = -1;
    SafeArrayGetUBound(tokens, 1, &upper);
    // An upper bound of 1 in the first dimension means two rows, counted from 0.
    EXPECT_EQ(1, upper);
    // Row 1, column 1: the second half of the second pair.
    LONG index[2] = {1, 1};
    BSTR value = nullptr;
    SafeArrayGetElement(tokens, index, &value);
    EXPECT_EQ(L"2", Arg(value));
    // SafeArrayGetElement hands out a copy of the string, so it is freed apart from the array.
    SysFreeString(value);
    SafeArrayDestroy(tokens);

    // The service stops (revoking its class objects, its objects gone with its process) and
    // starts again.
    StopServer();
    StartServer();
    // The call that finds the old service gone fails; the object connects afresh after it.
    HRESULT hr = client->GetClientId(params.get(), out.out());
    // Either outcome of the first call is allowed, but a failure must be a disconnection, and a
    // single retry must then succeed.
    if (FAILED(hr)) {
        EXPECT_TRUE(IsDisconnection(hr)) << std::hex << hr;
        hr = client->GetClientId(params.get(), out.out());
    }
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(L"client-id", out.text());
    ASSERT_EQ(S_OK, client->GetAppInfo(params.get(), out.out()));
    EXPECT_EQ(L"app-info:1", out.text()) << "a new service process served it";
    client->Release();
}

// Both objects get the same arguments, so the different answers "data" and "cached" show which
// shim each call reached.
TEST_F(AcrossProcesses, CloudDataAndCacheObjectsReachTheirShims)
{
    ITvCDCObject* cdc = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvCDCObject>(nullptr, IID_ITvCDCObject, reinterpret_cast<void**>(&cdc)));
    ITvGenericCacheObject* cache = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvGenericCacheObject>(nullptr, IID_ITvGenericCacheObject,
                                                           reinterpret_cast<void**>(&cache)));
    Bstr a(L"a");
    Bstr out;
    EXPECT_EQ(S_OK, cdc->GetData(a.get(), a.get(), out.out()));
    EXPECT_EQ(L"data", out.text());
    EXPECT_EQ(S_OK, cache->GetData(a.get(), a.get(), out.out()));
    EXPECT_EQ(L"cached", out.text());
    cache->Release();
    cdc->Release();
}

TEST_F(AcrossProcesses, AnUntrustedCallingModuleIsRefusedInTheProxy)
{
    // The class object is fetched by the test itself, so that only the creation is asked for from
    // the other module.
    IUnknown* classObject = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TvQELClientShim, CLSCTX_LOCAL_SERVER, nullptr, IID_ITvQELClassFactory,
                                     reinterpret_cast<void**>(&classObject)));
    const auto fixture = BinFolder().parent_path() / L"com-fixtures" / L"com_untrusted_caller.dll";
    HMODULE untrusted = LoadLibraryExW(fixture.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, untrusted);
    using CreateFn = HRESULT (*)(IUnknown*, const IID*, const IID*, IUnknown**);
    auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(untrusted, "CreateThroughFactory")));
    ASSERT_NE(nullptr, create);
    IUnknown* object = nullptr;
    // The call into the proxy is made by code inside the loaded DLL, which makes that DLL the
    // calling module. The object pointer must stay null as well.
    EXPECT_EQ(E_ACCESSDENIED, create(classObject, &IID_ITvQELClassFactory, &IID_ITvQELClientShim, &object));
    EXPECT_EQ(nullptr, object);
    classObject->Release();

    // The refused creation never reached the service's class object: the first one made is this.
    ITvQELClientShim* shim = nullptr;
    ASSERT_EQ(S_OK, ModuleTrust::SecureCreateInstance(CLSID_TvQELClientShim, nullptr, CLSCTX_ALL, IID_ITvQELClientShim,
                                                      reinterpret_cast<void**>(&shim), true,
                                                      ModuleTrust::kClientSecureFactoryIid));
    Bstr a(L"a");
    Bstr out;
    EXPECT_EQ(S_OK, shim->GetAppInfo(a.get(), out.out()));
    // The number is still 1, as in the first test, where it is also 1 after a restart.
    EXPECT_EQ(L"app-info:1", out.text());
    shim->Release();
}

// Checks the registry entries that SetUp's registration left, then removes and restores them.
TEST_F(AcrossProcesses, ProxyStubLibraryRegistersItsInterfaceAndTypeLibrary)
{
    wchar_t text[64] = {};
    DWORD size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CLASSES_ROOT,
                                          L"Interface\\{81E44822-AFFB-40B3-BE90-D0AF2482DCFF}\\ProxyStubClsid32",
                                          nullptr, RRF_RT_REG_SZ, nullptr, text, &size));
    // Compared without case, because the hexadecimal digits of a GUID may be written either way.
    EXPECT_EQ(0, _wcsicmp(L"{62DD38CC-A2E4-43EA-92BA-5855CD2D60C1}", text)) << text;
    const GUID tvApiLib = {0x269422BE, 0x4F3B, 0x4E3B, {0x9B, 0xB6, 0x7F, 0xE8, 0xAE, 0xBE, 0xFB, 0x7E}};
    BSTR path = nullptr;
    ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(tvApiLib, 1, 0, 1033, &path));
    // The registered path is a full one, so only the file name is looked for.
    EXPECT_NE(std::wstring::npos, std::wstring(path).find(L"tvqelcoreps.dll"));
    SysFreeString(path);

    auto unreg = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(proxyStub, "DllUnregisterServer")));
    ASSERT_EQ(S_OK, unreg());
    // The string was just freed. Without this, a failing query could leave the old pointer to be
    // freed a second time.
    path = nullptr;
    EXPECT_NE(S_OK, QueryPathOfRegTypeLib(tvApiLib, 1, 0, 1033, &path));
    SysFreeString(path);
    // Registered again, so that TearDown finds the state it expects to undo.
    auto reg = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(proxyStub, "DllRegisterServer")));
    EXPECT_EQ(S_OK, reg());
}

// Runs `program` and returns its exit code, its standard output in `output`.
DWORD RunCapturing(const std::filesystem::path& program, std::string& output)
{
    // The last field makes both pipe ends inheritable; the read end is then taken out again, as
    // only the write end is for the child.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    // Error output goes into the same pipe, so it appears in `output` too and in the messages of
    // failed checks.
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + program.wstring() + L"\"";
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        // Stands for a program that could not be started. It differs from the codes 0 and 3 that
        // the tests expect.
        return 999;
    }
    CloseHandle(writeEnd);
    // Wine's desktop process may inherit the pipe too, so the end of the output is the end of
    // the program, not of the pipe.
    WaitForSingleObject(process.hProcess, 60000);
    char buffer[512];
    DWORD available = 0;
    // Peeking first means that ReadFile is called only when bytes are waiting, so it can't block
    // on a pipe that another process holds open.
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        DWORD read = 0;
        if (!ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) || read == 0)
            break;
        // The buffer has no terminator, so the count decides. Text is appended, and what the
        // caller had in `output` stays.
        output.append(buffer, read);
    }
    DWORD code = 999;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    return code;
}

// Adds the registered client API library to the running service, for programs that create the
// client objects from a script.
class ScriptClients : public AcrossProcesses {
protected:
    HMODULE clientApi = nullptr;
    void SetUp() override
    {
        // The service and the proxy/stub library come first; TearDown goes in the opposite order.
        AcrossProcesses::SetUp();
        clientApi = LoadLibraryExW((BinFolder() / L"TvQELClientAPI.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, clientApi);
        auto reg = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(clientApi, "DllRegisterServer")));
        ASSERT_EQ(S_OK, reg());
    }
    void TearDown() override
    {
        if (clientApi) {
            auto unreg = reinterpret_cast<HRESULT(WINAPI*)()>(
                reinterpret_cast<void*>(GetProcAddress(clientApi, "DllUnregisterServer")));
            unreg();
        }
        AcrossProcesses::TearDown();
    }
};

TEST_F(ScriptClients, ASignedHostsScriptReachesTheServiceAnUntrustedOneIsRefused)
{
    std::string output;
    EXPECT_EQ(0u, RunCapturing(BinFolder() / L"ClientApiScriptHost.exe", output)) << output;
    EXPECT_NE(std::string::npos, output.find("app-info:1|{\"x\": \"1\",\"y\": \"2\"}")) << output;

    // RunCapturing appends, so the first program's text has to be removed.
    output.clear();
    // The second program must end with code 3, not merely with some failure, so one that can't be
    // started (999) doesn't pass as a refusal.
    EXPECT_EQ(3u, RunCapturing(BinFolder().parent_path() / L"clientapi-fixtures" / L"UnsignedScriptHost.exe", output))
        << output;
}

}  // namespace
