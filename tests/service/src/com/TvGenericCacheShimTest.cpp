// Covers the generic cache shim: texts forwarded as given (null as empty), outputs handed out,
// and SDK failures as mapped HRESULTs with error info from "CTvGenericCacheShim".
#include "ComTestSupport.h"

#include "com/TvComServer.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

using namespace comtest;
namespace ComServer = Torvan::TVQEL::ComServer;

namespace {

// Gives each test a fresh cache shim, obtained through the class factory as a client would get it,
// together with some input texts.
class CacheShimTest : public ShimTest {
protected:
    // The base fixture is set up first. A failed ASSERT here makes GoogleTest skip the test body
    // but still run TearDown, which is why TearDown checks the pointer.
    void SetUp() override
    {
        ShimTest::SetUp();
        ITvQELClassFactory* factory = nullptr;
        ASSERT_EQ(S_OK, ComServer::DllGetClassObject(CLSID_TvGenericCacheShim, IID_ITvQELClassFactory,
                                                      reinterpret_cast<void**>(&factory)));
        IUnknown* object = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(IID_ITvGenericCacheShim, &object));
        factory->Release();
        // The cast is valid because CreateInstance was asked for exactly this interface, so the
        // IUnknown pointer it returned is an ITvGenericCacheShim. The requested IID and the cast
        // must change together.
        shim = static_cast<ITvGenericCacheShim*>(object);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the shim goes before the base fixture is torn down.
        if (shim)
            shim->Release();
        ShimTest::TearDown();
    }
    ITvGenericCacheShim* shim = nullptr;
    Bstr app{L"app"};
    Bstr service{L"Local.Prefs"};
    Bstr value{L"v"};
};

TEST_F(CacheShimTest, ForwardsEachOperation)
{
    services.cache->b.output = L"cached";
    Bstr out;
    ASSERT_EQ(S_OK, shim->GetData(app.get(), service.get(), out.out()));
    EXPECT_EQ(L"cached", out.text());
    ASSERT_EQ(S_OK, shim->GetCacheParams(app.get(), service.get(), value.get(), out.out()));
    // The fake keeps only its latest call, so the record has to be checked before the next
    // operation overwrites it.
    EXPECT_EQ((std::vector<std::wstring>{L"app", L"Local.Prefs", L"v"}), services.cache->b.lastArgs);
    ASSERT_EQ(S_OK, shim->SetCacheParams(app.get(), service.get(), value.get(), app.get()));
    EXPECT_EQ((std::vector<std::wstring>{L"app", L"Local.Prefs", L"v", L"app"}), services.cache->b.lastArgs);
    ASSERT_EQ(S_OK, shim->SetDataForLocalService(app.get(), service.get(), value.get()));
    EXPECT_EQ(L"SetDataForLocalService", services.cache->b.lastCall);
    // Null texts are not refused by this shim but reach the service as empty ones.
    ASSERT_EQ(S_OK, shim->DeleteLocalService(nullptr, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"", L""}), services.cache->b.lastArgs);
    ASSERT_EQ(S_OK, shim->Initialize(app.get(), service.get(), nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"app", L"Local.Prefs", L""}), services.cache->b.lastArgs);
}

TEST_F(CacheShimTest, FailureIsMappedWithErrorInfo)
{
    services.cache->b.fail = true;
    services.cache->b.failure = {8, L"service not found"};
    Bstr empty{L""};
    Bstr out;
    // The SDK code ends up in the low digits of the HRESULT: 8 gives 0x80040308. The empty texts
    // are forwarded and not rejected as E_INVALIDARG, as the recorded arguments confirm.
    EXPECT_EQ(static_cast<HRESULT>(0x80040308), shim->GetData(empty.get(), empty.get(), out.out()));
    EXPECT_EQ((std::vector<std::wstring>{L"", L""}), services.cache->b.lastArgs);
    EXPECT_EQ(nullptr, out.get());
    const ThreadError error = TakeThreadError();
    EXPECT_EQ(L"service not found", error.description);
    EXPECT_EQ(L"CTvGenericCacheShim", error.source);

    // The fake is still set to fail with code 8, so a plain E_FAIL without error info shows that
    // the service was not reached at all.
    services.cacheAvailable = false;
    EXPECT_EQ(E_FAIL, shim->DeleteLocalService(app.get(), service.get()));
    EXPECT_FALSE(TakeThreadError().present);
}

TEST_F(CacheShimTest, DispatchesThroughTheTypeLibrary)
{
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"GetCacheParams");
    ASSERT_EQ(S_OK, shim->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    // Late-bound callers may store dispatch ids, so the numbers are part of the interface and must
    // stay as they are when methods are added or moved.
    EXPECT_EQ(6, id);
    name = const_cast<LPOLESTR>(L"DeleteLocalService");
    ASSERT_EQ(S_OK, shim->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(5, id);
    // DeleteLocalService(appid, svcName) by dispatch id; arguments travel in reverse order.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // The variants only borrow the fixture's strings. They are not passed to VariantClear, which
    // would free texts that the fixture still uses.
    args[0].vt = VT_BSTR;
    args[0].bstrVal = service.get();
    args[1].vt = VT_BSTR;
    args[1].bstrVal = app.get();
    DISPPARAMS params{args, nullptr, 2, 0};
    ASSERT_EQ(S_OK, shim->Invoke(5, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
    EXPECT_EQ(L"DeleteLocalService", services.cache->b.lastCall);
    EXPECT_EQ((std::vector<std::wstring>{L"app", L"Local.Prefs"}), services.cache->b.lastArgs);
}

}  // namespace
