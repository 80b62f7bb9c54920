/*
 * Turns typed requests into late-bound calls on the product's object and bounds how long each may
 * take. The three product methods build owned arguments and pass them to Call, which copies them
 * into a shared PendingCall and runs it through RunBounded. The answer comes back as an unsigned
 * number, apart from the HRESULT that tells whether the call itself worked. The object must be in
 * its slot first; without it calls end with E_POINTER.
 */
#include "homenetwork/ShimCoreImp.h"

#include "base/ComValues.h"
#include "etwlogging/TvQELLogger.h"
#include "util/BoundedCall.h"

#include <memory>
#include <string>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kInvoke = L"ShimCoreImp::InvokeFunction";
constexpr const wchar_t* kPost = L"ShimCoreImp::postLumoEvent";
constexpr const wchar_t* kRegister = L"ShimCoreImp::registerForLumoEvents";
constexpr const wchar_t* kUnregister = L"ShimCoreImp::unregisterForLumoEvents";

// Reads the answer whatever numeric type it came in: a VT_I4 of 7 is converted to 7. One that
// cannot be converted counts as 0.
std::uint32_t ResultValue(VARIANT& result) {
    if (result.vt == VT_UI4) return result.ulVal;
    UniqueVariant converted;
    if (SUCCEEDED(VariantChangeType(converted.Ptr(), &result, 0, VT_UI4))) return converted.Get().ulVal;
    return 0;
}

// The name is looked up on each call, so no id is kept between calls. A failed lookup returns
// before Invoke and is not logged here.
HRESULT InvokeOn(IDispatch& object, const wchar_t* method, DISPPARAMS& params, VARIANT& result, WORD flags) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR name = const_cast<LPOLESTR>(method);
    HRESULT hr = object.GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    hr = object.Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &params, &result, nullptr, nullptr);
    if (FAILED(hr)) QELLOG_ERROR(kInvoke, L"ShimCoreImp::Invoke failed");
    return hr;
}

// One call into the product, owned by the thread that makes it and by its caller together: a
// call its caller stopped waiting for still has its object, its arguments and its answer.
struct PendingCall {
    IDispatch* object = nullptr;  // a reference of its own
    std::wstring method;
    UniqueVariant arguments[3];  // last first, as rgvarg holds them
    UINT count = 0;
    UniqueVariant result;
    // Starts as a failure, so a call that never ran cannot read as a success.
    HRESULT hr = E_FAIL;
    ~PendingCall() {
        if (object) object->Release();
    }
};

}  // namespace

// Runs on the caller's own thread with no time bound, unlike Call.
HRESULT ShimCoreImp::InvokeFunction(const wchar_t* method, DISPPARAMS& params, VARIANT& result, WORD flags) {
    if (!m_object) return E_POINTER;
    return InvokeOn(*m_object.Get(), method, params, result, flags);
}

// Takes at most three arguments, the room PendingCall has. `value` is written only when the call
// succeeds.
HRESULT ShimCoreImp::Call(const wchar_t* method, VARIANT* arguments, UINT count, std::uint32_t& value) {
    if (!m_object) return E_POINTER;
    auto call = std::make_shared<PendingCall>();
    call->object = m_object.Get();
    call->object->AddRef();
    call->method = method;
    call->count = count;
    for (UINT i = 0; i < count; ++i) {
        // Reverses the order for rgvarg: with three arguments, slot 0 takes arguments[2] and slot
        // 2 takes arguments[0]. The copies are deep, so the caller's values may go away while the
        // call still runs.
        const HRESULT copied = VariantCopy(call->arguments[i].Ptr(), &arguments[count - 1 - i]);
        if (FAILED(copied)) return copied;
    }
    // Preset to zero, so a method that leaves its result untouched answers 0.
    call->result.Get().vt = VT_UI4;
    call->result.Get().ulVal = 0;
    // The product is another process: a hung one must hold neither the worker nor its stop.
    const BoundedEnd end = RunBounded(
        [call] {
            VARIANT plain[3];
            // These are borrowed bitwise copies; PendingCall clears the originals, so clearing
            // these as well would free them twice.
            for (UINT i = 0; i < call->count; ++i) plain[i] = call->arguments[i].Get();
            DISPPARAMS params{call->count ? plain : nullptr, nullptr, call->count, 0};
            call->hr = InvokeOn(*call->object, call->method.c_str(), params, call->result.Get(), DISPATCH_METHOD);
        },
        m_boundMs, m_stop, BoundedApartment::Multithreaded);
    // After a timeout or a stop the call may still be writing its hr and result, so neither is
    // read on this path.
    if (end != BoundedEnd::Done) {
        QELLOG_ERROR(kInvoke, L"ShimCoreImp: no answer to %ls (%ls)", method,
                     end == BoundedEnd::Stopped ? L"stopped" : L"timed out");
        return BoundedEndResult(end);
    }
    if (SUCCEEDED(call->hr)) value = ResultValue(call->result.Get());
    return call->hr;
}

std::int32_t ShimCoreImp::postLumoEvent(std::int32_t eventId, SAFEARRAY* data, std::int32_t value,
                                        std::uint32_t* result) {
    if (result) *result = 0;
    UniqueVariant arguments[3];
    arguments[0].Get().vt = VT_I4;
    arguments[0].Get().lVal = eventId;
    SAFEARRAY* copy = nullptr;
    // Null data is sent as an empty array of VARIANT, so the product still gets three arguments.
    const HRESULT copied = data ? SafeArrayCopy(data, &copy) : ((copy = NewVector(VT_VARIANT, 0)) ? S_OK : E_OUTOFMEMORY);
    if (FAILED(copied) || !copy) {
        QELLOG_ERROR(kPost, L"ShimCoreImp::postLumoEvent failed");
        return FAILED(copied) ? copied : E_OUTOFMEMORY;
    }
    arguments[1].Get().vt = VT_ARRAY | VT_VARIANT;
    // From here the holder owns the copy and destroys it on every return.
    arguments[1].Get().parray = copy;
    arguments[2].Get().vt = VT_I4;
    arguments[2].Get().lVal = value;
    // Borrowed views in the method's own order; Call copies them again, and the holders above keep
    // ownership.
    VARIANT plain[3] = {arguments[0].Get(), arguments[1].Get(), arguments[2].Get()};
    std::uint32_t answer = 0;
    const HRESULT hr = Call(L"postLumoEvent", plain, 3, answer);
    if (FAILED(hr)) {
        QELLOG_ERROR(kPost, L"ShimCoreImp::postLumoEvent failed");
        return hr;
    }
    if (result) *result = answer;
    QELLOG_INFO(kPost, L"ShimCoreImp::postLumoEvent return value %lu", static_cast<unsigned long>(answer));
    if (answer != 0) {
        QELLOG_ERROR(kPost, L"ShimCoreImp::postLumoEvent failed as its not zero return value %lu",
                     static_cast<unsigned long>(answer));
        // Positive, to stay apart from a negative HRESULT: an answer of 5 gives *result 5 and a
        // return of 1.
        return 1;
    }
    return 0;
}

HRESULT ShimCoreImp::registerForLumoEvents(const VARIANT& sink, SAFEARRAY* ids, std::uint32_t* result) {
    if (result) *result = 0;
    UniqueVariant arguments[2];
    // Copying a sink held as an interface pointer adds a reference, which the holder releases on
    // return.
    HRESULT hr = VariantCopy(arguments[0].Ptr(), const_cast<VARIANT*>(&sink));
    SAFEARRAY* copy = nullptr;
    // A null id list is refused before the product is called, while postLumoEvent replaces null
    // data with an empty array.
    if (SUCCEEDED(hr)) hr = ids ? SafeArrayCopy(ids, &copy) : E_INVALIDARG;
    if (FAILED(hr)) {
        QELLOG_ERROR(kRegister, L"ShimCoreImp::registerForLumoEvents failed");
        return hr;
    }
    arguments[1].Get().vt = VT_ARRAY | VT_I4;
    arguments[1].Get().parray = copy;
    VARIANT plain[2] = {arguments[0].Get(), arguments[1].Get()};
    std::uint32_t answer = 0;
    hr = Call(L"registerForLumoEvents", plain, 2, answer);
    if (FAILED(hr)) {
        QELLOG_ERROR(kRegister, L"ShimCoreImp::registerForLumoEvents failed");
        return hr;
    }
    if (result) *result = answer;
    QELLOG_INFO(kRegister, L"ShimCoreImp::registerForLumoEvents succeeded %lu", static_cast<unsigned long>(answer));
    // A non-zero answer is not turned into a failure here, unlike in postLumoEvent; the caller
    // sees it only through `result`.
    return hr;
}

HRESULT ShimCoreImp::unregisterForLumoEvents(std::uint32_t* result) {
    if (result) *result = 0;
    std::uint32_t answer = 0;
    const HRESULT hr = Call(L"unregisterForLumoEvents", nullptr, 0, answer);
    if (FAILED(hr)) {
        QELLOG_ERROR(kUnregister, L"ShimCoreImp::unregisterForLumoEvents failed");
        return hr;
    }
    if (result) *result = answer;
    QELLOG_INFO(kUnregister, L"ShimCoreImp::unregisterForLumoEvents succeeded %lu",
                static_cast<unsigned long>(answer));
    return hr;
}

}  // namespace Torvan::TVQEL
