// Covers the cloud data shim: its few argument checks, the SDK's exception turned into E_FAIL with
// the message in errMesg, the service object's discovery operations, subscriptions whose
// callback reaches the client's script function, and a stop that a call in progress calling back
// into the service cannot hold up.
#include "ComTestSupport.h"

#include "com/TvCallbackFacade.h"
#include "com/TvComServer.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

#include <atomic>
#include <thread>
#include <utility>

using namespace comtest;
namespace ComServer = Torvan::TVQEL::ComServer;

namespace {

// A script function: remembers the text and the `this` object of its last call.
class RecordingFunction : public IDispatch {
public:
    // Begins at 1 for the test's own reference. Release never deletes, because the object lives on
    // the test's stack; a test reads the count to see whether others still hold it.
    std::atomic<ULONG> refs{1};
    std::wstring text;
    // Borrowed without AddRef, so it may be used only while the shim behind it is alive.
    IUnknown* thisObject = nullptr;
    int calls = 0;

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // A caller that knows the default member's id needs neither type information nor a name
    // lookup, so these can refuse.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Answers only a call of the function itself, which is DISPID_VALUE, and sorts the arguments
    // into the text and the object passed as this.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ++calls;
        if (id != DISPID_VALUE || !params)
            return DISP_E_MEMBERNOTFOUND;
        for (UINT i = 0; i < params->cArgs; ++i) {
            // Named arguments come first in rgvarg, and rgdispidNamedArgs runs parallel to them.
            // With two arguments of which one is named, index 0 can be the this object and index 1
            // is the text.
            const bool named = i < params->cNamedArgs;
            if (named && params->rgdispidNamedArgs[i] == DISPID_THIS && params->rgvarg[i].vt == VT_DISPATCH)
                thisObject = params->rgvarg[i].pdispVal;
            else if (!named && params->rgvarg[i].vt == VT_BSTR)
                text = params->rgvarg[i].bstrVal;
        }
        return S_OK;
    }
};

// Creates the shim inside the test process, with no proxy between. That is why its tests can
// compare raw pointers and look at the thread's error info.
class CdcShimTest : public ShimTest {
protected:
    void SetUp() override
    {
        // The base goes first, so the fake services are plugged in before the shim is created.
        ShimTest::SetUp();
        ITvQELClassFactory* factory = nullptr;
        ASSERT_EQ(S_OK, ComServer::DllGetClassObject(CLSID_TvCDCObjectShim, IID_ITvQELClassFactory,
                                                      reinterpret_cast<void**>(&factory)));
        IUnknown* object = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(IID_ITvCDCObjectShim, &object));
        // The shim holds its own reference, so the factory is no longer needed.
        factory->Release();
        shim = static_cast<ITvCDCObjectShim*>(object);
    }
    void TearDown() override
    {
        // The stored callback calls its function with the shim as this, so it goes before the shim
        // does. The shim can be null here, because TearDown also runs after a SetUp that failed.
        services.cdc->callback.reset();
        if (shim)
            shim->Release();
        ShimTest::TearDown();
    }

    ITvCDCObjectShim* shim = nullptr;
    Bstr app{L"app"};
    Bstr service{L"svc"};
    Bstr data{L"{}"};
};

TEST_F(CdcShimTest, SdkExceptionBecomesFailWithTheMessage)
{
    services.cdc->fail = true;
    services.cdc->failure = L"no data for svc";
    Bstr kept{L"kept"};
    // Borrows the string that kept owns. Comparing the pointers afterwards shows that a failed
    // GetData neither freed nor replaced the caller's value; comparing the text would not show
    // that.
    BSTR out = kept.get();
    Bstr message;
    EXPECT_EQ(E_FAIL, shim->GetData(app.get(), service.get(), &out, message.out()));
    EXPECT_EQ(L"no data for svc", message.text());
    EXPECT_EQ(kept.get(), out);
    // The message travels in the output parameter alone, not in COM's error info.
    EXPECT_FALSE(TakeThreadError().present);

    // The plus turns each lambda into a plain function pointer. All three then share one type,
    // which the braced list of the loop needs.
    for (auto call : {+[](ITvCDCObjectShim* s, BSTR a, BSTR, BSTR* m) { return s->Initialize(a, m); },
                      +[](ITvCDCObjectShim* s, BSTR a, BSTR v, BSTR* m) { return s->ResetTTLForService(a, v, m); },
                      +[](ITvCDCObjectShim* s, BSTR a, BSTR v, BSTR* m) {
                          return s->SetData(a, v, v, v, 30, v, m);
                      }}) {
        Bstr text;
        EXPECT_EQ(E_FAIL, call(shim, app.get(), service.get(), text.out()));
        EXPECT_EQ(L"no data for svc", text.text());
    }
}

TEST_F(CdcShimTest, SuccessHandsOutTheDataAndForwardsEveryArgument)
{
    services.cdc->output = L"service data";
    Bstr out;
    Bstr message;
    ASSERT_EQ(S_OK, shim->GetData(app.get(), service.get(), out.out(), message.out()));
    EXPECT_EQ(L"service data", out.text());
    // On success the message stays null, not an empty string.
    EXPECT_EQ(nullptr, message.get());

    Bstr params{L"{\"p\":1}"};
    Bstr action{L"ttl"};
    ASSERT_EQ(S_OK, shim->SetData(app.get(), service.get(), data.get(), params.get(), 120, action.get(), message.out()));
    EXPECT_EQ((std::vector<std::wstring>{L"app", L"svc", L"{}", L"{\"p\":1}", L"ttl"}), services.cdc->lastArgs);
    // The interval is a number, so the fake keeps it outside lastArgs.
    EXPECT_EQ(120, services.cdc->lastInterval);
    // Null texts other than svcData reach the SDK as empty ones.
    ASSERT_EQ(S_OK, shim->SetData(nullptr, nullptr, data.get(), nullptr, 0, nullptr, message.out()));
    EXPECT_EQ((std::vector<std::wstring>{L"", L"", L"{}", L"", L""}), services.cdc->lastArgs);
}

TEST_F(CdcShimTest, RequiredPointersAndAvailability)
{
    Bstr message;
    EXPECT_EQ(E_INVALIDARG, shim->GetData(app.get(), service.get(), nullptr, message.out()));
    EXPECT_EQ(E_INVALIDARG, shim->SetData(app.get(), service.get(), nullptr, data.get(), 1, data.get(), message.out()));
    EXPECT_EQ(E_INVALIDARG, shim->GetDiscoveredDevices(app.get(), service.get(), nullptr, message.out()));
    // Shows that the bad GetData and SetData calls were refused before the SDK was asked.
    EXPECT_EQ(0, services.cdc->calls);
    Bstr empty{L""};
    // An empty svcData is valid data; it is the null pointer that is refused above.
    EXPECT_EQ(S_OK, shim->SetData(app.get(), service.get(), empty.get(), data.get(), 1, data.get(), message.out()));

    // With no SDK there is no exception and so no message: the call fails and must leave the
    // caller's message pointer alone.
    services.cdcAvailable = false;
    Bstr kept{L"kept"};
    BSTR untouched = kept.get();
    EXPECT_EQ(E_FAIL, shim->Initialize(data.get(), &untouched));
    EXPECT_EQ(kept.get(), untouched);
    EXPECT_EQ(E_FAIL, shim->Unsubscribe(app.get(), service.get()));
    // Now no services are plugged in at all, which must give the same plain failure. TearDown
    // repeats this call.
    ComServer::SetShimServices(nullptr);
    EXPECT_EQ(E_FAIL, shim->StartDiscovery(app.get(), message.out()));
}

// Two threads and two events fix the order: the call enters the service, the stop begins, the call
// calls back in, and then both must finish. If the nested call queued behind the stop while the
// stop waited for the outer call, neither could go on.
TEST_F(CdcShimTest, AStopIsNotHeldUpByACallThatCallsBackIntoTheService)
{
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE clearing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The hook reports that the stop is under way. It has to run before the stop waits for calls
    // in progress, since the call waits for this very event.
    ComServer::SetShimServicesClearingHook([&] { SetEvent(clearing); });
    HRESULT nested = S_OK;
    // duringDiscovery runs in every discovery operation. After the first run this is false, so a
    // nested call that did get in would return at once and not wait and nest again.
    bool first = true;
    services.duringDiscovery = [&] {
        if (!std::exchange(first, false))
            return;
        SetEvent(inside);
        // The call in progress waits for a client callback, which calls the service again on
        // this very thread, after the stop began.
        if (WaitForSingleObject(clearing, 30000) != WAIT_OBJECT_0)
            return;
        Bstr message;
        nested = shim->StopDiscovery(app.get(), message.out());
    };
    // Both results start at values that the checks below reject, here E_UNEXPECTED and S_OK for
    // the nested one, so a call that never ran can't pass.
    HRESULT outer = E_UNEXPECTED;
    // The call needs its own thread, because the stop below blocks this one until the call has
    // ended. That thread has to join COM itself.
    std::thread call([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Bstr message;
        outer = shim->StartDiscovery(app.get(), message.out());
        CoUninitialize();
    });
    // The stop must not begin before the call is inside, or the outer call would be the one
    // refused. The result is checked only after the join: leaving the test early with a joinable
    // thread would end the program.
    const DWORD entered = WaitForSingleObject(inside, 30000);
    ComServer::SetShimServices(nullptr);  // the stop: returns once the call in progress ended
    call.join();
    EXPECT_EQ(WAIT_OBJECT_0, entered);
    // The hook refers to the local event, so it is removed before that goes away.
    ComServer::SetShimServicesClearingHook(nullptr);
    EXPECT_EQ(E_FAIL, nested) << "a call that starts during the stop is refused, not queued";
    EXPECT_EQ(S_OK, outer) << "the call in progress ends normally";
    CloseHandle(inside);
    CloseHandle(clearing);
}

TEST_F(CdcShimTest, DiscoveryGoesToTheServiceObject)
{
    services.deviceList = L"[devices]";
    Bstr list;
    Bstr message;
    ASSERT_EQ(S_OK, shim->GetDiscoveredDevices(app.get(), service.get(), list.out(), message.out()));
    EXPECT_EQ(L"[devices]", list.text());
    EXPECT_EQ((std::vector<std::wstring>{L"app", L"svc"}), services.discoveryArgs);

    services.discoveryFails = true;
    EXPECT_EQ(E_FAIL, shim->StartDiscovery(app.get(), message.out()));
    EXPECT_EQ(L"could not locate Lumo", message.text());
    EXPECT_EQ(E_FAIL, shim->StopDiscovery(app.get(), message.out()));
    EXPECT_EQ(L"could not locate Lumo", message.text());
    // Shows that discovery left no call on the cloud data SDK's record.
    EXPECT_EQ(0, services.cdc->calls);
}

TEST_F(CdcShimTest, SubscribeRequiresAnObjectAndCallsItWithTheShimAsThis)
{
    // The variant borrows the BSTR from app, so it is not cleared; VariantClear would free a
    // string that app still owns.
    VARIANT notObject;
    VariantInit(&notObject);
    notObject.vt = VT_BSTR;
    notObject.bstrVal = app.get();
    EXPECT_EQ(E_INVALIDARG, shim->Subscribe(app.get(), service.get(), notObject));
    VARIANT nullObject;
    VariantInit(&nullObject);
    // The right type is not enough: a dispatch variant that holds null is refused as well.
    nullObject.vt = VT_DISPATCH;
    nullObject.pdispVal = nullptr;
    EXPECT_EQ(E_INVALIDARG, shim->Subscribe(app.get(), service.get(), nullObject));
    EXPECT_EQ(0, services.cdc->calls);

    RecordingFunction function;
    VARIANT callback;
    VariantInit(&callback);
    callback.vt = VT_DISPATCH;
    callback.pdispVal = &function;
    ASSERT_EQ(S_OK, shim->Subscribe(app.get(), service.get(), callback));
    // A fatal check, because the next line calls through the pointer.
    ASSERT_TRUE(services.cdc->callback);
    EXPECT_TRUE(services.cdc->callback->OnData(L"new data"));
    EXPECT_EQ(L"new data", function.text);
    // Pointers to different interfaces of one object may differ, so they can't be compared
    // directly. COM guarantees that asking the same object for IUnknown gives the same pointer
    // each time, which makes this the test of identity. Both queries add a reference, released
    // below.
    IUnknown* shimIdentity = nullptr;
    shim->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&shimIdentity));
    IUnknown* thisIdentity = nullptr;
    ASSERT_NE(nullptr, function.thisObject);
    function.thisObject->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&thisIdentity));
    EXPECT_EQ(shimIdentity, thisIdentity);
    shimIdentity->Release();
    thisIdentity->Release();

    ASSERT_EQ(S_OK, shim->Unsubscribe(app.get(), service.get()));
    EXPECT_FALSE(services.cdc->callback);
    EXPECT_EQ(1u, function.refs.load());  // the subscription let go of the callback
}

// A facade around a null function has nothing to call and must say so by returning false, not by
// crashing. It needs no services, so it does without the fixture.
TEST(CallbackFacade, FailureOfTheCallIsFalse)
{
    ComApartment apartment;
    Torvan::TVQEL::ComServer::CTvCallbackFacade empty(nullptr);
    EXPECT_FALSE(empty(L"x"));
}

}  // namespace
