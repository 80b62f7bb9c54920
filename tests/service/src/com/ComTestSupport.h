// Test helpers for the COM server: owned BSTRs, a COM apartment per test, and fake SDK objects
// behind a fake ITvShimServices that record what the shims pass and fail on request.
#pragma once

#include "com/ITvShimServices.h"
#include "com/TvShimServicesAccess.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include <functional>
#include <string>
#include <vector>

namespace comtest {

using namespace Torvan::TVQEL;

// One BSTR owned by the test.
class Bstr {
public:
    Bstr() = default;
    // A null text stays a null BSTR, while an empty text becomes an allocated BSTR of length 0.
    // Tests need both: the cloud data shim refuses a null svcData but accepts an empty one.
    explicit Bstr(const wchar_t* text) : m_text(text ? SysAllocString(text) : nullptr) {}
    ~Bstr() { SysFreeString(m_text); }
    // A copy would hold the same pointer, and both destructors would free it.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Lends the BSTR without giving it up: it is valid while this object lives and must not be
    // freed by the caller.
    BSTR get() const { return m_text; }
    // Gives the address for an output parameter. The old text is freed and nulled first, so one
    // Bstr can serve several calls without a leak, and a call that writes nothing leaves null and
    // not the text of the call before.
    BSTR* out()
    {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    // Takes the length from the BSTR, so embedded null characters survive. A null BSTR reads as
    // the marker text, which keeps it apart from an empty string in comparisons.
    std::wstring text() const { return m_text ? std::wstring(m_text, SysStringLen(m_text)) : L"<null>"; }

private:
    BSTR m_text = nullptr;
};

// Joins the thread to the multithreaded apartment for the life of the object. Declare it before
// members that use COM, so that it is destroyed after them.
class ComApartment {
public:
    ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComApartment() { CoUninitialize(); }
};

// The description and source of the thread's error info, or empty texts when there is none.
struct ThreadError {
    bool present = false;
    std::wstring description;
    std::wstring source;
};
// GetErrorInfo also clears the thread's error info, so a second call reports none until something
// sets it again.
inline ThreadError TakeThreadError()
{
    ThreadError result;
    IErrorInfo* info = nullptr;
    // With no error info the call returns S_FALSE, which SUCCEEDED would accept, hence the
    // comparison with S_OK.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        result.present = true;
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text)) && text)
            result.description = text;
        SysFreeString(text);
        // The first string has just been freed. Without this reset, a GetSource that fails without
        // writing would lead to a second free of the same pointer; SysFreeString accepts null.
        text = nullptr;
        if (SUCCEEDED(info->GetSource(&text)) && text)
            result.source = text;
        SysFreeString(text);
        info->Release();
    }
    return result;
}

// What a fake was last asked, and how it answers.
struct FakeBehaviour {
    // Makes every call fail, whatever its arguments are.
    bool fail = false;
    // Copied to the caller's error when a call fails. The test server sets it to code 4.
    TvSdkError failure;
    std::wstring output;
    std::vector<std::wstring> lastArgs;
    std::wstring lastCall;
    int calls = 0;

    // Shared by the core, message and cache fakes. It records the call before deciding the
    // outcome, so a failed call can be inspected as well. It returns true for success and writes
    // the error only on failure. With fail unset, the arguments "app" and "fail" give false and a
    // copy of failure, while "app" alone gives true and leaves the error as it was.
    bool Answer(const wchar_t* name, std::vector<std::wstring> args, TvSdkError& error)
    {
        ++calls;
        lastCall = name;
        lastArgs = std::move(args);
        // The test server's fakes fail a call that passes the text "fail", so that a client in
        // another process can ask for a failure.
        bool failing = fail;
        for (const std::wstring& arg : lastArgs)
            failing = failing || arg == L"fail";
        if (failing)
            error = failure;
        return !failing;
    }
};

// Stands in for the core SDK. Its methods with an output fill it from the prepared values before
// they ask Answer, so a failing call also leaves data in the output; a shim must go by the
// returned bool and not by whether there is text.
class FakeCoreSdk : public TBase<ITvCoreSdk> {
public:
    FakeBehaviour b;
    // Handed out by both GetSecurityTokens and GetTokens.
    stringutils::PairList tokens;
    // Handed out by GetCustomPolicy.
    std::vector<std::wstring> texts;
    // The force flag of the last SetEnrollmentData or SetParamsForApp call. It is kept here
    // because lastArgs holds texts only.
    bool lastFlag = false;

    bool GetAppInfo(const std::wstring& id, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetAppInfo", {id}, e);
    }
    bool ReportClientEvent(const std::wstring& t, TvSdkError& e) override { return b.Answer(L"ReportClientEvent", {t}, e); }
    bool GetPolicy(const std::wstring& id, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetPolicy", {id}, e);
    }
    bool SetEnrollmentData(const std::wstring& id, const std::wstring& t, TvSdkError& e, bool force) override
    {
        lastFlag = force;
        return b.Answer(L"SetEnrollmentData", {id, t}, e);
    }
    bool GetEnrollmentData(const std::wstring& id, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetEnrollmentData", {id}, e);
    }
    bool Register(const std::wstring& id, const std::wstring& r, const std::wstring& c, TvSdkError& e) override
    {
        return b.Answer(L"Register", {id, r, c}, e);
    }
    bool Unregister(const std::wstring& id, const std::wstring& t, TvSdkError& e) override
    {
        return b.Answer(L"Unregister", {id, t}, e);
    }
    bool SetParamsForApp(const std::wstring& id, const std::wstring& s, const std::wstring& p, TvSdkError& e,
                         bool force) override
    {
        lastFlag = force;
        return b.Answer(L"SetParamsForApp", {id, s, p}, e);
    }
    bool GetClientId(const std::wstring& id, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetClientId", {id}, e);
    }
    bool GetSecurityTokens(const std::wstring& m, const std::wstring& body, const std::wstring& k,
                           const std::wstring& s, const std::wstring& v, stringutils::PairList& out,
                           TvSdkError& e) override
    {
        out = tokens;
        return b.Answer(L"GetSecurityTokens", {m, body, k, s, v}, e);
    }
    bool GetTokens(const std::wstring& t, stringutils::PairList& out, TvSdkError& e) override
    {
        out = tokens;
        return b.Answer(L"GetTokens", {t}, e);
    }
    // Succeeds without going through Answer, so it leaves no trace in the call count or the last
    // call.
    bool EnrollSelf(ActiveNetwork) override { return true; }
    // Marks the running test as failed but lets it go on; returning false tells the caller that it
    // got no lookup.
    bool CreateSmartLookup(const std::wstring&, const std::wstring&, TSafePtr<ITvSmartLookup>&) override
    {
        ADD_FAILURE() << "the client shim makes its lookups itself";
        return false;
    }
    bool GetPolicyItem(const std::wstring& id, const std::wstring& q, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetPolicyItem", {id, q}, e);
    }
    bool ReportRawEvent(const std::wstring& h, const std::wstring& r, TvSdkError& e) override
    {
        return b.Answer(L"ReportRawEvent", {h, r}, e);
    }
    bool ConfigureEndpoint(const std::wstring& t, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"ConfigureEndpoint", {t}, e);
    }
    bool GetEndPoints(const std::wstring&, const std::wstring&, std::vector<std::wstring>&) override { return false; }
    bool GetCustomPolicy(const std::wstring& t, std::vector<std::wstring>& out, TvSdkError& e) override
    {
        out = texts;
        return b.Answer(L"GetCustomPolicy", {t}, e);
    }
    void OnUploadComplete(std::wstring, TvUploadResult) override {}
};

class FakeMsgSdk : public TBase<ITvMsgSdk> {
public:
    // Separate from the core fake's record. Both SDKs have a Register and an Unregister, so the
    // object whose count went up shows where a call was sent.
    FakeBehaviour b;
    // Starts at -1, so that a passed 0 can be told from no call at all.
    int lastInternal = -1;
    bool Register(const std::wstring& t, TvSdkError& e) override { return b.Answer(L"Register", {t}, e); }
    bool Unregister(const std::wstring& t, TvSdkError& e) override { return b.Answer(L"Unregister", {t}, e); }
    bool SendEvent(const std::wstring& t, TvSdkError& e) override { return b.Answer(L"SendEvent", {t}, e); }
    bool UpdateEvent(const std::wstring& t, int internal, TvSdkError& e) override
    {
        lastInternal = internal;
        return b.Answer(L"UpdateEvent", {t}, e);
    }
    bool GetPendingCommands(std::vector<std::wstring>&) override { return false; }
};

// Stands in for the cache SDK. Arguments are recorded in the order of the parameters, without the
// output, so a test can compare lastArgs with a plain list.
class FakeCacheSdk : public TBase<ITvCacheSdk> {
public:
    FakeBehaviour b;
    bool Initialize(const std::wstring& a, const std::wstring& s, const std::wstring& p, TvSdkError& e) override
    {
        return b.Answer(L"Initialize", {a, s, p}, e);
    }
    bool GetData(const std::wstring& a, const std::wstring& s, std::wstring& out, TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetData", {a, s}, e);
    }
    bool SetCacheParams(const std::wstring& a, const std::wstring& s, const std::wstring& t, const std::wstring& d,
                        TvSdkError& e) override
    {
        return b.Answer(L"SetCacheParams", {a, s, t, d}, e);
    }
    bool SetDataForLocalService(const std::wstring& a, const std::wstring& s, const std::wstring& d,
                                TvSdkError& e) override
    {
        return b.Answer(L"SetDataForLocalService", {a, s, d}, e);
    }
    bool DeleteLocalService(const std::wstring& a, const std::wstring& s, TvSdkError& e) override
    {
        return b.Answer(L"DeleteLocalService", {a, s}, e);
    }
    bool GetCacheParams(const std::wstring& a, const std::wstring& s, const std::wstring& t, std::wstring& out,
                        TvSdkError& e) override
    {
        out = b.output;
        return b.Answer(L"GetCacheParams", {a, s, t}, e);
    }
};

// Throws CTvCDCException with `failure` when asked to fail.
class FakeCdcSdk : public TBase<ITvCdcSdk> {
public:
    bool fail = false;
    std::wstring failure = L"cdc failure";
    std::wstring output;
    std::wstring lastCall;
    std::vector<std::wstring> lastArgs;
    std::int32_t lastInterval = 0;
    // Kept from Subscribe to Unsubscribe, so that a test can play the SDK and deliver data through
    // it. As a shared pointer it also keeps the subscription's callback alive until it is reset.
    std::shared_ptr<ITvCdcCallback> callback;
    int calls = 0;

    // Plays the part that Answer has in the other fakes, but reports failure by exception. The
    // call is recorded before the throw, so calls and lastArgs also cover failed calls.
    void Note(const wchar_t* name, std::vector<std::wstring> args)
    {
        ++calls;
        lastCall = name;
        lastArgs = std::move(args);
        if (fail)
            throw CTvCDCException(failure);
    }
    void Initialize(const std::wstring& j) override { Note(L"Initialize", {j}); }
    void GetData(const std::wstring& a, const std::wstring& s, std::wstring& d) override
    {
        // Runs before the output is written, so a failing call leaves d untouched, unlike the
        // outputs of the core fake.
        Note(L"GetData", {a, s});
        d = output;
    }
    void SetData(const std::wstring& a, const std::wstring& s, const std::wstring& d, const std::wstring& p,
                 std::int32_t interval, const std::wstring& t) override
    {
        // Stored apart since it is a number, and before Note, which may throw.
        lastInterval = interval;
        Note(L"SetData", {a, s, d, p, t});
    }
    void Subscribe(const std::wstring& a, const std::wstring& s, std::shared_ptr<ITvCdcCallback> c) override
    {
        // If this throws, the callback held before stays in place and the new one is not stored.
        Note(L"Subscribe", {a, s});
        callback = std::move(c);
    }
    void Unsubscribe(const std::wstring& a, const std::wstring& s) override
    {
        // A failing call throws here and so keeps the subscription.
        Note(L"Unsubscribe", {a, s});
        callback.reset();
    }
    void ResetTTLForService(const std::wstring& a, const std::wstring& s) override { Note(L"ResetTTLForService", {a, s}); }
    // The discovery and device methods from here on do nothing and record nothing. The discovery
    // calls that the shim tests examine arrive at FakeServices.
    void StartDiscovery(const std::wstring&) override {}
    void GetDiscoveredDevices(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring&) override {}
    bool StopDiscovery(const std::wstring&) override { return true; }
    bool HasDiscoveryApps() override { return false; }
    void RefreshDiscovery(std::int32_t) override {}
    bool UpdateDevice(const CdcDeviceRecord&) override { return true; }
    bool UpdateNetworkAndDevice(const CdcNetworkRecord&, const CdcDeviceRecord&) override { return true; }
    bool RemoveDevice(const CdcDeviceRecord&) override { return true; }
    bool ReplaceLocalDevice(const CdcDeviceRecord&) override { return true; }
};

// The running service as the shims see it; each SDK can be taken away to act as unavailable.
class FakeServices : public ITvShimServices {
public:
    // All four fakes exist from the start, so a test can prepare them before its first call.
    FakeServices()
        : core(new FakeCoreSdk), msg(new FakeMsgSdk), cdc(new FakeCdcSdk), cache(new FakeCacheSdk)
    {
    }
    TSafePtr<FakeCoreSdk> core;
    TSafePtr<FakeMsgSdk> msg;
    TSafePtr<FakeCdcSdk> cdc;
    TSafePtr<FakeCacheSdk> cache;
    // Clearing a flag makes the matching getter return false with an empty pointer. The fake
    // itself stays, so its record can still be read afterwards.
    bool coreAvailable = true, msgAvailable = true, cdcAvailable = true, cacheAvailable = true;

    // When set, the discovery operations throw CTvCDCException with the text of discoveryFailure.
    bool discoveryFails = false;
    std::wstring discoveryFailure = L"could not locate Lumo";
    std::wstring deviceList;
    std::vector<std::wstring> discoveryArgs;
    // Runs inside each discovery operation, while the shim call holds the services.
    std::function<void()> duringDiscovery;

    bool GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) override { return Hand(coreAvailable, core.Get(), sdk); }
    bool GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) override { return Hand(msgAvailable, msg.Get(), sdk); }
    bool GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) override { return Hand(cdcAvailable, cdc.Get(), sdk); }
    bool GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) override { return Hand(cacheAvailable, cache.Get(), sdk); }

    // The list is written after Discovery returns, so a failure leaves the caller's list as it
    // was.
    void GetDiscoveredDevices(const std::wstring& a, const std::wstring& n, std::wstring& list) override
    {
        Discovery({a, n});
        list = deviceList;
    }
    void StartDiscovery(const std::wstring& a) override { Discovery({a}); }
    void StopDiscovery(const std::wstring& a) override { Discovery({a}); }

private:
    // Common path of the three discovery operations: record, run the hook, then fail if asked. The
    // hook runs before the flag is read, so it may still change the outcome. If it starts another
    // discovery call that gets through, that call overwrites discoveryArgs.
    void Discovery(std::vector<std::wstring> args)
    {
        discoveryArgs = std::move(args);
        if (duringDiscovery)
            duringDiscovery();
        if (discoveryFails)
            throw CTvCDCException(discoveryFailure);
    }
    // Empties the output first, so an unavailable SDK can't leave the caller with a pointer from
    // an earlier call. The cast picks the interface that the caller's pointer type expects.
    template <class I, class T>
    static bool Hand(bool available, T* object, TSafePtr<I>& out)
    {
        out.Reset();
        if (!available)
            return false;
        out = static_cast<I*>(object);
        return true;
    }
};

// A test with COM, the fake services plugged in, and the thread's error info cleared.
class ShimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Torvan::TVQEL::ComServer::SetShimServices(&services);
        // Error info belongs to the thread and would outlast a test, so what an earlier test left
        // could pass for the work of this one's shim.
        SetErrorInfo(0, nullptr);
    }
    // The server side was given a plain pointer to services, so it has to be unplugged before that
    // member is destroyed.
    void TearDown() override { Torvan::TVQEL::ComServer::SetShimServices(nullptr); }

    // Declared ahead of the services, so the fakes are gone before COM is left.
    ComApartment apartment;
    FakeServices services;
};

}  // namespace comtest
