// Covers the cloud data cache, generic cache and lookup objects in process against fake shims:
// their argument checks, what reaches the shim, the error information they leave, and a lookup
// object that wraps no lookup.
#include "clientapi/TvCDCObject.h"
#include "clientapi/TvGenericCacheObject.h"
#include "clientapi/TvSmartLookupClient.h"

#include "ClientApiTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL::ClientApi;
using namespace clientapitest;

namespace {

// Member order matters here: the apartment comes up first and goes down last, so COM is running
// while the factory registers and while it unregisters, and the log exists before the factory
// whose lambda hands it to each shim. The factory stands in for the shim's class id only; the
// object under test is built directly by CreateComObject, without a class registration. TearDown
// releases the object before any of these members are destroyed.
class CdcObject : public ::testing::Test {
protected:
    ComApartment apartment;
    ShimLog log;
    RegisteredFactory factory{CLSID_TvCDCObjectShim, [this] { return MakeCdcShim(log); }};
    ITvCDCObject* cdc = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(S_OK, CreateComObject<CTvCDCObject>(nullptr, IID_ITvCDCObject, reinterpret_cast<void**>(&cdc)));
    }
    void TearDown() override
    {
        if (cdc)
            cdc->Release();
    }
};

// Calls each method with one bad argument, null or empty, next to good ones, so that a refusal can
// only come from the argument named in the row. Nothing may reach the shim on the way.
TEST_F(CdcObject, ArgumentChecksComeFirst)
{
    Bstr a(L"a");
    Bstr empty(L"");
    BSTR none = nullptr;
    Bstr out;
    VARIANT callback;
    VariantInit(&callback);
    // The lambdas capture by reference, so the Subscribe row sees callback as it is when the row
    // runs: still VT_EMPTY, because the type is changed only after this table has been walked.
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"Initialize", [&] { return cdc->Initialize(empty.get()); }},
        {"GetData", [&] { return cdc->GetData(a.get(), none, out.out()); }},
        {"SetData null svcData", [&] { return cdc->SetData(a.get(), a.get(), none, a.get(), 5, a.get()); }},
        {"SetData null initParams", [&] { return cdc->SetData(a.get(), a.get(), a.get(), none, 5, a.get()); }},
        {"SetData empty actionType", [&] { return cdc->SetData(a.get(), a.get(), a.get(), a.get(), 5, empty.get()); }},
        {"GetDiscoveredDevices null nwId", [&] { return cdc->GetDiscoveredDevices(a.get(), none, out.out()); }},
        {"Subscribe VT_EMPTY", [&] { return cdc->Subscribe(a.get(), a.get(), callback); }},
        {"Unsubscribe", [&] { return cdc->Unsubscribe(empty.get(), a.get()); }},
        {"StartDiscovery", [&] { return cdc->StartDiscovery(none); }},
        {"StopDiscovery", [&] { return cdc->StopDiscovery(empty.get()); }},
        {"ResetTTLForService", [&] { return cdc->ResetTTLForService(a.get(), empty.get()); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(E_INVALIDARG, c.call()) << c.name;
    // The pointer is null for both types, yet the next test has a null pointer accepted under
    // plain VT_DISPATCH. What is refused here is therefore the variant's type: VT_DISPATCH by
    // reference and VT_UNKNOWN do not count as a callback.
    for (VARTYPE type : {VARTYPE(VT_DISPATCH | VT_BYREF), VARTYPE(VT_UNKNOWN)}) {
        V_VT(&callback) = type;
        V_UNKNOWN(&callback) = nullptr;
        EXPECT_EQ(E_INVALIDARG, cdc->Subscribe(a.get(), a.get(), callback)) << type;
    }
    // Zero creations shows that the checks run before the object connects to its shim, so a bad
    // call costs no connection.
    EXPECT_EQ(0, factory.creations());
}

TEST_F(CdcObject, EmptyButPresentTextsAreForwarded)
{
    Bstr a(L"a");
    Bstr empty(L"");
    Bstr out;
    // Empty svcData and initParams pass where null ones are refused. They appear in the log as
    // nothing between commas: SetData(a,a,,,30,a).
    EXPECT_EQ(S_OK, cdc->SetData(a.get(), a.get(), empty.get(), empty.get(), 30, a.get()));
    EXPECT_EQ(S_OK, cdc->GetDiscoveredDevices(a.get(), empty.get(), out.out()));
    EXPECT_EQ(L"devices", out.text());
    VARIANT callback;
    VariantInit(&callback);
    V_VT(&callback) = VT_DISPATCH;
    V_DISPATCH(&callback) = nullptr;
    // The 9 in the expected Subscribe entry is VT_DISPATCH, the variant's type.
    EXPECT_EQ(S_OK, cdc->Subscribe(a.get(), a.get(), callback));
    const std::vector<std::wstring> expected = {L"SetData(a,a,,,30,a)", L"GetDiscoveredDevices(a,)",
                                                L"Subscribe(a,a,9)"};
    EXPECT_EQ(expected, log.calls);
    // Three calls, one creation: the shim made for the first call is kept for the later ones.
    EXPECT_EQ(1, factory.creations());
}

TEST_F(CdcObject, AFailureLeavesTheServicesTextAsTheErrorDescription)
{
    // The answer must be set before the call, since the shim reads it from the shared log.
    log.answer = E_FAIL;
    log.errorText = L"no such service";
    Bstr a(L"a");
    Bstr out;
    EXPECT_EQ(E_FAIL, cdc->GetData(a.get(), a.get(), out.out()));
    IErrorInfo* info = nullptr;
    // The error object belongs to the calling thread and GetErrorInfo takes it away, so it has to
    // be read here, on the same thread, and only once. With no error object the result is S_FALSE
    // and info stays null, which is why this is an ASSERT ahead of the dereference.
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    Bstr description;
    info->GetDescription(description.out());
    EXPECT_EQ(L"no such service", description.text());
    info->Release();
}

TEST_F(CdcObject, ConcurrentFirstCallsMakeOneConnection)
{
    Bstr a(L"a");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element without a lock or a
    // reallocation. The E_FAIL start value makes a slot that was never written fail the check
    // below.
    std::vector<HRESULT> results(8, E_FAIL);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            // COM is initialised per thread; the fixture's apartment covers only the test's own
            // thread.
            ComApartment own;
            results[i] = cdc->StartDiscovery(a.get());
        });
    }
    for (auto& t : threads)
        t.join();
    for (HRESULT hr : results)
        EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(1, factory.creations());
}

// No factory is registered here, so the shim cannot be created. Creating the object still
// succeeds, as it connects only on the first call that needs the shim. That call must return the
// creation's own error code, which the check against E_FAIL tells apart from a general failure.
TEST(CdcObjectWithoutService, TheClassObjectFailureIsReturned)
{
    ComApartment apartment;
    ITvCDCObject* cdc = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvCDCObject>(nullptr, IID_ITvCDCObject, reinterpret_cast<void**>(&cdc)));
    Bstr a(L"a");
    const HRESULT hr = cdc->StartDiscovery(a.get());
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(E_FAIL, hr);
    cdc->Release();
}

class GenericCacheObject : public ::testing::Test {
protected:
    ComApartment apartment;
    ShimLog log;
    RegisteredFactory factory{CLSID_TvGenericCacheShim, [this] { return MakeCacheShim(log); }};
    ITvGenericCacheObject* cache = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(S_OK, CreateComObject<CTvGenericCacheObject>(nullptr, IID_ITvGenericCacheObject,
                                                               reinterpret_cast<void**>(&cache)));
    }
    void TearDown() override
    {
        if (cache)
            cache->Release();
    }
};

// Bad calls come first so that the creation count can be checked at zero before the good calls
// connect.
TEST_F(GenericCacheObject, ChecksArgumentsAndForwards)
{
    Bstr a(L"a");
    Bstr empty(L"");
    Bstr out;
    EXPECT_EQ(E_INVALIDARG, cache->Initialize(a.get(), a.get(), empty.get()));
    EXPECT_EQ(E_INVALIDARG, cache->GetData(a.get(), a.get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, cache->SetCacheParams(a.get(), a.get(), a.get(), empty.get()));
    EXPECT_EQ(E_INVALIDARG, cache->SetDataForLocalService(a.get(), a.get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, cache->DeleteLocalService(empty.get(), a.get()));
    EXPECT_EQ(E_INVALIDARG, cache->GetCacheParams(a.get(), a.get(), a.get(), nullptr));
    EXPECT_EQ(0, factory.creations());

    // Empty data is accepted here, while the null data above was refused.
    EXPECT_EQ(S_OK, cache->SetDataForLocalService(a.get(), a.get(), empty.get()));
    EXPECT_EQ(S_OK, cache->GetData(a.get(), a.get(), out.out()));
    EXPECT_EQ(L"cached", out.text());
    const std::vector<std::wstring> expected = {L"SetDataForLocalService(a,a,)", L"GetData(a,a)"};
    EXPECT_EQ(expected, log.calls);

    // An interface-specific code shows that the shim's result comes back unchanged instead of
    // being mapped to a general one. The error object that the shim sets on this thread must also
    // still be there after the call.
    log.answer = HRESULT(0x80040305);
    log.setErrorInfo = true;
    EXPECT_EQ(HRESULT(0x80040305), cache->DeleteLocalService(a.get(), a.get()));
    IErrorInfo* info = nullptr;
    EXPECT_EQ(S_OK, GetErrorInfo(0, &info));
    if (info)
        info->Release();
}

// The object is created but never given a lookup through SetLookup. All arguments are valid, so
// the missing lookup is the only cause of E_UNEXPECTED.
TEST(SmartLookup, WithoutALookupEveryMethodIsUnexpected)
{
    ComApartment apartment;
    ITvSmartLookupClient* lookup = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvSmartLookupClient>(nullptr, IID_ITvSmartLookupClient,
                                                          reinterpret_cast<void**>(&lookup)));
    Bstr query(L"k");
    Bstr out;
    long number = 0;
    VARIANT_BOOL flag = VARIANT_FALSE;
    double real = 0;
    EXPECT_EQ(E_UNEXPECTED, lookup->GetRaw(out.out()));
    EXPECT_EQ(E_UNEXPECTED, lookup->GetType(out.out()));
    EXPECT_EQ(E_UNEXPECTED, lookup->GetString(query.get(), out.out()));
    EXPECT_EQ(E_UNEXPECTED, lookup->GetNumeric(query.get(), &number));
    EXPECT_EQ(E_UNEXPECTED, lookup->GetBoolean(query.get(), &flag));
    EXPECT_EQ(E_UNEXPECTED, lookup->GetObjectAsString(query.get(), out.out()));
    EXPECT_EQ(E_UNEXPECTED, lookup->GetDouble(query.get(), &real));
    Bstr empty(L"");
    // There is still no lookup, yet the empty query gives E_INVALIDARG: the argument is checked
    // before the lookup.
    EXPECT_EQ(E_INVALIDARG, lookup->GetDouble(empty.get(), &real));
    lookup->Release();
}

TEST(SmartLookup, SetLookupKeepsOneReferenceOfItsOwn)
{
    ComApartment apartment;
    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvSmartLookupClient>(nullptr, IID_ITvSmartLookupClient,
                                                          reinterpret_cast<void**>(&object)));
    // The variable is typed IUnknown but holds the ITvSmartLookupClient pointer that was asked
    // for. The first cast restores that type without moving the address; the second steps down to
    // the class with whatever offset its layout needs.
    auto* client = static_cast<CTvSmartLookupClient*>(reinterpret_cast<ITvSmartLookupClient*>(object));
    std::atomic<int> released{0};
    ITvSmartLookupShim* shim = MakeLookupShim(L"raw", &released);
    client->SetLookup(shim);  // handed over with its reference
    Bstr raw;
    EXPECT_EQ(S_OK, client->GetRaw(raw.out()));
    EXPECT_EQ(L"raw", raw.text());
    // The test never releases the shim itself. The count stays 0 while the client lives and must
    // reach 1 when the client goes; an extra reference taken by SetLookup would leave it at 0.
    EXPECT_EQ(0, released.load());
    object->Release();
    EXPECT_EQ(1, released.load());
}

}  // namespace
