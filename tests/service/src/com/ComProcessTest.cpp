// Covers the COM server across real processes under Wine: a signed test server registers the
// class objects, this signed client creates the shims through the secure factory's proxy and
// stub and calls them; untrusted callers, wrong challenges and plain IClassFactory requests
// are refused. Only HRESULTs cross the boundary here (Wine passes no error info across).
#include "ComTestSupport.h"

#include "coreps/TvQELClassFactoryCallAs.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using namespace comtest;
namespace FactoryCallAs = Torvan::TVQEL::FactoryCallAs;

namespace {

// Starts from the path of the running executable, not the current directory, so the server, the
// proxy/stub library and the fixtures are found wherever the tests are run from.
std::filesystem::path BinFolder()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path();
}

// Registers the proxy/stub library for the secure factory interface for the life of the object.
class ProxyStubRegistration {
public:
    // Loads the library by absolute path and registers it through its own export. The load flag
    // makes the loader look for the library's dependencies in the library's folder, and it needs
    // an absolute path. A constructor can't return the outcome, so it is kept for the fixture to
    // assert on.
    ProxyStubRegistration()
    {
        m_library = LoadLibraryExW((BinFolder() / L"qel_test_factory_ps.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        if (m_library)
            m_result = Call("DllRegisterServer");
    }
    ~ProxyStubRegistration()
    {
        // Unregistering comes first because the entry point lives in the library that FreeLibrary
        // lets go. After a failed load there is nothing to undo.
        if (m_library) {
            Call("DllUnregisterServer");
            FreeLibrary(m_library);
        }
    }
    HRESULT result() const { return m_library ? m_result : HRESULT_FROM_WIN32(GetLastError()); }

private:
    // Finds the export by name and calls it. A missing export gives E_NOTIMPL instead of a call
    // through a null pointer. The cast has to match the real signature, since GetProcAddress gives
    // the compiler nothing to check.
    HRESULT Call(const char* name)
    {
        auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(m_library, name));
        return entry ? entry() : E_NOTIMPL;
    }
    // Null means the load failed; the destructor and result() both test for it.
    HMODULE m_library = nullptr;
    HRESULT m_result = E_FAIL;
};

// Starts the test server and stops it at the end.
class TestServer {
public:
    // Creates the two events, starts the server with their names on its command line, then waits
    // until it reports ready. The process id in the names keeps test runs side by side apart:
    // process 1234 uses names that end in ready-1234 and stop-1234.
    TestServer()
    {
        const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
        const std::wstring readyName = L"Local\\qel-com-test-ready-" + suffix;
        const std::wstring stopName = L"Local\\qel-com-test-stop-" + suffix;
        // Both events must exist before the process starts, because the server opens them by name
        // and exits with 68 if either is missing. They are manual-reset, so a signal set before
        // the other side waits is not lost.
        m_ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
        m_stop = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
        // The quotes keep a program path with spaces in one piece. The event names hold no spaces,
        // so they can go bare and arrive as the server's first and second argument.
        std::wstring command = L"\"" + (BinFolder() / L"com_test_server.exe").wstring() + L"\" " + readyName + L" " +
                               stopName;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        // CreateProcessW may write into the command line, so it gets the string's own writable
        // buffer and not a constant one.
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &m_process)) {
            CloseHandle(m_process.hThread);
            // Waiting on the process as well ends the wait at once if the server exits early, for
            // example with code 66 after a failed registration. The ready event is at index 0, so
            // only WAIT_OBJECT_0 counts as started; an exit gives WAIT_OBJECT_0 + 1 and a timeout
            // another value, and both leave m_started false.
            HANDLE waits[2] = {m_ready, m_process.hProcess};
            m_started = WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
        }
    }
    // Signals the stop, then gives the server up to 30 seconds to leave, so that it can revoke and
    // unregister its classes before the next test starts another one. If the process was never
    // created, its handle is null and just the events are closed.
    ~TestServer()
    {
        SetEvent(m_stop);
        if (m_process.hProcess) {
            WaitForSingleObject(m_process.hProcess, 30000);
            CloseHandle(m_process.hProcess);
        }
        CloseHandle(m_ready);
        CloseHandle(m_stop);
    }
    bool started() const { return m_started; }
    DWORD pid() const { return m_process.dwProcessId; }

private:
    HANDLE m_ready = nullptr;
    HANDLE m_stop = nullptr;
    // Zeroed, so a null process handle tells the destructor that nothing was started.
    PROCESS_INFORMATION m_process{};
    bool m_started = false;
};

// Fixture that runs a fresh server for each test. The proxy/stub is registered by a member's
// constructor, so it is in place before SetUp starts the server, and Create then hands the tests
// their shims.
class ComProcessTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may rely on a registered
    // proxy/stub and a ready server. The registration is checked first, before time is spent on
    // starting a process.
    void SetUp() override
    {
        ASSERT_EQ(S_OK, proxyStub.result());
        server = std::make_unique<TestServer>();
        ASSERT_TRUE(server->started()) << "the test server did not come up";
    }
    // Stops the server while the proxy/stub registration and the apartment still exist; those go
    // afterwards, with the fixture's members.
    void TearDown() override { server.reset(); }

    // Fetches the secure factory for the class, asks it for one object and gives back a reference
    // the caller must release. It returns null on failure, and callers assert on that. The checks
    // are EXPECT because ASSERT can't be used in a function that returns a value.
    template <class T>
    T* Create(REFCLSID clsid, REFIID iid)
    {
        ITvQELClassFactory* factory = nullptr;
        // CLSCTX_LOCAL_SERVER limits COM to a server in another process, so an in-process class
        // object can't satisfy the call.
        EXPECT_EQ(S_OK, CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_ITvQELClassFactory,
                                         reinterpret_cast<void**>(&factory)));
        if (!factory)
            return nullptr;
        IUnknown* object = nullptr;
        EXPECT_EQ(S_OK, factory->CreateInstance(iid, &object));
        factory->Release();
        // The cast changes no pointer by lookup: it is right because the factory was asked for
        // this very iid. T and iid must name the same interface, which the compiler can't check.
        return static_cast<T*>(object);
    }

    // Declaration order matters: COM is initialised before the proxy/stub library registers itself
    // and is left only after that library has unregistered, since members are destroyed in
    // reverse.
    ComApartment apartment;
    ProxyStubRegistration proxyStub;
    std::unique_ptr<TestServer> server;
};

// Takes one client shim through a success, the error codes of its methods, an array result and a
// lookup object. For the text "fail", the server's fake answers false with code 4, and the client
// must see that as 0x80040304.
TEST_F(ComProcessTest, ClientShimWorksAcrossTheBoundary)
{
    ITvQELClientShim* shim = Create<ITvQELClientShim>(CLSID_TvQELClientShim, IID_ITvQELClientShim);
    ASSERT_NE(nullptr, shim);
    Bstr app{L"app"};
    Bstr fail{L"fail"};
    Bstr empty{L""};
    Bstr out;
    ASSERT_EQ(S_OK, shim->GetClientId(app.get(), out.out()));
    // This text is set on the fake core SDK in the server's own process, so getting it back proves
    // the call crossed over.
    EXPECT_EQ(L"from the server", out.text());
    EXPECT_EQ(static_cast<HRESULT>(0x80040304), shim->GetClientId(fail.get(), out.out()));
    EXPECT_EQ(E_INVALIDARG, shim->GetClientId(empty.get(), out.out()));
    // A null last argument has its own code, unlike the empty second argument in the RegisterV2
    // row below, which gives E_INVALIDARG.
    EXPECT_EQ(static_cast<HRESULT>(0x80040317), shim->RegisterV2(app.get(), app.get(), nullptr));

    // One missing argument and one requested failure for each method, as the client sees them.
    SAFEARRAY* array = nullptr;
    ITvSmartLookupShim* lookup = nullptr;
    // The calls run while this table is being filled, row by row; the loop below merely compares
    // the stored results. Where a cell holds a plain HRESULT, no call is made for that case: the
    // missing column of GetTokens and GetCustomPolicy, and the failing column of CreateLookup. A
    // new method needs a row of its own.
    const struct {
        const char* name;
        HRESULT missing;
        HRESULT failing;
    } cases[] = {
        {"GetAppInfo", shim->GetAppInfo(empty.get(), out.out()), shim->GetAppInfo(fail.get(), out.out())},
        {"ReportClientEvent", shim->ReportClientEvent(empty.get()), shim->ReportClientEvent(fail.get())},
        {"Register", shim->Register(empty.get()), shim->Register(fail.get())},
        {"Unregister", shim->Unregister(empty.get()), shim->Unregister(fail.get())},
        {"SendEvent", shim->SendEvent(empty.get()), shim->SendEvent(fail.get())},
        {"UpdateEvent", shim->UpdateEvent(empty.get()), shim->UpdateEvent(fail.get())},
        {"GetSecurityTokens", shim->GetSecurityTokens(app.get(), app.get(), app.get(), app.get(), empty.get(), &array),
         shim->GetSecurityTokens(app.get(), app.get(), app.get(), app.get(), fail.get(), &array)},
        {"GetTokens", E_INVALIDARG, shim->GetTokens(fail.get(), &array)},
        {"SetEnrollmentData", shim->SetEnrollmentData(empty.get(), app.get(), 1),
         shim->SetEnrollmentData(fail.get(), app.get(), 1)},
        {"SetParamsForApp", shim->SetParamsForApp(app.get(), empty.get(), app.get(), 0),
         shim->SetParamsForApp(app.get(), fail.get(), app.get(), 0)},
        {"GetPolicy", shim->GetPolicy(empty.get(), out.out()), shim->GetPolicy(fail.get(), out.out())},
        {"RegisterV2", shim->RegisterV2(app.get(), empty.get(), app.get()), shim->RegisterV2(app.get(), fail.get(), app.get())},
        {"UnregisterV2", shim->UnregisterV2(empty.get(), app.get()), shim->UnregisterV2(fail.get(), app.get())},
        {"GetClientId", shim->GetClientId(empty.get(), out.out()), shim->GetClientId(fail.get(), out.out())},
        {"CreateLookup", shim->CreateLookup(empty.get(), app.get(), &lookup), static_cast<HRESULT>(0x80040304)},
        {"GetPolicyItem", shim->GetPolicyItem(app.get(), empty.get(), out.out()),
         shim->GetPolicyItem(app.get(), fail.get(), out.out())},
        {"GetEnrollmentData", shim->GetEnrollmentData(empty.get(), out.out()), shim->GetEnrollmentData(fail.get(), out.out())},
        {"ConfigureEndpoint", shim->ConfigureEndpoint(empty.get(), out.out()), shim->ConfigureEndpoint(fail.get(), out.out())},
        {"ReportRawEvent", shim->ReportRawEvent(app.get(), empty.get()), shim->ReportRawEvent(app.get(), fail.get())},
        {"GetCustomPolicy", E_INVALIDARG, shim->GetCustomPolicy(fail.get(), &array)},
    };
    // EXPECT with the method name lets one run report every row that is off, not just the first.
    for (const auto& c : cases) {
        EXPECT_EQ(E_INVALIDARG, c.missing) << c.name;
        EXPECT_EQ(static_cast<HRESULT>(0x80040304), c.failing) << c.name;
    }

    ASSERT_EQ(S_OK, shim->GetSecurityTokens(app.get(), app.get(), app.get(), app.get(), app.get(), &array));
    ASSERT_NE(nullptr, array);
    // The server's fake holds the pairs n1/v1 and n2/v2. Counting from 0, index 1 in both
    // dimensions is the value of the second pair, v2. With equal indices the result doesn't depend
    // on which dimension comes first.
    LONG index[2] = {1, 1};
    BSTR value = nullptr;
    // SafeArrayGetElement hands out a copy of the string, so the copy is freed on its own and the
    // array is destroyed separately.
    ASSERT_EQ(S_OK, SafeArrayGetElement(array, index, &value));
    EXPECT_STREQ(L"v2", value);
    SysFreeString(value);
    SafeArrayDestroy(array);

    // The path a.b goes into the object a and finds 5 under b. The path a.c finds a but no c,
    // which must give 0x80040322 and not a number.
    Bstr json{L"{\"a\":{\"b\":5}}"};
    Bstr type{L"json"};
    ASSERT_EQ(S_OK, shim->CreateLookup(json.get(), type.get(), &lookup));
    ASSERT_NE(nullptr, lookup);
    LONG number = 0;
    EXPECT_EQ(S_OK, lookup->GetNumeric(Bstr(L"a.b").get(), &number));
    EXPECT_EQ(5, number);
    EXPECT_EQ(static_cast<HRESULT>(0x80040322), lookup->GetNumeric(Bstr(L"a.c").get(), &number));
    // Both proxies are released before TearDown stops the server, so the releases still have a
    // process to reach.
    lookup->Release();
    shim->Release();
}

// Checks the two other classes that the factory creates. The cache fake's text differs from the
// core fake's "from the server", so the answer also shows which SDK the call reached.
TEST_F(ComProcessTest, CacheAndCloudDataShimsAreCreatedThroughTheSecureFactory)
{
    ITvGenericCacheShim* cache = Create<ITvGenericCacheShim>(CLSID_TvGenericCacheShim, IID_ITvGenericCacheShim);
    ASSERT_NE(nullptr, cache);
    Bstr app{L"app"};
    Bstr fail{L"fail"};
    Bstr out;
    ASSERT_EQ(S_OK, cache->GetData(app.get(), app.get(), out.out()));
    EXPECT_EQ(L"cache data", out.text());
    // Here "fail" is the second argument; the fake looks through all its arguments, so the
    // position doesn't matter.
    EXPECT_EQ(static_cast<HRESULT>(0x80040304), cache->GetData(app.get(), fail.get(), out.out()));
    cache->Release();

    ITvCDCObjectShim* cdc = Create<ITvCDCObjectShim>(CLSID_TvCDCObjectShim, IID_ITvCDCObjectShim);
    ASSERT_NE(nullptr, cdc);
    Bstr message;
    EXPECT_EQ(S_OK, cdc->ResetTTLForService(app.get(), app.get(), message.out()));
    cdc->Release();

    // The lookup shim is made only by CreateLookup.
    IUnknown* factory = nullptr;
    // Any failure code will do, as the point is that no class object can be had for this class.
    EXPECT_TRUE(FAILED(CoGetClassObject(CLSID_TvSmartLookupShim, CLSCTX_LOCAL_SERVER, nullptr, IID_ITvQELClassFactory,
                                        reinterpret_cast<void**>(&factory))));
}

// Goes from the outside in: first the standard ways to create an object, then the secure factory
// called from another module, then the raw remote call with changed challenges. The last step
// succeeds, which shows that the refusals before it came from the changed input and not from a
// broken setup.
TEST_F(ComProcessTest, PlainAndUntrustedCreationsAreRefused)
{
    IUnknown* object = nullptr;
    // E_NOINTERFACE says that the class is registered but its class object doesn't offer
    // IClassFactory. CoCreateInstance depends on that interface, so it has to fail too.
    EXPECT_EQ(E_NOINTERFACE, CoGetClassObject(CLSID_TvQELClientShim, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                              reinterpret_cast<void**>(&object)));
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_TvQELClientShim, nullptr, CLSCTX_LOCAL_SERVER, IID_ITvQELClientShim,
                                        reinterpret_cast<void**>(&object))));

    ITvQELClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TvQELClientShim, CLSCTX_LOCAL_SERVER, nullptr, IID_ITvQELClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    // The DLL is loaded into this same process and gets the same factory pointer that works in
    // Create. What differs is the module the call comes from, and that alone must lead to the
    // refusal.
    HMODULE library = LoadLibraryExW((BinFolder().parent_path() / L"com-fixtures" / L"com_untrusted_caller.dll").c_str(),
                                     nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, library);
    // The signature is written out by hand and must stay in step with the DLL's export; a mismatch
    // would compile and then corrupt the call.
    auto create = reinterpret_cast<HRESULT (*)(IUnknown*, const IID*, const IID*, IUnknown**)>(
        GetProcAddress(library, "CreateThroughFactory"));
    // Cleared so that the null check after the call speaks for this call alone.
    object = nullptr;
    EXPECT_EQ(E_ACCESSDENIED, create(factory, &IID_ITvQELClassFactory, &IID_ITvQELClientShim, &object));
    EXPECT_EQ(nullptr, object);
    FreeLibrary(library);

    // Straight through the remote call: only the right challenge creates.
    BYTE token[FactoryCallAs::kTokenSize];
    FactoryCallAs::FillChallenge(token);
    // Flips one bit in an otherwise right challenge of the right size, so a comparison that
    // skipped this byte would let it pass.
    token[6] ^= 1;
    EXPECT_EQ(E_ACCESSDENIED, ITvQELClassFactory_RemoteCreateInstance_Proxy(factory, FactoryCallAs::kTokenSize, token,
                                                                             IID_ITvQELClientShim, &object));
    EXPECT_EQ(nullptr, object);
    BYTE shortToken[FactoryCallAs::kTokenSize - 1] = {};
    std::memcpy(shortToken, token, sizeof(shortToken));
    EXPECT_EQ(E_ACCESSDENIED, ITvQELClassFactory_RemoteCreateInstance_Proxy(factory, sizeof(shortToken), shortToken,
                                                                             IID_ITvQELClientShim, &object));
    // The token was changed above, so the right challenge is filled in again. The call uses the
    // same buffer for its answer: on success it holds the response in place of the challenge,
    // which IsResponse then checks.
    FactoryCallAs::FillChallenge(token);
    ASSERT_EQ(S_OK, ITvQELClassFactory_RemoteCreateInstance_Proxy(factory, FactoryCallAs::kTokenSize, token,
                                                                   IID_ITvQELClientShim, &object));
    EXPECT_TRUE(FactoryCallAs::IsResponse(token, FactoryCallAs::kTokenSize));
    object->Release();
    factory->Release();
}

// The service side names the calling process of the remote call and checks its image: a client
// program nobody signed is refused even when it sends the right challenge past the proxy.
TEST_F(ComProcessTest, UnsignedClientProcessIsRefusedDespiteTheRightChallenge)
{
    // SetUp already has a server running, so this client has something to call. Its program lies
    // in the com-fixtures folder next to the folder of the test binaries.
    std::wstring command = L"\"" + (BinFolder().parent_path() / L"com-fixtures" / L"com_unsigned_client.exe").wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    // The exit code means something only once the process has ended; before that,
    // GetExitCodeProcess reports STILL_ACTIVE.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    // Starts at a value outside the client's 0 to 2, so a failed GetExitCodeProcess can't be taken
    // for a refusal.
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    EXPECT_EQ(1u, code) << "0: created, 1: refused, 2: the call failed otherwise";
}

}  // namespace
