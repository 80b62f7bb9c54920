// Covers the client object in process against a fake client shim behind a registered secure
// class object: arguments refused before any contact, what reaches the shim, error information,
// the fresh connection after CreateLookup and after a lost service, the automation client's
// conversions of token and policy arrays, and the safety the scriptable classes claim (none).
#include "clientapi/TvQELClient.h"
#include "clientapi/TvCDCObject.h"
#include "clientapi/TvGenericCacheObject.h"
#include "clientapi/TvQELClientAutomation.h"
#include "clientapi/TvSmartLookupClient.h"

#include "ClientApiTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Torvan::TVQEL::ClientApi;
using namespace clientapitest;

namespace {

// Members are built top to bottom and destroyed in reverse, so the factory, whose lambda uses log,
// goes before log, and the apartment goes last. TearDown runs before any of that, which means the
// client is released while all three still exist. Keep this order when adding members.
class ClientObject : public ::testing::Test {
protected:
    ComApartment apartment;
    ShimLog log;
    // The lambda runs on each creation rather than here, so every fake shim a test causes to be
    // made writes to the same log. creations() is therefore the tests' count of connections.
    RegisteredFactory factory{CLSID_TvQELClientShim, [this] { return MakeClientShim(log); }};
    ITvQELClient* client = nullptr;

    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs, with client possibly
        // null.
        ASSERT_EQ(S_OK, CreateComObject<CTvQELClient>(nullptr, IID_ITvQELClient, reinterpret_cast<void**>(&client)));
    }
    void TearDown() override
    {
        if (client)
            client->Release();
    }
};

// Null and empty texts are treated alike, both giving E_INVALIDARG. The return codes alone would
// not show that the check comes first; the two expectations after the loop do that.
TEST_F(ClientObject, BadArgumentsAreRefusedBeforeAnyContact)
{
    Bstr good(L"{\"appid\":\"a\"}");
    Bstr empty(L"");
    BSTR none = nullptr;
    Bstr out;
    SAFEARRAY* array = nullptr;
    ITvSmartLookupClient* lookup = nullptr;
    // The lambdas capture by reference and run only in the loop below, so all rows share out,
    // array and lookup. That works because a refused call has nothing to hand back.
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"GetAppInfo null text", [&] { return client->GetAppInfo(none, out.out()); }},
        {"GetAppInfo empty text", [&] { return client->GetAppInfo(empty.get(), out.out()); }},
        {"GetAppInfo null out", [&] { return client->GetAppInfo(good.get(), nullptr); }},
        {"ReportEvent", [&] { return client->ReportEvent(empty.get()); }},
        {"RegisterMessaging", [&] { return client->RegisterMessaging(none); }},
        {"UnregisterMessaging", [&] { return client->UnregisterMessaging(empty.get()); }},
        {"SendMessagingEvent", [&] { return client->SendMessagingEvent(none); }},
        {"UpdateMessagingEvent", [&] { return client->UpdateMessagingEvent(empty.get()); }},
        {"GetSecurityTokens empty shared key",
         [&] { return client->GetSecurityTokens(good.get(), good.get(), good.get(), empty.get(), &array); }},
        {"GetSecurityTokens null out",
         [&] { return client->GetSecurityTokens(good.get(), good.get(), good.get(), good.get(), nullptr); }},
        {"GetTokens null out", [&] { return client->GetTokens(good.get(), nullptr); }},
        {"GetTokens empty", [&] { return client->GetTokens(empty.get(), &array); }},
        {"SetEnrollmentData", [&] { return client->SetEnrollmentData(good.get(), empty.get(), VARIANT_TRUE); }},
        {"SetParamsForApp", [&] { return client->SetParamsForApp(good.get(), none, good.get(), VARIANT_TRUE); }},
        {"GetPolicy", [&] { return client->GetPolicy(good.get(), nullptr); }},
        {"RegisterEvent", [&] { return client->RegisterEvent(empty.get(), good.get(), good.get()); }},
        {"UnregisterEvent", [&] { return client->UnregisterEvent(good.get(), none); }},
        {"GetClientId", [&] { return client->GetClientId(none, out.out()); }},
        {"CreateLookup", [&] { return client->CreateLookup(good.get(), empty.get(), &lookup); }},
        {"GetPolicyItem", [&] { return client->GetPolicyItem(good.get(), empty.get(), out.out()); }},
        {"GetEnrollmentData", [&] { return client->GetEnrollmentData(good.get(), nullptr); }},
        {"ConfigureEndpoint", [&] { return client->ConfigureEndpoint(empty.get(), out.out()); }},
        {"ReportRawEvent", [&] { return client->ReportRawEvent(good.get(), empty.get()); }},
        {"GetCustomPolicy", [&] { return client->GetCustomPolicy(good.get(), nullptr); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(E_INVALIDARG, c.call()) << c.name;
    // Kept out of the table because its code differs: a null out pointer gives E_POINTER here,
    // while GetAppInfo, GetTokens or GetPolicy answer the same mistake with E_INVALIDARG.
    EXPECT_EQ(E_POINTER, client->CreateLookup(good.get(), good.get(), nullptr));
    // The client connects on demand, so a single call that connected before checking its arguments
    // would make this count 1.
    EXPECT_EQ(0, factory.creations());
    EXPECT_TRUE(log.calls.empty());
}

// Each call uses distinct letters for its texts, so swapped arguments would show up in the log.
// CreateLookup is missing on purpose of the count at the end: it makes the next call connect
// again, which has its own test.
TEST_F(ClientObject, EachMethodReachesItsShimMethodOverOneConnection)
{
    Bstr a(L"a");
    Bstr b(L"b");
    Bstr c(L"c");
    Bstr d(L"d");
    Bstr out;
    SAFEARRAY* array = nullptr;
    EXPECT_EQ(S_OK, client->GetAppInfo(a.get(), out.out()));
    EXPECT_EQ(L"app-info", out.text());
    EXPECT_EQ(S_OK, client->ReportEvent(a.get()));
    EXPECT_EQ(S_OK, client->RegisterMessaging(a.get()));
    EXPECT_EQ(S_OK, client->UnregisterMessaging(a.get()));
    EXPECT_EQ(S_OK, client->SendMessagingEvent(a.get()));
    EXPECT_EQ(S_OK, client->UpdateMessagingEvent(a.get()));
    EXPECT_EQ(S_OK, client->GetSecurityTokens(a.get(), b.get(), c.get(), d.get(), &array));
    // The caller owns a returned array. It is destroyed and the pointer reset before the next
    // call, so a failing call could not leave a stale pointer to be destroyed twice.
    SafeArrayDestroy(array);
    array = nullptr;
    EXPECT_EQ(S_OK, client->GetTokens(a.get(), &array));
    SafeArrayDestroy(array);
    array = nullptr;
    EXPECT_EQ(S_OK, client->SetEnrollmentData(a.get(), b.get(), VARIANT_TRUE));
    // VARIANT_TRUE is -1, and the plain integer 1 is not taken for it: the log expects 1 for the
    // call above and 0 for this one.
    EXPECT_EQ(S_OK, client->SetEnrollmentData(a.get(), b.get(), 1));
    EXPECT_EQ(S_OK, client->SetParamsForApp(a.get(), b.get(), c.get(), VARIANT_FALSE));
    EXPECT_EQ(S_OK, client->GetPolicy(a.get(), out.out()));
    // The third text is optional: null is passed through and logged as <null>, whereas the first
    // text may not be empty.
    EXPECT_EQ(S_OK, client->RegisterEvent(a.get(), b.get(), nullptr));
    EXPECT_EQ(S_OK, client->UnregisterEvent(a.get(), b.get()));
    EXPECT_EQ(S_OK, client->GetClientId(a.get(), out.out()));
    EXPECT_EQ(L"client-id", out.text());
    EXPECT_EQ(S_OK, client->GetPolicyItem(a.get(), b.get(), out.out()));
    EXPECT_EQ(S_OK, client->GetEnrollmentData(a.get(), out.out()));
    EXPECT_EQ(S_OK, client->ConfigureEndpoint(a.get(), out.out()));
    EXPECT_EQ(S_OK, client->ReportRawEvent(a.get(), b.get()));
    EXPECT_EQ(S_OK, client->GetCustomPolicy(a.get(), &array));
    SafeArrayDestroy(array);

    // The shim's names are not the client's: ReportEvent arrives as ReportClientEvent,
    // RegisterEvent as RegisterV2. The closing 1 of GetSecurityTokens is no argument of this test;
    // the client side supplies it.
    const std::vector<std::wstring> expected = {
        L"GetAppInfo(a)", L"ReportClientEvent(a)", L"Register(a)", L"Unregister(a)", L"SendEvent(a)",
        L"UpdateEvent(a)", L"GetSecurityTokens(a,b,c,d,1)", L"GetTokens(a)", L"SetEnrollmentData(a,b,1)",
        L"SetEnrollmentData(a,b,0)", L"SetParamsForApp(a,b,c,0)", L"GetPolicy(a)", L"RegisterV2(a,b,<null>)",
        L"UnregisterV2(a,b)", L"GetClientId(a)", L"GetPolicyItem(a,b)", L"GetEnrollmentData(a)",
        L"ConfigureEndpoint(a)", L"ReportRawEvent(a,b)", L"GetCustomPolicy(a)"};
    // Comparing whole vectors checks order and number as well, so a call that reached the shim
    // twice would fail here.
    EXPECT_EQ(expected, log.calls);
    EXPECT_EQ(1, factory.creations());
}

TEST_F(ClientObject, AFailureComesBackWithTheServicesErrorObject)
{
    log.answer = HRESULT(0x80040319);
    log.setErrorInfo = true;
    Bstr a(L"a");
    Bstr out;
    // Clears whatever error object the thread still holds, so the one found below can only come
    // from this GetPolicy call.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(HRESULT(0x80040319), client->GetPolicy(a.get(), out.out()));
    IErrorInfo* info = nullptr;
    // GetErrorInfo takes the object off the thread and gives its reference to the caller, hence
    // the Release below.
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    Bstr source;
    info->GetSource(source.out());
    EXPECT_EQ(L"CTvQELClientShim", source.text());
    info->Release();
    // An ordinary failure keeps the connection.
    EXPECT_EQ(HRESULT(0x80040319), client->GetPolicy(a.get(), out.out()));
    EXPECT_EQ(1, factory.creations());
}

// The failing call is not repeated by the client: its caller sees the error once, and only the
// following call makes a new connection.
TEST_F(ClientObject, ALostServiceIsReconnectedOnTheNextCall)
{
    Bstr a(L"a");
    Bstr out;
    log.answer = HRESULT(0x800706BA);  // the server is unavailable
    EXPECT_EQ(HRESULT(0x800706BA), client->GetClientId(a.get(), out.out()));
    log.answer = S_OK;
    EXPECT_EQ(S_OK, client->GetClientId(a.get(), out.out()));
    // One connection for the call that failed and one for the call after it. Compare the test
    // above, where an ordinary error leaves the count at 1.
    EXPECT_EQ(2, factory.creations());
}

TEST_F(ClientObject, CreateLookupHandsOutALookupAndTheNextCallConnectsAfresh)
{
    Bstr input(L"{\"k\":1}");
    Bstr type(L"json");
    Bstr a(L"a");
    Bstr out;
    // Opens the first connection, so that CreateLookup runs over an existing one and the count
    // below is unambiguous.
    EXPECT_EQ(S_OK, client->GetClientId(a.get(), out.out()));
    ITvSmartLookupClient* lookup = nullptr;
    ASSERT_EQ(S_OK, client->CreateLookup(input.get(), type.get(), &lookup));
    ASSERT_NE(nullptr, lookup);
    EXPECT_EQ(S_OK, client->GetClientId(a.get(), out.out()));
    // The first GetClientId and CreateLookup share connection one; the GetClientId after the
    // lookup needs connection two.
    EXPECT_EQ(2, factory.creations());

    // The client goes first to show that a lookup works without the client that made it. Setting
    // the pointer to null keeps TearDown from releasing it a second time.
    client->Release();
    client = nullptr;
    Bstr raw;
    EXPECT_EQ(S_OK, lookup->GetRaw(raw.out()));
    EXPECT_EQ(L"{\"k\":1}", raw.text());
    Bstr query(L"k");
    long number = 0;
    EXPECT_EQ(S_OK, lookup->GetNumeric(query.get(), &number));
    // The input text holds 1 for k, so a 7 cannot have been read from that text; it is the answer
    // of the fake.
    EXPECT_EQ(7, number);
    Bstr empty(L"");
    // The lookup object checks its own arguments, in the same way as the client.
    EXPECT_EQ(E_INVALIDARG, lookup->GetString(empty.get(), raw.out()));
    lookup->Release();
}

TEST_F(ClientObject, AFailedCreateLookupKeepsTheConnectionAndWritesNothing)
{
    Bstr input(L"x");
    Bstr type(L"xml");
    Bstr a(L"a");
    Bstr out;
    log.answer = HRESULT(0x80040319);
    // A deliberately invalid, non-null start value: only this way can the test tell that a failed
    // call sets the pointer to null rather than leaving it alone. It must never be released.
    auto* lookup = reinterpret_cast<ITvSmartLookupClient*>(0x1);
    EXPECT_EQ(HRESULT(0x80040319), client->CreateLookup(input.get(), type.get(), &lookup));
    EXPECT_EQ(nullptr, lookup);
    log.answer = S_OK;
    EXPECT_EQ(S_OK, client->GetClientId(a.get(), out.out()));
    // The failed CreateLookup and the later GetClientId used the same connection; only a
    // successful lookup or a lost service ends it.
    EXPECT_EQ(1, factory.creations());
}

// No class object is registered at first, so connecting itself fails, which the caller sees as
// E_FAIL.
TEST(ClientObjectWithoutService, EveryCallFailsAndTriesAgain)
{
    ComApartment apartment;
    ITvQELClient* client = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvQELClient>(nullptr, IID_ITvQELClient, reinterpret_cast<void**>(&client)));
    Bstr a(L"a");
    Bstr out;
    EXPECT_EQ(E_FAIL, client->GetClientId(a.get(), out.out()));
    ShimLog log;
    // Registered only now, for the same client object: its next call succeeds, so a failed attempt
    // to connect is not remembered. log is declared first because the factory's lambda refers to
    // it.
    RegisteredFactory factory(CLSID_TvQELClientShim, [&] { return MakeClientShim(log); });
    EXPECT_EQ(S_OK, client->GetClientId(a.get(), out.out()));
    client->Release();
}

// An aggregated object has two kinds of IUnknown: the inner one, given out at creation, which
// really looks up interfaces and counts, and the one seen through its interfaces, which forwards
// to the outer object.
TEST(Aggregation, EveryClassCanBeAnInnerObject)
{
    ComApartment apartment;
    // Lives on the stack, so its counts are constants and Release destroys nothing. Refusing every
    // interface makes a forwarded QueryInterface easy to recognise.
    struct Outer : IUnknown {
        STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
    } outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<CTvQELClient>(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    ITvQELClient* client = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_ITvQELClient, reinterpret_cast<void**>(&client)));
    IUnknown* viaInterface = nullptr;
    // The interface is asked for itself, which the inner object would grant, as it just did. The
    // refusal proves that Outer answered.
    EXPECT_EQ(E_NOINTERFACE, client->QueryInterface(IID_ITvQELClient, reinterpret_cast<void**>(&viaInterface)))
        << "an interface's QueryInterface goes to the outer object";
    client->Release();
    IUnknown* marshal = nullptr;
    EXPECT_EQ(S_OK, inner->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)));
    if (marshal)
        marshal->Release();
    // References taken through interfaces are counted by the outer object, so only the creation
    // reference is left here and releasing it gives 0.
    EXPECT_EQ(0u, inner->Release());
    // COM allows only IUnknown to be requested when aggregating, since the outer object needs the
    // inner IUnknown; any other interface is refused at creation.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              CreateComObject<CTvQELClient>(&outer, IID_ITvQELClient, reinterpret_cast<void**>(&inner)));
}

// The assertion inside returns only from this helper, so when one class fails to be created the
// caller still goes on to the next. The trace adds the class's name to each failure.
template <class T> void ExpectNoSafetyClaimed(const char* name)
{
    SCOPED_TRACE(name);
    IObjectSafety* safety = nullptr;
    ASSERT_EQ(S_OK, CreateComObject<T>(nullptr, IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
    // Start values other than 0, so that the zeros expected below must have been written by the
    // call.
    DWORD supported = 1, enabled = 1;
    EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
    EXPECT_EQ(0u, supported);
    EXPECT_EQ(0u, enabled);
    // Each option is tried alone, with the mask and the value both set, which is a request to
    // switch it on.
    for (const DWORD option : {static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER),
                               static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_DATA)})
        EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(IID_IDispatch, option, option)) << option;
    // An empty mask asks for no change, so it succeeds even though no option is supported.
    EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_IDispatch, 0, 0));
    EXPECT_EQ(E_POINTER, safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled));
    safety->Release();
}

TEST(ObjectSafety, NoScriptableClassClaimsToBeSafeForUntrustedCallersOrData)
{
    ComApartment apartment;
    ExpectNoSafetyClaimed<CTvQELClientAutomation>("automation client");
    ExpectNoSafetyClaimed<CTvCDCObject>("cloud data object");
    ExpectNoSafetyClaimed<CTvGenericCacheObject>("generic cache object");
    ExpectNoSafetyClaimed<CTvSmartLookupClient>("smart lookup");
}

// The automation client.

SAFEARRAY* Tokens(const std::vector<std::pair<std::wstring, std::wstring>>& rows)
{
    // Rows by two columns, both counted from 0. With no rows the first dimension has zero
    // elements, which is how the empty case below is made.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows.size()), 0}, {2, 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    for (LONG row = 0; row < static_cast<LONG>(rows.size()); ++row) {
        for (LONG column = 0; column < 2; ++column) {
            LONG index[2] = {row, column};
            BSTR text = SysAllocString(column == 0 ? rows[row].first.c_str() : rows[row].second.c_str());
            // SafeArrayPutElement stores its own copy of a BSTR, so the temporary is freed right
            // after. The finished array belongs to the caller.
            SafeArrayPutElement(array, index, text);
            SysFreeString(text);
        }
    }
    return array;
}

TEST(TokenArrayToJsonText, WritesEscapedPairsInTheFixedLayout)
{
    const struct {
        std::vector<std::pair<std::wstring, std::wstring>> rows;
        std::wstring text;
    } cases[] = {
        {{{L"x", L"1"}, {L"y", L"2"}}, L"{\"x\": \"1\",\"y\": \"2\"}"},
        {{}, L"{}"},
        {{{L"q\"uote", L"back\\slash"}}, L"{\"q\\\"uote\": \"back\\\\slash\"}"},
        {{{L"ctl", L"a\nb\x01"}}, L"{\"ctl\": \"a\\nb\\u0001\"}"},
        {{{L"name", L"\u00e9\u4e2d"}}, L"{\"name\": \"\u00e9\u4e2d\"}"},
    };
    for (const auto& c : cases) {
        SAFEARRAY* array = Tokens(c.rows);
        Bstr text;
        EXPECT_EQ(S_OK, CTvQELClientAutomation::TokenArrayToJsonText(array, text.out()));
        EXPECT_EQ(c.text, text.text());
        SafeArrayDestroy(array);
    }
    // Checks the expected literal itself: each pair takes 3 + 1 + 1 + 3 = 8 characters, so two
    // pairs, one comma and two braces make 19.
    EXPECT_EQ(19u, std::wstring(L"{\"x\": \"1\",\"y\": \"2\"}").size());
}

TEST(SafeArrayToVariantArray, GivesVariantTextsFromIndexZero)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
        BSTR text = SysAllocString((L"p" + std::to_wstring(i)).c_str());
        SafeArrayPutElement(array, &i, text);
        SysFreeString(text);
    }
    VARIANT out;
    V_VT(&out) = VT_I4;  // arrives with whatever was in it
    // The out value is written without being cleared first; treating its old content as a live
    // value would be wrong, as the caller never initialised it.
    ASSERT_EQ(S_OK, CTvQELClientAutomation::SafeArrayToVariantArray(array, &out));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&out));
    // Starting at -1 shows that both bounds were really read. Bounds are inclusive, so three
    // elements run from 0 to 2.
    LONG lower = -1;
    LONG upper = -1;
    SafeArrayGetLBound(V_ARRAY(&out), 1, &lower);
    SafeArrayGetUBound(V_ARRAY(&out), 1, &upper);
    EXPECT_EQ(0, lower);
    EXPECT_EQ(2, upper);
    for (LONG i = 0; i < 3; ++i) {
        VARIANT item;
        VariantInit(&item);
        // SafeArrayGetElement copies the element, text included, so each item needs its own
        // VariantClear.
        SafeArrayGetElement(V_ARRAY(&out), &i, &item);
        EXPECT_EQ(VT_BSTR, V_VT(&item));
        EXPECT_EQ(L"p" + std::to_wstring(i), std::wstring(V_BSTR(&item)));
        VariantClear(&item);
    }
    // Frees the new array with its texts. The source array is separate and still belongs to the
    // test.
    VariantClear(&out);
    SafeArrayDestroy(array);
}

// Reuses the base fixture for the apartment, the log and the registered fake, which the automation
// client reaches through its own inner client. The base's client is created as well but stays
// idle.
class AutomationObject : public ClientObject {
protected:
    ITvQELClientAutomation* automation = nullptr;
    void SetUp() override
    {
        ClientObject::SetUp();
        ASSERT_EQ(S_OK, CreateComObject<CTvQELClientAutomation>(nullptr, IID_ITvQELClientAutomation,
                                                                reinterpret_cast<void**>(&automation)));
    }
    void TearDown() override
    {
        // Released before the base tears down, in reverse order of creation.
        if (automation)
            automation->Release();
        ClientObject::TearDown();
    }
};

TEST_F(AutomationObject, ConvertsTokensAndPoliciesAndChecksOutPointers)
{
    Bstr a(L"a");
    Bstr json;
    EXPECT_EQ(S_OK, automation->GetTokens(a.get(), json.out()));
    EXPECT_EQ(L"{\"x\": \"1\",\"y\": \"2\"}", json.text());
    EXPECT_EQ(S_OK, automation->GetSecurityTokens(a.get(), a.get(), a.get(), a.get(), json.out()));
    EXPECT_EQ(L"{\"x\": \"1\",\"y\": \"2\"}", json.text());
    // Left uninitialised on purpose of the check: GetCustomPolicy has to set the type itself.
    VARIANT policies;
    EXPECT_EQ(S_OK, automation->GetCustomPolicy(a.get(), &policies));
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&policies));
    VariantClear(&policies);

    // The automation client reports a null out pointer as E_POINTER, where the plain client's
    // GetTokens and GetCustomPolicy give E_INVALIDARG. Empty texts get E_INVALIDARG from both.
    EXPECT_EQ(E_POINTER, automation->GetTokens(a.get(), nullptr));
    EXPECT_EQ(E_POINTER, automation->GetSecurityTokens(a.get(), a.get(), a.get(), a.get(), nullptr));
    EXPECT_EQ(E_POINTER, automation->GetCustomPolicy(a.get(), nullptr));
    EXPECT_EQ(E_POINTER, automation->CreateLookup(a.get(), a.get(), nullptr));
    Bstr empty(L"");
    EXPECT_EQ(E_INVALIDARG, automation->GetTokens(empty.get(), json.out()));

    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(S_OK, automation->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ITvQELClientAutomation));
    // Error information is promised for the object's own interface only; S_FALSE is the regular
    // answer for others.
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_ITvQELClient));
    support->Release();
    IUnknown* marshal = nullptr;
    // Unlike the plain client, which offers IMarshal in the aggregation test, this class does not.
    EXPECT_EQ(E_NOINTERFACE, automation->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)));
}

TEST_F(AutomationObject, AFailedInnerCallConvertsNothing)
{
    log.answer = HRESULT(0x80040311);
    Bstr a(L"a");
    Bstr json;
    EXPECT_EQ(HRESULT(0x80040311), automation->GetTokens(a.get(), json.out()));
    // Still null, so no text such as an empty pair of braces was made from a token array that
    // never came.
    EXPECT_EQ(nullptr, json.get());
    VARIANT policies;
    EXPECT_EQ(HRESULT(0x80040311), automation->GetCustomPolicy(a.get(), &policies));
    // The variant went in uninitialised and comes back empty even on failure, so a caller may read
    // or clear it whatever the result.
    EXPECT_EQ(VT_EMPTY, V_VT(&policies));
}

}  // namespace
