/*
 * Implements the service end of the client object, turning COM calls into SDK operations. A method
 * checks its arguments, then gives SdkFrame a getter (kCore or kMessaging) and one or two lambdas;
 * the frame finds the SDK, runs the operation and maps the outcome. Results land in locals
 * captured by reference and become a BSTR or SAFEARRAY only after the operation has succeeded.
 * CreateLookup stands apart: it builds another COM object and carries its own exception handling.
 * The class declares no fields, so its methods pass nothing to one another through the object.
 */
#include "com/TvQELClientShim.h"

#include "com/TvShimServicesAccess.h"
#include "com/TvSmartLookupShim.h"
#include "etwlogging/TvQELLogger.h"

#include <new>
#include <utility>

namespace Torvan::TVQEL::ComServer {

namespace {

constexpr const wchar_t kSource[] = L"CTvQELClientShim";
// Reported when the SDK delivered its data but the SAFEARRAY for it could not be built. It passes
// through MakeSdkErrorHResult just as an SDK code does.
constexpr std::int64_t kArrayFailedCode = 17;
constexpr std::int64_t kNoContextCode = 23;

// Points to the ITvShimServices method that fills in one kind of SDK pointer. Taking it as a
// parameter lets a single frame serve both the core and the messaging SDK.
template <class Sdk>
using SdkGetter = bool (ITvShimServices::*)(TSafePtr<Sdk>&);

// The frame every method shares once its arguments are checked: the SDK object is taken for
// the length of the call (E_FAIL without it), `call` runs the operation and, when it succeeded,
// `convert` hands out the result. An SDK failure gives its mapped HRESULT, with the message as
// error info when asked. No exception leaves the COM method.
template <class Sdk, class Call, class Convert>
HRESULT SdkFrame(SdkGetter<Sdk> getter, bool errorInfo, Call&& call, Convert&& convert)
{
    try {
        // The lease is declared before sdk, so on every way out sdk is destroyed first and the
        // lease after it. Swapping the two would let the SDK pointer outlive the lease.
        ShimServicesLease lease;
        TSafePtr<Sdk> sdk;
        // The tests run left to right: the getter is called only through a non-null lease pointer,
        // and a getter that reports success but leaves sdk empty still ends in E_FAIL.
        if (!lease.Get() || !(lease.Get()->*getter)(sdk) || !sdk)
            return E_FAIL;
        TvSdkError error;
        if (!call(*sdk, error)) {
            if (errorInfo)
                SetThreadErrorInfo(error.message, kSource);
            return MakeSdkErrorHResult(error.code);
        }
        // The conversion runs inside the try block, so a bad_alloc thrown while the result is
        // being built also turns into E_OUTOFMEMORY.
        return convert(error);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// For operations with nothing to hand out: the converter it supplies returns S_OK, so success of
// `call` is success of the method.
template <class Sdk, class Call>
HRESULT SdkFrame(SdkGetter<Sdk> getter, bool errorInfo, Call&& call)
{
    return SdkFrame(getter, errorInfo, std::forward<Call>(call), [](TvSdkError&) { return S_OK; });
}

// The out pointer is written only once the copy exists, so a failed allocation leaves it as it
// was. On success the string belongs to the client, which frees it.
HRESULT HandOut(const std::wstring& text, BSTR* out)
{
    BSTR copy = ToBstr(text);
    if (!copy)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

// n x 2 array of BSTR: (i, 0) the name, (i, 1) the value of pair i.
HRESULT MakeTokenArray(const stringutils::PairList& pairs, SAFEARRAY** out, bool& created)
{
    // Each bound is {element count, lower bound}, so both dimensions count from 0. Three pairs
    // give {3, 0} and {2, 0}, which is six strings.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(pairs.size()), 0}, {2, 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    // Lets the caller tell a failed creation from a later allocation failure. Both return
    // E_OUTOFMEMORY, but only the first leaves created false.
    created = array != nullptr;
    if (!array)
        return E_OUTOFMEMORY;
    HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    for (size_t i = 0; i < pairs.size() && SUCCEEDED(hr); ++i) {
        const std::wstring* texts[2] = {&pairs[i].first, &pairs[i].second};
        for (LONG column = 0; column < 2 && SUCCEEDED(hr); ++column) {
            // The indices follow the order of the bounds: the value of the second pair goes to {1,
            // 1}.
            LONG index[2] = {static_cast<LONG>(i), column};
            BSTR copy = ToBstr(*texts[column]);
            // SafeArrayPutElement stores its own copy of the string, so the local one is freed on
            // every pass, stored or not. SysFreeString accepts the null left by a failed copy.
            hr = copy ? SafeArrayPutElement(array, index, copy) : E_OUTOFMEMORY;
            SysFreeString(copy);
        }
    }
    // The unlock has to precede the cleanup below, because SafeArrayDestroy refuses a locked
    // array. Destroying it also frees the strings stored so far.
    SafeArrayUnlock(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    *out = array;
    return S_OK;
}

// Same steps as MakeTokenArray with a single dimension: text i goes to index i. It needs no
// created flag, since GetCustomPolicy answers every failure in the same way.
HRESULT MakeTextArray(const std::vector<std::wstring>& texts, SAFEARRAY** out)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    if (!array)
        return E_OUTOFMEMORY;
    HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    for (size_t i = 0; i < texts.size() && SUCCEEDED(hr); ++i) {
        LONG index = static_cast<LONG>(i);
        BSTR copy = ToBstr(texts[i]);
        hr = copy ? SafeArrayPutElement(array, &index, copy) : E_OUTOFMEMORY;
        SysFreeString(copy);
    }
    SafeArrayUnlock(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    *out = array;
    return S_OK;
}

// The constant's type fixes Sdk for SdkFrame, so the lambda passed with it must take a reference
// to the same SDK interface.
constexpr SdkGetter<ITvCoreSdk> kCore = &ITvShimServices::GetCoreSdk;
constexpr SdkGetter<ITvMsgSdk> kMessaging = &ITvShimServices::GetMsgSdk;

}  // namespace

// The class has two interface bases, each with its own IUnknown part, so every answer is cast to
// the exact base before it becomes a void*. IUnknown is always answered through ITvQELClientShim,
// because COM compares that pointer to decide whether two references mean the same object.
void* CTvQELClientShim::FindInterface(REFIID iid)
{
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITvQELClientShim))
        return static_cast<ITvQELClientShim*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

// The first lambda fills answer and the second reads it. Capturing by reference works because
// SdkFrame runs both before it returns. The out pointer is cleared beforehand, so a failure after
// the argument check leaves the client with null.
STDMETHODIMP CTvQELClientShim::GetAppInfo(BSTR bstrAppId, BSTR* pbstrAppInfo)
{
    if (!IsPresent(bstrAppId) || !pbstrAppInfo)
        return E_INVALIDARG;
    *pbstrAppInfo = nullptr;
    std::wstring answer;
    return SdkFrame(
        kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.GetAppInfo(FromBstr(bstrAppId), answer, e); },
        [&](TvSdkError&) { return HandOut(answer, pbstrAppInfo); });
}

STDMETHODIMP CTvQELClientShim::ReportClientEvent(BSTR bstrEventData)
{
    if (!IsPresent(bstrEventData))
        return E_INVALIDARG;
    return SdkFrame(kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) {
        return sdk.ReportClientEvent(FromBstr(bstrEventData), e);
    });
}

// Goes to the messaging SDK with a single JSON text, while RegisterV2 goes to the core SDK with an
// app id and context data. The two are not interchangeable, and the same split holds for
// Unregister and UnregisterV2.
STDMETHODIMP CTvQELClientShim::Register(BSTR jsonRegistrationInfo)
{
    if (!IsPresent(jsonRegistrationInfo))
        return E_INVALIDARG;
    return SdkFrame(kMessaging, true, [&](ITvMsgSdk& sdk, TvSdkError& e) {
        return sdk.Register(FromBstr(jsonRegistrationInfo), e);
    });
}

STDMETHODIMP CTvQELClientShim::Unregister(BSTR jsonUnregistrationInfo)
{
    if (!IsPresent(jsonUnregistrationInfo))
        return E_INVALIDARG;
    return SdkFrame(kMessaging, true, [&](ITvMsgSdk& sdk, TvSdkError& e) {
        return sdk.Unregister(FromBstr(jsonUnregistrationInfo), e);
    });
}

STDMETHODIMP CTvQELClientShim::SendEvent(BSTR jsonEvent)
{
    if (!IsPresent(jsonEvent))
        return E_INVALIDARG;
    return SdkFrame(kMessaging, true,
                    [&](ITvMsgSdk& sdk, TvSdkError& e) { return sdk.SendEvent(FromBstr(jsonEvent), e); });
}

STDMETHODIMP CTvQELClientShim::UpdateEvent(BSTR jsonEvent)
{
    if (!IsPresent(jsonEvent))
        return E_INVALIDARG;
    // The 0 is fixed here; the client has no parameter that reaches it.
    return SdkFrame(kMessaging, true,
                    [&](ITvMsgSdk& sdk, TvSdkError& e) { return sdk.UpdateEvent(FromBstr(jsonEvent), 0, e); });
}

// The token methods report failures without error info, so an earlier call's error info must
// not be left for the client to mistake for theirs.
STDMETHODIMP CTvQELClientShim::GetSecurityTokens(BSTR method, BSTR body, BSTR appkey, BSTR sharedKey, BSTR vendorId,
                                                 LPSAFEARRAY* tokenList)
{
    ClearThreadErrorInfo();
    if (!IsPresent(method) || !IsPresent(body) || !IsPresent(appkey) || !IsPresent(sharedKey) ||
        !IsPresent(vendorId) || !tokenList)
        return E_INVALIDARG;
    stringutils::PairList tokens;
    return SdkFrame(
        kCore, false,
        [&](ITvCoreSdk& sdk, TvSdkError& e) {
            return sdk.GetSecurityTokens(FromBstr(method), FromBstr(body), FromBstr(appkey), FromBstr(sharedKey),
                                         FromBstr(vendorId), tokens, e);
        },
        [&](TvSdkError&) {
            // The flag is not consulted here: the client gets whatever HRESULT MakeTokenArray
            // returns, while GetTokens translates some of them.
            bool created = false;
            return MakeTokenArray(tokens, tokenList, created);
        });
}

STDMETHODIMP CTvQELClientShim::GetTokens(BSTR inputJson, LPSAFEARRAY* tokenList)
{
    ClearThreadErrorInfo();
    // Only the out pointer is checked; inputJson goes on to the SDK without an IsPresent test.
    if (!tokenList)
        return E_INVALIDARG;
    stringutils::PairList tokens;
    return SdkFrame(
        kCore, false,
        [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.GetTokens(FromBstr(inputJson), tokens, e); },
        [&](TvSdkError&) {
            bool created = false;
            const HRESULT hr = MakeTokenArray(tokens, tokenList, created);
            // Plain E_OUTOFMEMORY survives only when the array existed and filling it ran out of
            // memory. If SafeArrayCreate itself failed, hr is also E_OUTOFMEMORY but created is
            // false, so the client gets the mapped code 17, as it does for any other failure.
            if (FAILED(hr) && (!created || hr != E_OUTOFMEMORY))
                return MakeSdkErrorHResult(kArrayFailedCode);  // "Failed in feed tokens to array"
            return hr;
        });
}

STDMETHODIMP CTvQELClientShim::SetEnrollmentData(BSTR appid, BSTR inputJson, LONG forceReplace)
{
    if (!IsPresent(appid))
        return E_INVALIDARG;
    return SdkFrame(kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) {
        // Only the value 1 asks for replacement. Other nonzero values count as no, including -1,
        // which is VARIANT_TRUE.
        return sdk.SetEnrollmentData(FromBstr(appid), FromBstr(inputJson), e, forceReplace == 1);
    });
}

STDMETHODIMP CTvQELClientShim::SetParamsForApp(BSTR appid, BSTR serviceName, BSTR inputJson, LONG forceReplace)
{
    if (!IsPresent(appid) || !IsPresent(serviceName) || !IsPresent(inputJson))
        return E_INVALIDARG;
    return SdkFrame(kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) {
        return sdk.SetParamsForApp(FromBstr(appid), FromBstr(serviceName), FromBstr(inputJson), e,
                                   forceReplace == 1);
    });
}

STDMETHODIMP CTvQELClientShim::GetPolicy(BSTR appid, BSTR* pbstrPolicyInfo)
{
    QELLOG_INFO(L"CTvQELClientShim::GetPolicy", L"trying to get policy");
    if (!IsPresent(appid) || !pbstrPolicyInfo)
        return E_INVALIDARG;
    std::wstring policy;
    return SdkFrame(
        kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.GetPolicy(FromBstr(appid), policy, e); },
        [&](TvSdkError&) { return HandOut(policy, pbstrPolicyInfo); });
}

STDMETHODIMP CTvQELClientShim::RegisterV2(BSTR appid, BSTR jsonRegistrationInfo, BSTR contextData)
{
    if (!IsPresent(appid) || !IsPresent(jsonRegistrationInfo))
        return E_INVALIDARG;
    // Only a null pointer is refused here; a non-null string without text goes on to the SDK. The
    // refusal does not come from the SDK, so the message and the mapped code are set by hand to
    // look like any other failure.
    if (!contextData) {
        const wchar_t* message = L"Context data is NULL";
        QELLOG_ERROR(L"CTvQELClientShim::RegisterV2", L"%s", message);
        SetThreadErrorInfo(message, kSource);
        return MakeSdkErrorHResult(kNoContextCode);
    }
    return SdkFrame(kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) {
        return sdk.Register(FromBstr(appid), FromBstr(jsonRegistrationInfo), FromBstr(contextData), e);
    });
}

STDMETHODIMP CTvQELClientShim::UnregisterV2(BSTR appid, BSTR jsonUnregistrationInfo)
{
    if (!IsPresent(appid) || !IsPresent(jsonUnregistrationInfo))
        return E_INVALIDARG;
    return SdkFrame(kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) {
        return sdk.Unregister(FromBstr(appid), FromBstr(jsonUnregistrationInfo), e);
    });
}

STDMETHODIMP CTvQELClientShim::GetClientId(BSTR appid, BSTR* clientId)
{
    if (!IsPresent(appid) || !clientId)
        return E_INVALIDARG;
    std::wstring id;
    return SdkFrame(
        kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.GetClientId(FromBstr(appid), id, e); },
        [&](TvSdkError&) { return HandOut(id, clientId); });
}

// Does not use SdkFrame, since the work is done by a new lookup object instead of the core or
// messaging SDK. The client's pointer is written only after Initialize has succeeded, so it never
// receives a half-prepared object.
STDMETHODIMP CTvQELClientShim::CreateLookup(BSTR input, BSTR type, ITvSmartLookupShim** lookup)
{
    if (!IsPresent(input) || !IsPresent(type) || !lookup)
        return E_INVALIDARG;
    try {
        ITvSmartLookupShim* created = nullptr;
        HRESULT hr = CreateComObject<CTvSmartLookupShim>(nullptr, IID_ITvSmartLookupShim,
                                                         reinterpret_cast<void**>(&created));
        if (FAILED(hr))
            return hr;
        TvSdkError error;
        // The downcast is valid because the object was created as a CTvSmartLookupShim a few lines
        // above. Initialize is called on the class and not through the interface.
        hr = static_cast<CTvSmartLookupShim*>(created)->Initialize(FromBstr(input), FromBstr(type), error);
        if (FAILED(hr)) {
            // Gives back the only reference held here. On success that same reference passes to
            // the client, so no AddRef is needed there.
            created->Release();
            SetThreadErrorInfo(error.message, kSource);
            // The client sees the mapped error.code; the HRESULT of Initialize only decides that
            // the call failed.
            return MakeSdkErrorHResult(error.code);
        }
        *lookup = created;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CTvQELClientShim::GetPolicyItem(BSTR appid, BSTR querystring, BSTR* value)
{
    if (!IsPresent(appid) || !IsPresent(querystring) || !value)
        return E_INVALIDARG;
    std::wstring item;
    return SdkFrame(
        kCore, true,
        [&](ITvCoreSdk& sdk, TvSdkError& e) {
            return sdk.GetPolicyItem(FromBstr(appid), FromBstr(querystring), item, e);
        },
        [&](TvSdkError&) { return HandOut(item, value); });
}

STDMETHODIMP CTvQELClientShim::GetEnrollmentData(BSTR appid, BSTR* enrollmentData)
{
    if (!IsPresent(appid) || !enrollmentData)
        return E_INVALIDARG;
    std::wstring data;
    return SdkFrame(
        kCore, true,
        [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.GetEnrollmentData(FromBstr(appid), data, e); },
        [&](TvSdkError&) { return HandOut(data, enrollmentData); });
}

STDMETHODIMP CTvQELClientShim::ConfigureEndpoint(BSTR bstrAppRequest, BSTR* pbstrResponseInfo)
{
    if (!IsPresent(bstrAppRequest) || !pbstrResponseInfo)
        return E_INVALIDARG;
    *pbstrResponseInfo = nullptr;
    std::wstring response;
    return SdkFrame(
        kCore, true,
        [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.ConfigureEndpoint(FromBstr(bstrAppRequest), response, e); },
        [&](TvSdkError&) { return HandOut(response, pbstrResponseInfo); });
}

STDMETHODIMP CTvQELClientShim::ReportRawEvent(BSTR bstrEventHeaders, BSTR rawData)
{
    if (!IsPresent(bstrEventHeaders) || !IsPresent(rawData))
        return E_INVALIDARG;
    return SdkFrame(kCore, true, [&](ITvCoreSdk& sdk, TvSdkError& e) {
        return sdk.ReportRawEvent(FromBstr(bstrEventHeaders), FromBstr(rawData), e);
    });
}

STDMETHODIMP CTvQELClientShim::GetCustomPolicy(BSTR inputJson, LPSAFEARRAY* customPolicy)
{
    if (!customPolicy)
        return E_INVALIDARG;
    std::vector<std::wstring> texts;
    return SdkFrame(
        kCore, true,
        [&](ITvCoreSdk& sdk, TvSdkError& e) { return sdk.GetCustomPolicy(FromBstr(inputJson), texts, e); },
        [&](TvSdkError&) {
            const HRESULT hr = MakeTextArray(texts, customPolicy);
            // Unlike GetTokens, this maps running out of memory to code 17 as well, and sets a
            // message because this method reports error info.
            if (FAILED(hr)) {
                SetThreadErrorInfo(L"Convert to safe array failed", kSource);
                return MakeSdkErrorHResult(kArrayFailedCode);
            }
            return hr;
        });
}

}  // namespace Torvan::TVQEL::ComServer
