// Covers the smart lookup shim: which data and types Initialize accepts, the getters' results and
// their one error, and dispatch through the type library.
#include "ComTestSupport.h"

#include "com/TvComObject.h"
#include "com/TvSmartLookupShim.h"
#include "idl/TvQELService.h"

using namespace comtest;
namespace ComServer = Torvan::TVQEL::ComServer;

namespace {

// The literal has its top bit set and is therefore unsigned. The cast turns it into the negative
// HRESULT the shim returns.
constexpr HRESULT kLookupError = static_cast<HRESULT>(0x80040322);

// Keeps the shim by its COM interface, as a client would. Initialize is reached by casting back to
// the class.
class LookupShimTest : public ShimTest {
protected:
    void SetUp() override
    {
        ShimTest::SetUp();
        ASSERT_EQ(S_OK, ComServer::CreateComObject<ComServer::CTvSmartLookupShim>(nullptr, IID_ITvSmartLookupShim,
                                                                                   reinterpret_cast<void**>(&shim)));
    }
    void TearDown() override
    {
        if (shim)
            shim->Release();
        ShimTest::TearDown();
    }
    // For tests that need just the result code: the error details are dropped with the local
    // variable.
    HRESULT Init(const wchar_t* input, const wchar_t* type)
    {
        TvSdkError error;
        return static_cast<ComServer::CTvSmartLookupShim*>(shim)->Initialize(input, type, error);
    }
    ITvSmartLookupShim* shim = nullptr;
};

TEST_F(LookupShimTest, InitializeAcceptsJsonObjectsOnly)
{
    TvSdkError error;
    // The data is a valid empty object, so the refusal can only come from the type "xml".
    EXPECT_EQ(kLookupError, static_cast<ComServer::CTvSmartLookupShim*>(shim)->Initialize(L"{}", L"xml", error));
    EXPECT_EQ(34, error.code);
    EXPECT_EQ(L"The value of key is not the type expected", error.message);
    // The same message has to arrive by two roads: in the error argument for C++ callers and in
    // the thread's error information for COM callers.
    ThreadError info = TakeThreadError();
    EXPECT_EQ(L"The value of key is not the type expected", info.description);
    EXPECT_EQ(L"CTvSmartLookupShim", info.source);
    Bstr raw;
    EXPECT_EQ(kLookupError, shim->GetRaw(raw.out()));  // nothing loaded
    Bstr type;
    // The type does not depend on loaded data: it reads "json" even after the refused "xml".
    EXPECT_EQ(S_OK, shim->GetType(type.out()));
    EXPECT_EQ(L"json", type.text());

    // An array is valid JSON but has no keys to look up, so it is refused. The next line shows
    // that the type name is compared without regard to case.
    EXPECT_EQ(kLookupError, Init(L"[1]", L"json"));
    EXPECT_EQ(S_OK, Init(L"{\"a\":true}", L"JSON"));
    EXPECT_EQ(S_OK, shim->GetRaw(raw.out()));
    // Searches for the value instead of comparing the whole text, so the test does not depend on
    // how the JSON is spaced.
    EXPECT_NE(std::wstring::npos, raw.text().find(L"true"));
}

TEST_F(LookupShimTest, GettersReturnTypedValuesOrTheOneError)
{
    // "Flag" is read below as "flag" and "n" as "N", so a lookup that minds the case of keys would
    // fail here.
    ASSERT_EQ(S_OK, Init(L"{\"Flag\":true,\"n\":7,\"d\":2.5,\"s\":\"text\",\"o\":{\"x\":1}}", L"json"));
    VARIANT_BOOL flag = VARIANT_FALSE;
    ASSERT_EQ(S_OK, shim->GetBoolean(Bstr(L"flag").get(), &flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    LONG number = 0;
    ASSERT_EQ(S_OK, shim->GetNumeric(Bstr(L"N").get(), &number));
    EXPECT_EQ(7, number);
    double real = 0;
    ASSERT_EQ(S_OK, shim->GetDouble(Bstr(L"d").get(), &real));
    EXPECT_DOUBLE_EQ(2.5, real);
    Bstr text;
    ASSERT_EQ(S_OK, shim->GetString(Bstr(L"s").get(), text.out()));
    EXPECT_EQ(L"text", text.text());
    ASSERT_EQ(S_OK, shim->GetObjectAsString(Bstr(L"o").get(), text.out()));
    EXPECT_NE(std::wstring::npos, text.text().find(L"\"x\""));

    // A real string serves as the old output value. Comparing the pointers afterwards shows that
    // neither failure replaced it.
    Bstr kept{L"kept"};
    BSTR out = kept.get();
    EXPECT_EQ(kLookupError, shim->GetString(Bstr(L"missing").get(), &out));
    // The key exists but holds the number 7. It is not converted to text and gives the same error
    // as a missing key.
    EXPECT_EQ(kLookupError, shim->GetString(Bstr(L"n").get(), &out));
    EXPECT_EQ(kept.get(), out);
    EXPECT_EQ(L"The value of key is not the type expected", TakeThreadError().description);
    number = 99;
    EXPECT_EQ(kLookupError, shim->GetNumeric(Bstr(L"s").get(), &number));
    EXPECT_EQ(99, number);

    // A null output pointer is an argument error of its own, reported even though the key exists
    // and has the right type.
    EXPECT_EQ(E_INVALIDARG, shim->GetBoolean(Bstr(L"flag").get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, shim->GetString(Bstr(L"s").get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, shim->GetType(nullptr));
}

TEST_F(LookupShimTest, DispatchIdsFollowTheInterface)
{
    // The order is the contract: the name at index 0 must have id 1, and GetDouble at index 6 must
    // have id 7. Clients bound to these numbers break if the interface is reordered.
    const wchar_t* names[] = {L"GetRaw", L"GetType", L"GetString", L"GetNumeric",
                              L"GetBoolean", L"GetObjectAsString", L"GetDouble"};
    for (DISPID expected = 1; expected <= 7; ++expected) {
        LPOLESTR name = const_cast<LPOLESTR>(names[expected - 1]);
        DISPID id = 0;
        ASSERT_EQ(S_OK, shim->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id)) << expected;
        EXPECT_EQ(expected, id);
    }
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Id 2 is GetType. It takes no input, and its output string comes back as the call's result.
    // No data has been loaded, yet the answer is "json".
    ASSERT_EQ(S_OK, shim->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr));
    ASSERT_EQ(VT_BSTR, result.vt);
    EXPECT_STREQ(L"json", result.bstrVal);
    // Frees the string that the variant owns.
    VariantClear(&result);
}

}  // namespace
