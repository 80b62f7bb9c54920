// The event sink the product calls: its name table and dynamic ids, the checks of an event call,
// what reaches the listener, and its reference count.
#include "HomeNetworkTestSupport.h"

#include "homenetwork/ShimCallBack.h"

#include <gtest/gtest.h>

using namespace homenettest;

namespace {

// Asks the sink for the id of a single name and hands it back, checking the HRESULT on the way.
// The tests below drive one sink as an automation caller would: names are turned into ids, ids are
// invoked with packed arguments, and an accepted event arrives at the recording listener. The sink
// keeps state between calls, namely its latest dynamic id, its listener and its reference count,
// so the order of the steps within a test matters.
DISPID IdOf(ShimCallBack& sink, const wchar_t* name, HRESULT expected = S_OK) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    EXPECT_EQ(sink.GetIDsOfNames(IID_NULL, names, 1, 0, &id), expected);
    return id;
}

// The sink is deleted by its last Release; the tests hold the creator's reference.
struct Sink {
    explicit Sink(ILumoListener* listener) : sink(new ShimCallBack(listener)) {}
    ~Sink() { sink->Release(); }
    ShimCallBack* operator->() { return sink; }
    ShimCallBack* sink;
};

}  // namespace

// Names are compared with their case: a small first letter is enough to miss the fixed id and take
// the first dynamic one, 0x4000101. The next unknown name gets 0x4000102, and asking for the fixed
// name again uses up no number.
TEST(ShimCallBackTest, NamesGetTheFixedIdOrTheNextDynamicOne) {
    Sink sink(nullptr);
    EXPECT_EQ(IdOf(*sink.sink, L"LumoEventDetected"), 4146001);
    EXPECT_EQ(IdOf(*sink.sink, L"lumoEventDetected"), 0x4000101);
    EXPECT_EQ(IdOf(*sink.sink, L"Other"), 0x4000102);
    EXPECT_EQ(IdOf(*sink.sink, L"LumoEventDetected"), 4146001);

    // The result starts as an I4 so that a cleared result can be told from an untouched one. Only
    // the id handed out last, 0x4000102, is still answered, and its result is emptied.
    VARIANT result = I4(7);
    EXPECT_EQ(sink->Invoke(0x4000102, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
    result = I4(7);
    EXPECT_EQ(sink->Invoke(0x4000101, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);  // an id no longer current: nothing done

    // One name per request is the limit: two names fail as a whole, even though each of them
    // resolves alone.
    LPOLESTR two[] = {const_cast<LPOLESTR>(L"LumoEventDetected"), const_cast<LPOLESTR>(L"Other")};
    DISPID ids[2] = {};
    EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, two, 2, 0, ids), E_FAIL);
    UINT count = 9;
    EXPECT_EQ(sink->GetTypeInfoCount(&count), E_NOTIMPL);
}

TEST(ShimCallBackTest, OnlyAWellFormedEventReachesTheListener) {
    RecordingListener listener;
    // Declared after the listener and so destroyed before it, which keeps the sink's listener
    // pointer valid for the sink's whole life.
    Sink sink(&listener);
    Array data{Text(L"AA-BB"), UI4(3)};
    SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 1);

    struct Case {
        const char* name;
        std::vector<VARIANT> args;  // rgvarg order: data first, then the event id
        HRESULT expected;
        // Index into rgvarg of the argument at fault, so 1 is the event id and 0 the data. The
        // value 99 means the sink must leave the caller's variable alone.
        UINT argumentError;
    };
    VARIANT goodData{};
    goodData.vt = VT_ARRAY | VT_VARIANT;
    // Borrowed from data, which stays the owner. Copying a VARIANT copies just this pointer, so
    // the copies in the table and in args must not be cleared.
    goodData.parray = data.Get();
    VARIANT intData{};
    intData.vt = VT_ARRAY | VT_I4;
    intData.parray = ints;
    VARIANT textId{};
    textId.vt = VT_BSTR;
    textId.bstrVal = nullptr;
    const Case cases[] = {
        {"one argument", {goodData}, DISP_E_BADPARAMCOUNT, 99},
        {"three arguments", {goodData, I4(1), I4(2)}, DISP_E_BADPARAMCOUNT, 99},
        {"text event id", {goodData, textId}, DISP_E_TYPEMISMATCH, 1},
        {"array of I4 as data", {intData, I4(105)}, DISP_E_TYPEMISMATCH, 0},
        {"well formed", {goodData, I4(105)}, S_OK, 99},
    };
    for (const auto& c : cases) {
        // The cases are const while DISPPARAMS wants a writable array, hence a copy for each call.
        std::vector<VARIANT> args = c.args;
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        UINT argumentError = 99;
        EXPECT_EQ(sink->Invoke(4146001, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argumentError),
                  c.expected)
            << c.name;
        EXPECT_EQ(argumentError, c.argumentError) << c.name;
    }
    // Missing parameters count as a wrong number of arguments, and the sink has to cope with a
    // null argument error pointer as well.
    EXPECT_EQ(sink->Invoke(4146001, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // Of the calls so far a single one was well formed. The assertion stops the test here if the
    // list is empty, before its first element is read.
    ASSERT_EQ(listener.Events().size(), 1u);
    EXPECT_EQ(listener.Events()[0].first, 105);
    EXPECT_EQ(listener.Events()[0].second, (std::vector<std::wstring>{L"AA-BB", L"ui4:3"}));

    // A fault behind the listener loses the event, not the product's call.
    listener.throwing = true;
    VARIANT args[2] = {goodData, I4(116)};
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(sink->Invoke(4146001, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);

    // After the worker detaches it, the sink reaches no listener.
    listener.throwing = false;
    sink->DetachListener();
    EXPECT_EQ(sink->Invoke(4146001, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    // Still the one event from the table: neither the call that threw nor the one after detaching
    // was recorded.
    EXPECT_EQ(listener.Events().size(), 1u);
    SafeArrayDestroy(ints);
}

TEST(ShimCallBackTest, AnswersOnlyItsTwoInterfacesAndCountsReferences) {
    // Held by a plain pointer, not by Sink, because the test itself releases the last reference
    // and Sink would release once more.
    auto* sink = new ShimCallBack(nullptr);
    void* object = nullptr;
    EXPECT_EQ(sink->QueryInterface(IID_IDispatch, nullptr), E_INVALIDARG);
    EXPECT_EQ(sink->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(sink->QueryInterface(IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<IDispatch*>(sink));
    ASSERT_EQ(sink->QueryInterface(IID_IDispatch, &object), S_OK);
    // The creator's reference and the two successful queries make 3, so this call returns 4. The
    // refused queries added nothing.
    EXPECT_EQ(sink->AddRef(), 4u);
    EXPECT_EQ(sink->Release(), 3u);
    EXPECT_EQ(sink->Release(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(sink->Release(), 0u);  // the creator's reference: deleted here
}
