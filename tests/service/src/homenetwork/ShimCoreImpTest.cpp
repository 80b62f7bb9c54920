// The automation shim: the methods called by name with their arguments in order, and how a
// failed call or a non-zero answer of the product comes back.
#include "HomeNetworkTestSupport.h"

#include "homenetwork/ShimCoreImp.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace homenettest;

namespace {

// Puts a fake product object behind the shim, so each test prepares answers in the fake, calls a
// shim method and then reads back the calls the fake recorded. The fake is declared first and so
// outlives the shim that points to it. Answers are looked up by method name, for posts with the
// event id added, and have to be set before the call.
class ShimCoreImpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Storing a raw pointer counts nothing, so the reference for the slot is taken by hand.
        lumo.AddRef();
        *shim.ObjectSlot() = static_cast<IDispatch*>(&lumo);
    }
    FakeLumo lumo;
    ShimCoreImp shim;
};

}  // namespace

TEST_F(ShimCoreImpTest, PostSendsIdDataAndValueAndMapsTheAnswer) {
    struct Case {
        const char* name;
        HRESULT hr;
        std::uint32_t answer;
        std::int32_t expected;
        std::uint32_t resultOut;
    };
    // An accepted call with answer 7 returns 1 and passes the 7 out through the result. A failed
    // call returns its HRESULT and sets the result to 0, even though the fake had a 7 ready.
    const Case cases[] = {
        {"success", S_OK, 0, 0, 0},
        {"non-zero answer", S_OK, 7, 1, 7},
        {"failed call", E_ACCESSDENIED, 7, static_cast<std::int32_t>(E_ACCESSDENIED), 0},
    };
    for (const auto& c : cases) {
        lumo.answers[L"postLumoEvent 145"] = {c.hr, c.answer};
        // Starts at a value no case expects, so that a result of 0 proves the shim wrote it.
        std::uint32_t result = 99;
        Array data{UI4(1700000000)};
        EXPECT_EQ(shim.postLumoEvent(145, data.Get(), 0, &result), c.expected) << c.name;
        EXPECT_EQ(result, c.resultOut) << c.name;
        EXPECT_EQ(Describe(data.Get()), (std::vector<std::wstring>{L"ui4:1700000000"})) << "left to its owner";
    }
    // Both the data array and the result pointer may be null; the missing array reaches the
    // product as an empty one.
    EXPECT_EQ(shim.postLumoEvent(143, nullptr, 5, nullptr), 0);
    const auto calls = lumo.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, L"postLumoEvent");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::wstring>{L"i4:145", L"[ui4:1700000000]", L"i4:0"}));
    EXPECT_EQ(calls[3].arguments, (std::vector<std::wstring>{L"i4:143", L"[]", L"i4:5"}));
    // The two steps of a call use different locales: the name is looked up with the user's
    // default, the method invoked with the system's.
    EXPECT_EQ(lumo.namesLcid, static_cast<LCID>(LOCALE_USER_DEFAULT));
    EXPECT_EQ(lumo.invokeLcid, static_cast<LCID>(LOCALE_SYSTEM_DEFAULT));
}

TEST_F(ShimCoreImpTest, RegisterAndUnregisterPassTheirArgumentsAndTheHresult) {
    qeltest::LogCapture log;
    SAFEARRAY* ids = SafeArrayCreateVector(VT_I4, 0, 2);
    LONG i = 0;
    LONG value = 105;
    SafeArrayPutElement(ids, &i, &value);
    i = 1;
    value = 137;
    SafeArrayPutElement(ids, &i, &value);
    VARIANT sink{};
    sink.vt = VT_DISPATCH;
    // Any dispatch object will do as the sink. No reference is added because this VARIANT is never
    // cleared here.
    sink.pdispVal = &lumo;

    lumo.answers[L"registerForLumoEvents"] = {S_OK, 3};
    std::uint32_t result = 0;
    // Unlike postLumoEvent, an answer of 3 does not change the return value: the HRESULT comes
    // back as it is and the 3 only through the result.
    EXPECT_EQ(shim.registerForLumoEvents(sink, ids, &result), S_OK);
    EXPECT_EQ(result, 3u);
    lumo.answers[L"unregisterForLumoEvents"] = {E_FAIL, 4};
    EXPECT_EQ(shim.unregisterForLumoEvents(&result), E_FAIL);
    // The failure overwrites the 3 left by the registration with 0, not with the fake's 4.
    EXPECT_EQ(result, 0u);
    const auto calls = lumo.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::wstring>{L"dispatch", L"i4[105,137]"}));
    EXPECT_TRUE(calls[1].arguments.empty());
    EXPECT_TRUE(log.Contains("ShimCoreImp::registerForLumoEvents succeeded 3"));
    EXPECT_TRUE(log.Contains("ShimCoreImp::unregisterForLumoEvents failed"));
    EXPECT_TRUE(log.Contains("ShimCoreImp::Invoke failed"));

    // A name the product does not know fails before any call, without the Invoke log.
    log.Clear();
    lumo.unknownName = L"postLumoEvent";
    EXPECT_EQ(shim.postLumoEvent(139, nullptr, 0, &result), static_cast<std::int32_t>(DISP_E_UNKNOWNNAME));
    // Still the two calls from above, since the lookup of the name failed and nothing was invoked.
    EXPECT_EQ(lumo.Calls().size(), 2u);
    EXPECT_FALSE(log.Contains("ShimCoreImp::Invoke failed"));
    EXPECT_TRUE(log.Contains("ShimCoreImp::postLumoEvent failed"));
    SafeArrayDestroy(ids);
}
