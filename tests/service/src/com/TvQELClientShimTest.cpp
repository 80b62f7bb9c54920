// Covers the client shim in process: which arguments each method requires, how SDK failures map
// to HRESULTs and error info, the token and text arrays, and the lookup it creates.
#include "ComTestSupport.h"

#include "com/TvComServer.h"
#include "com/TvComSupport.h"
#include "support/LogCapture.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

#include <functional>

using namespace comtest;
namespace ComServer = Torvan::TVQEL::ComServer;

namespace {

// Gives each test a fresh client shim made through the class factory. The texts cover the three
// states the shim tells apart: filled, present but empty, and null.
class ClientShimTest : public ShimTest {
protected:
    // Calls the base first, then takes the shim from the factory. The factory reference can go at
    // once, because the shim lives on without it.
    void SetUp() override
    {
        ShimTest::SetUp();
        ITvQELClassFactory* factory = nullptr;
        ASSERT_EQ(S_OK, ComServer::DllGetClassObject(CLSID_TvQELClientShim, IID_ITvQELClassFactory,
                                                      reinterpret_cast<void**>(&factory)));
        IUnknown* object = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(IID_ITvQELClientShim, &object));
        factory->Release();
        // Valid only because the instance was requested as ITvQELClientShim; the IID and the cast
        // belong together.
        shim = static_cast<ITvQELClientShim*>(object);
    }
    void TearDown() override
    {
        // The pointer is still null if SetUp stopped early, and the shim is released before the
        // base fixture is torn down.
        if (shim)
            shim->Release();
        ShimTest::TearDown();
    }
    // Adds the calls of the two fakes behind this shim, so that 0 proves a request was settled
    // without asking either of them.
    int SdkCalls() const { return services.core->b.calls + services.msg->b.calls; }

    ITvQELClientShim* shim = nullptr;
    Bstr app{L"app-1"};
    Bstr text{L"{\"k\":1}"};
    Bstr empty{L""};
    Bstr none;
};

// One argument check. The call receives a valid and an invalid text and puts the invalid one in a
// single position, so E_INVALIDARG can be traced to the argument in the name. The cases named
// "out" ignore the invalid text and pass a null output pointer instead.
struct RequiredCase {
    const char* name;
    std::function<HRESULT(ITvQELClientShim*, BSTR good, BSTR bad)> call;
};

TEST_F(ClientShimTest, MissingRequiredArgumentsAreRefusedBeforeTheSdk)
{
    // These outputs are shared by the cases through capture by reference. They start as null and
    // are checked once after the loop, so a write by one of the refused calls would normally show
    // there.
    BSTR out = nullptr;
    SAFEARRAY* array = nullptr;
    ITvSmartLookupShim* lookup = nullptr;
    const RequiredCase cases[] = {
        {"GetAppInfo id", [&](auto* s, BSTR, BSTR bad) { return s->GetAppInfo(bad, &out); }},
        {"GetAppInfo out", [&](auto* s, BSTR g, BSTR) { return s->GetAppInfo(g, nullptr); }},
        {"ReportClientEvent", [&](auto* s, BSTR, BSTR bad) { return s->ReportClientEvent(bad); }},
        {"Register", [&](auto* s, BSTR, BSTR bad) { return s->Register(bad); }},
        {"Unregister", [&](auto* s, BSTR, BSTR bad) { return s->Unregister(bad); }},
        {"SendEvent", [&](auto* s, BSTR, BSTR bad) { return s->SendEvent(bad); }},
        {"UpdateEvent", [&](auto* s, BSTR, BSTR bad) { return s->UpdateEvent(bad); }},
        {"GetSecurityTokens method", [&](auto* s, BSTR g, BSTR bad) { return s->GetSecurityTokens(bad, g, g, g, g, &array); }},
        {"GetSecurityTokens body", [&](auto* s, BSTR g, BSTR bad) { return s->GetSecurityTokens(g, bad, g, g, g, &array); }},
        {"GetSecurityTokens appkey", [&](auto* s, BSTR g, BSTR bad) { return s->GetSecurityTokens(g, g, bad, g, g, &array); }},
        {"GetSecurityTokens sharedKey", [&](auto* s, BSTR g, BSTR bad) { return s->GetSecurityTokens(g, g, g, bad, g, &array); }},
        {"GetSecurityTokens vendorId", [&](auto* s, BSTR g, BSTR bad) { return s->GetSecurityTokens(g, g, g, g, bad, &array); }},
        {"GetSecurityTokens out", [&](auto* s, BSTR g, BSTR) { return s->GetSecurityTokens(g, g, g, g, g, nullptr); }},
        {"GetTokens out", [&](auto* s, BSTR g, BSTR) { return s->GetTokens(g, nullptr); }},
        {"SetEnrollmentData id", [&](auto* s, BSTR g, BSTR bad) { return s->SetEnrollmentData(bad, g, 1); }},
        {"SetParamsForApp id", [&](auto* s, BSTR g, BSTR bad) { return s->SetParamsForApp(bad, g, g, 1); }},
        {"SetParamsForApp service", [&](auto* s, BSTR g, BSTR bad) { return s->SetParamsForApp(g, bad, g, 1); }},
        {"SetParamsForApp input", [&](auto* s, BSTR g, BSTR bad) { return s->SetParamsForApp(g, g, bad, 1); }},
        {"GetPolicy id", [&](auto* s, BSTR, BSTR bad) { return s->GetPolicy(bad, &out); }},
        {"GetPolicy out", [&](auto* s, BSTR g, BSTR) { return s->GetPolicy(g, nullptr); }},
        {"RegisterV2 id", [&](auto* s, BSTR g, BSTR bad) { return s->RegisterV2(bad, g, g); }},
        {"RegisterV2 registration", [&](auto* s, BSTR g, BSTR bad) { return s->RegisterV2(g, bad, g); }},
        {"UnregisterV2 id", [&](auto* s, BSTR g, BSTR bad) { return s->UnregisterV2(bad, g); }},
        {"UnregisterV2 text", [&](auto* s, BSTR g, BSTR bad) { return s->UnregisterV2(g, bad); }},
        {"GetClientId id", [&](auto* s, BSTR, BSTR bad) { return s->GetClientId(bad, &out); }},
        {"CreateLookup input", [&](auto* s, BSTR g, BSTR bad) { return s->CreateLookup(bad, g, &lookup); }},
        {"CreateLookup type", [&](auto* s, BSTR g, BSTR bad) { return s->CreateLookup(g, bad, &lookup); }},
        {"GetPolicyItem id", [&](auto* s, BSTR g, BSTR bad) { return s->GetPolicyItem(bad, g, &out); }},
        {"GetPolicyItem query", [&](auto* s, BSTR g, BSTR bad) { return s->GetPolicyItem(g, bad, &out); }},
        {"GetEnrollmentData id", [&](auto* s, BSTR, BSTR bad) { return s->GetEnrollmentData(bad, &out); }},
        {"ConfigureEndpoint request", [&](auto* s, BSTR, BSTR bad) { return s->ConfigureEndpoint(bad, &out); }},
        {"ReportRawEvent headers", [&](auto* s, BSTR g, BSTR bad) { return s->ReportRawEvent(bad, g); }},
        {"ReportRawEvent data", [&](auto* s, BSTR g, BSTR bad) { return s->ReportRawEvent(g, bad); }},
        {"GetCustomPolicy out", [&](auto* s, BSTR g, BSTR) { return s->GetCustomPolicy(g, nullptr); }},
    };
    for (const RequiredCase& c : cases) {
        // Each case runs with a null and with an empty text, because both count as missing for a
        // required argument.
        for (BSTR bad : {none.get(), empty.get()}) {
            EXPECT_EQ(E_INVALIDARG, c.call(shim, text.get(), bad)) << c.name;
        }
    }
    EXPECT_EQ(0, SdkCalls());
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(nullptr, array);
    EXPECT_EQ(nullptr, lookup);
}

TEST_F(ClientShimTest, OptionalTextsAreReadAsEmpty)
{
    SAFEARRAY* array = nullptr;
    // In contrast to the required arguments, a null text here is accepted and arrives at the SDK
    // as one empty string.
    EXPECT_EQ(S_OK, shim->GetTokens(nullptr, &array));
    EXPECT_EQ(std::vector<std::wstring>{L""}, services.core->b.lastArgs);
    // The caller owns a returned array and has to destroy it. The pointer is then reset so that
    // the next call does not start from a freed one.
    SafeArrayDestroy(array);
    array = nullptr;
    EXPECT_EQ(S_OK, shim->GetCustomPolicy(nullptr, &array));
    EXPECT_EQ(std::vector<std::wstring>{L""}, services.core->b.lastArgs);
    SafeArrayDestroy(array);
    // Only the second text is optional; a missing application id is still refused, as the table of
    // required arguments shows.
    EXPECT_EQ(S_OK, shim->SetEnrollmentData(app.get(), nullptr, 1));
    EXPECT_EQ((std::vector<std::wstring>{L"app-1", L""}), services.core->b.lastArgs);
    // An empty but present context is forwarded.
    EXPECT_EQ(S_OK, shim->RegisterV2(app.get(), text.get(), empty.get()));
    EXPECT_EQ((std::vector<std::wstring>{L"app-1", L"{\"k\":1}", L""}), services.core->b.lastArgs);
}

TEST_F(ClientShimTest, ReplaceFlagIsTrueOnlyForOne)
{
    // Only the exact value 1 counts as true. Neither 2 nor -1 does, although -1 is VARIANT_TRUE,
    // so a caller that passes an Automation boolean gets false. The first element must keep its
    // explicit pair type, because the type of the list is deduced from it.
    for (const auto& [value, expected] : {std::pair{1L, true}, {0L, false}, {2L, false}, {-1L, false}}) {
        ASSERT_EQ(S_OK, shim->SetEnrollmentData(app.get(), text.get(), value));
        EXPECT_EQ(expected, services.core->lastFlag) << value;
        ASSERT_EQ(S_OK, shim->SetParamsForApp(app.get(), text.get(), text.get(), value));
        EXPECT_EQ(expected, services.core->lastFlag) << value;
    }
}

TEST_F(ClientShimTest, SdkFailureGivesMappedHresultAndErrorInfo)
{
    services.core->b.fail = true;
    services.core->b.failure = {4, L"no such application"};
    // The output starts with a valid string, so a null afterwards can only mean that the method
    // cleared it. The Bstr keeps its own pointer to the string, so the text is not lost.
    Bstr earlier{L"earlier"};
    BSTR out = earlier.get();
    // The SDK code is added to 0x80040300: 4 gives 0x80040304, and further down 17 gives
    // 0x80040311 and 23 gives 0x80040317.
    EXPECT_EQ(static_cast<HRESULT>(0x80040304), shim->GetAppInfo(app.get(), &out));
    EXPECT_EQ(nullptr, out);  // cleared before the SDK is asked
    ThreadError error = TakeThreadError();
    EXPECT_TRUE(error.present);
    EXPECT_EQ(L"no such application", error.description);
    EXPECT_EQ(L"CTvQELClientShim", error.source);

    // GetPolicy treats its output differently from GetAppInfo: on failure the caller's pointer
    // stays as it was. The test compares the pointer itself, not the text.
    Bstr kept{L"kept"};
    BSTR policy = kept.get();
    services.core->b.failure = {17, L"bad"};
    EXPECT_EQ(static_cast<HRESULT>(0x80040311), shim->GetPolicy(app.get(), &policy));
    EXPECT_EQ(kept.get(), policy);  // untouched on failure

    services.msg->b.fail = true;
    services.msg->b.failure = {23, L"messaging says no"};
    EXPECT_EQ(static_cast<HRESULT>(0x80040317), shim->UpdateEvent(text.get()));
    EXPECT_EQ(0, services.msg->lastInternal);
    // The core fake is still failing with another text, so this description shows that UpdateEvent
    // went to the messaging service.
    EXPECT_EQ(L"messaging says no", TakeThreadError().description);
}

TEST_F(ClientShimTest, TokenFailuresClearEarlierErrorInfo)
{
    services.core->b.fail = true;
    services.core->b.failure = {25, L"Tokens returned are empty"};
    // Plants an older error on the thread. If it is gone after the failed call, the method cleared
    // it, and unlike GetAppInfo it did not publish the SDK's own text in its place.
    ComServer::SetThreadErrorInfo(L"stale", L"someone");
    SAFEARRAY* array = nullptr;
    EXPECT_EQ(static_cast<HRESULT>(0x80040319),
              shim->GetSecurityTokens(text.get(), text.get(), text.get(), text.get(), text.get(), &array));
    EXPECT_FALSE(TakeThreadError().present);
    // Planted again, because the first half of the test already left the thread without error
    // info.
    ComServer::SetThreadErrorInfo(L"stale", L"someone");
    EXPECT_EQ(static_cast<HRESULT>(0x80040319), shim->GetTokens(text.get(), &array));
    EXPECT_FALSE(TakeThreadError().present);
    EXPECT_EQ(nullptr, array);
}

TEST_F(ClientShimTest, TokenArrayIsPairsByTwo)
{
    // Three pairs give a 3 by 2 array: the first index selects the pair, and the second selects
    // its first or second text.
    services.core->tokens = {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}};
    SAFEARRAY* array = nullptr;
    ASSERT_EQ(S_OK, shim->GetSecurityTokens(text.get(), text.get(), text.get(), text.get(), text.get(), &array));
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(2u, SafeArrayGetDim(array));
    LONG upper = 0;
    // SafeArrayGetUBound counts dimensions from 1 and returns the last valid index, not the
    // length, so three pairs are reported as 2 and two columns as 1.
    SafeArrayGetUBound(array, 1, &upper);
    EXPECT_EQ(2, upper);
    SafeArrayGetUBound(array, 2, &upper);
    EXPECT_EQ(1, upper);
    // Index {1, 1} is the second text of the second pair, "2". Further down {2, 0} is the first
    // text of the third pair, "c". Swapped dimensions would make the second lookup fail, since 2
    // is out of range for the columns.
    LONG index[2] = {1, 1};
    BSTR value = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(array, index, &value));
    EXPECT_STREQ(L"2", value);
    // SafeArrayGetElement hands out a copy of the string, which the caller frees separately from
    // the array.
    SysFreeString(value);
    index[0] = 2;
    index[1] = 0;
    ASSERT_EQ(S_OK, SafeArrayGetElement(array, index, &value));
    EXPECT_STREQ(L"c", value);
    SysFreeString(value);
    SafeArrayDestroy(array);

    // Without tokens the call still succeeds and returns an array. Its upper bound of -1, with
    // indexes starting at 0, means that it has no elements.
    services.core->tokens.clear();
    array = nullptr;
    ASSERT_EQ(S_OK, shim->GetTokens(text.get(), &array));
    SafeArrayGetUBound(array, 1, &upper);
    EXPECT_EQ(-1, upper);
    SafeArrayDestroy(array);
}

TEST_F(ClientShimTest, CustomPolicyIsOneDimensional)
{
    services.core->texts = {L"first", L"second"};
    SAFEARRAY* array = nullptr;
    ASSERT_EQ(S_OK, shim->GetCustomPolicy(text.get(), &array));
    EXPECT_EQ(1u, SafeArrayGetDim(array));
    // A single LONG is enough as the index because there is one dimension; 1 selects the second
    // text.
    LONG index = 1;
    BSTR value = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(array, &index, &value));
    EXPECT_STREQ(L"second", value);
    SysFreeString(value);
    SafeArrayDestroy(array);
}

TEST_F(ClientShimTest, OutputsAndForwardedArguments)
{
    // The accented letter shows that text outside ASCII gets through to the caller unchanged.
    services.core->b.output = L"answer \u00e9";
    Bstr out;
    ASSERT_EQ(S_OK, shim->GetPolicyItem(app.get(), text.get(), out.out()));
    EXPECT_EQ(L"answer \u00e9", out.text());
    EXPECT_EQ(L"GetPolicyItem", services.core->b.lastCall);
    ASSERT_EQ(S_OK, shim->ConfigureEndpoint(text.get(), out.out()));
    EXPECT_EQ(L"ConfigureEndpoint", services.core->b.lastCall);
    ASSERT_EQ(S_OK, shim->Register(text.get()));
    // Similar names lead to different services: Register goes to messaging, while UnregisterV2
    // goes to the core, where it arrives as plain "Unregister".
    EXPECT_EQ(L"Register", services.msg->b.lastCall);
    ASSERT_EQ(S_OK, shim->UnregisterV2(app.get(), text.get()));
    EXPECT_EQ(L"Unregister", services.core->b.lastCall);
}

TEST_F(ClientShimTest, RegisterV2WithoutContextIsRefused)
{
    qeltest::LogCapture log;
    // A null context is not reported as E_INVALIDARG like other missing arguments. It gets the
    // HRESULT that SDK code 23 maps to (0x17), with error info, although no SDK call is made. An
    // empty context is accepted.
    EXPECT_EQ(static_cast<HRESULT>(0x80040317), shim->RegisterV2(app.get(), text.get(), nullptr));
    EXPECT_EQ(0, SdkCalls());
    const ThreadError error = TakeThreadError();
    EXPECT_EQ(L"Context data is NULL", error.description);
    EXPECT_EQ(L"CTvQELClientShim", error.source);
    EXPECT_TRUE(log.Contains("Context data is NULL"));
}

TEST_F(ClientShimTest, WithoutTheSdkEveryMethodFails)
{
    // The arguments are valid, so E_FAIL can come only from the missing services. One call goes to
    // each service, and neither leaves error info.
    services.coreAvailable = false;
    services.msgAvailable = false;
    Bstr out;
    EXPECT_EQ(E_FAIL, shim->GetAppInfo(app.get(), out.out()));
    EXPECT_EQ(E_FAIL, shim->SendEvent(text.get()));
    EXPECT_FALSE(TakeThreadError().present);
    // The second way to be without an SDK: here the shim has no services object to ask, where
    // before it had one that offered nothing.
    ComServer::SetShimServices(nullptr);
    EXPECT_EQ(E_FAIL, shim->GetClientId(app.get(), out.out()));
    EXPECT_EQ(E_FAIL, shim->Unregister(text.get()));
}

TEST_F(ClientShimTest, CreateLookupGivesAWorkingLookupOrTheLookupsError)
{
    Bstr json{L"{\"a\":{\"b\":\"v\"}}"};
    Bstr type{L"JSON"};
    ITvSmartLookupShim* lookup = nullptr;
    ASSERT_EQ(S_OK, shim->CreateLookup(json.get(), type.get(), &lookup));
    // The JSON names are lower case and the query is upper case, so the match ignores case. The
    // dot steps from the outer object into the inner one.
    Bstr query{L"A.B"};
    Bstr value;
    EXPECT_EQ(S_OK, lookup->GetString(query.get(), value.out()));
    EXPECT_EQ(L"v", value.text());
    lookup->Release();

    Bstr xml{L"xml"};
    // The earlier lookup was released, so the pointer is reset; only then does the null check
    // below say something about the failed call.
    lookup = nullptr;
    // "xml" is not an accepted type. The lookup's own error comes back through the client shim,
    // which is also named as the source, and no SDK call is involved.
    EXPECT_EQ(static_cast<HRESULT>(0x80040322), shim->CreateLookup(json.get(), xml.get(), &lookup));
    EXPECT_EQ(nullptr, lookup);
    const ThreadError error = TakeThreadError();
    EXPECT_EQ(L"The value of key is not the type expected", error.description);
    EXPECT_EQ(L"CTvQELClientShim", error.source);
    EXPECT_EQ(0, SdkCalls());
}

TEST_F(ClientShimTest, AnswersErrorInfoSupportAndTheFreeThreadedMarshaler)
{
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(S_OK, shim->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ITvQELClientShim));
    support->Release();
    IMarshal* marshal = nullptr;
    // An object that aggregates the free-threaded marshaler answers IMarshal itself, and callers
    // in other apartments of the same process then get a direct pointer instead of a proxy.
    ASSERT_EQ(S_OK, shim->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)));
    marshal->Release();
    IDispatch* dispatch = nullptr;
    // The client shim has no IDispatch, so scripting clients cannot call it late-bound, unlike the
    // cache shim with its dispatch ids.
    EXPECT_EQ(E_NOINTERFACE, shim->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
}

}  // namespace
