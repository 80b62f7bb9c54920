// Script callbacks through the Global Interface Table: the call's shape (text argument, named
// `this`), results and failures, calls from another apartment than the registering one, the
// references held and given back, and the identify-only security of a proxy to the function.
#include "base/TvJSFunction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Torvan::TVQEL::CTvJSFunction;

namespace {

// Reference counting shared by the test's COM objects; `alive` drops to false on deletion.
class Counted {
public:
    // The atomic pre-increment yields the new count, which AddRef hands straight to its caller.
    ULONG Add() { return ++m_refs; }
    // Counts down and clears the flag, but deletes nothing: the derived Release does `delete this`
    // on 0, since this base has no virtual destructor to delete through.
    ULONG Drop() {
        // The result is kept in a local because, once the count is above 0 here, another thread
        // may drop the last reference and delete the object. Reading m_refs again could then touch
        // freed memory.
        const ULONG left = --m_refs;
        if (left == 0) *m_alive = false;
        return left;
    }
    ULONG Refs() const { return m_refs; }

protected:
    explicit Counted(std::shared_ptr<std::atomic<bool>> alive) : m_alive(std::move(alive)) { *m_alive = true; }

private:
    // A new object starts with one reference, which belongs to the test that created it and must
    // be given back with Release.
    std::atomic<ULONG> m_refs{1};
    // Shared with the test, so the flag can still be read after the object that cleared it is
    // gone.
    std::shared_ptr<std::atomic<bool>> m_alive;
};

// The member that a function calls on its `this` to show that the argument reached the object.
constexpr DISPID kPing = 7;

// What one call of the function looked like.
struct Call {
    // Deliberately not DISPID_VALUE, which is 0: a test whose function was never called then fails
    // on the member check instead of passing on a default.
    DISPID member = 1;
    bool nullIid = false;
    LCID locale = 0;
    WORD flags = 0;
    UINT arguments = 0;
    UINT namedArguments = 0;
    DISPID firstName = 0;
    VARTYPE thisType = VT_EMPTY;
    IUnknown* thisIdentity = nullptr;  // compared only, never used
    // Stays E_FAIL unless the nested call really ran, so S_OK is proof that `this` was usable.
    HRESULT thisReached = E_FAIL;      // a call made on the `this` argument
    VARTYPE textType = VT_EMPTY;
    std::wstring text;
    DWORD thread = 0;
};

// The call security a proxy to a function is given: what CoSetProxyBlanket asks of it.
class ProxySecurity final : public IClientSecurity {
public:
    // The owner is held without a reference. This object is a member of the function it points to,
    // so counting the owner here would keep it alive forever.
    explicit ProxySecurity(IUnknown* owner) : m_owner(owner) {}
    // Identity and lifetime are those of the function: asking this interface for IUnknown gives
    // the function's own IUnknown, and every reference taken here counts on the function.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return m_owner->QueryInterface(iid, out); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->Release(); }
    STDMETHODIMP QueryBlanket(IUnknown*, DWORD*, DWORD*, OLECHAR**, DWORD*, DWORD*, void**, DWORD*) override {
        return E_NOTIMPL;
    }
    // Notes the requested impersonation level before answering, so the level is known even when
    // the preset answer is a failure.
    STDMETHODIMP SetBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD level, void*, DWORD) override {
        impersonation = level;
        return answer;
    }
    STDMETHODIMP CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

    // Set by the test before the callback is created; it decides how the security request ends.
    HRESULT answer = S_OK;
    DWORD impersonation = 0;

private:
    IUnknown* m_owner;
};

// A script function: records each call; answers S_OK with a value or a script exception. As a
// proxy (`proxy` set) it also has call security.
class RecordingFunction final : public IDispatch, public Counted {
public:
    explicit RecordingFunction(std::shared_ptr<std::atomic<bool>> alive) : Counted(std::move(alive)) {}
    virtual ~RecordingFunction() = default;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        // CoSetProxyBlanket asks its target for this interface and calls SetBlanket on it. With
        // `proxy` false the request gets E_NOINTERFACE, as from an ordinary object that is no
        // proxy.
        if (IsEqualIID(iid, IID_IClientSecurity) && proxy) {
            *out = &security;
            // Counts on the function itself, matching ProxySecurity::Release, which forwards back
            // to it.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return Add(); }
    STDMETHODIMP_(ULONG) Release() override {
        // After `delete this` the members are gone, so the value to return must already be in a
        // local.
        const ULONG left = Drop();
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Records the call's shape first and only then chooses the answer, so a call that ends in a
    // script exception is still found in `calls`.
    STDMETHODIMP Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                        EXCEPINFO* exception, UINT*) override {
        Call call;
        call.member = member;
        call.nullIid = IsEqualIID(iid, IID_NULL);
        call.locale = locale;
        call.flags = flags;
        call.thread = GetCurrentThreadId();
        if (parameters) {
            call.arguments = parameters->cArgs;
            call.namedArguments = parameters->cNamedArgs;
            // In DISPPARAMS the named arguments come first, so rgdispidNamedArgs[0] is the name of
            // rgvarg[0].
            if (parameters->cNamedArgs > 0) call.firstName = parameters->rgdispidNamedArgs[0];
            // Arguments are stored last to first. With two of them, index 0 holds the named `this`
            // and index 1 the text. For any other count the type fields keep VT_EMPTY and the
            // tests fail on them.
            if (parameters->cArgs == 2) {
                call.thisType = parameters->rgvarg[0].vt;
                // VT_DISPATCH with a null pointer is a legal argument. It leaves thisIdentity null
                // and thisReached at E_FAIL, which is what a callback without a `this` shows.
                if (call.thisType == VT_DISPATCH && parameters->rgvarg[0].pdispVal) {
                    IUnknown* identity = nullptr;
                    // COM promises a stable pointer only for IUnknown, so that is the one to
                    // compare; the IDispatch pointer that came in need not be equal to the
                    // object's own.
                    parameters->rgvarg[0].pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
                    call.thisIdentity = identity;
                    // Released at once so that the recording does not disturb the reference counts
                    // that the tests check. The address is kept for comparison only.
                    if (identity) identity->Release();
                    DISPPARAMS none = {};
                    // Calls back into the object while the function is still running. Merely
                    // receiving a pointer would not show that it can be used from this apartment.
                    call.thisReached = parameters->rgvarg[0].pdispVal->Invoke(kPing, IID_NULL, LOCALE_USER_DEFAULT,
                                                                              DISPATCH_METHOD, &none, nullptr,
                                                                              nullptr, nullptr);
                }
                call.textType = parameters->rgvarg[1].vt;
                // A null BSTR stands for an empty string, so the text then simply stays empty.
                // Otherwise the length comes from the BSTR's own prefix, not from a search for a
                // terminator.
                if (call.textType == VT_BSTR && parameters->rgvarg[1].bstrVal)
                    call.text.assign(parameters->rgvarg[1].bstrVal, SysStringLen(parameters->rgvarg[1].bstrVal));
            }
        }
        {
            // Held only for the push, after the nested call on `this` has returned, so no foreign
            // code runs under the lock.
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
        }
        if (throws) {
            if (exception) {
                // The strings of an EXCEPINFO pass to the caller, who has to free them.
                exception->wCode = 1001;
                exception->bstrSource = SysAllocString(L"script");
                exception->bstrDescription = SysAllocString(L"thrown");
            }
            return DISP_E_EXCEPTION;
        }
        // The caller may pass null when it wants no value. If it passes a VARIANT, it owns the
        // string put there and must clear it.
        if (result) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(L"a value the caller ignores");
        }
        return S_OK;
    }

    std::mutex mutex;
    std::vector<Call> calls;
    bool throws = false;
    bool proxy = false;
    // The constructor only stores the pointer, so it does not matter that the function is still
    // under construction here.
    ProxySecurity security{static_cast<IDispatch*>(this)};
};

// The object a script wants as `this`; free-threaded, so every apartment sees the object itself.
class ThisObject final : public IDispatch, public Counted {
public:
    explicit ThisObject(std::shared_ptr<std::atomic<bool>> alive) : Counted(std::move(alive)) {
        // The marshaler is aggregated with this object as its outer unknown, so its IMarshal
        // shares this object's identity and count. What comes back in m_marshaler is the inner
        // unknown, owned by this object.
        CoCreateFreeThreadedMarshaler(static_cast<IDispatch*>(this), &m_marshaler);
    }
    virtual ~ThisObject() {
        if (m_marshaler) m_marshaler->Release();
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        // Answering IMarshal with the free-threaded marshaler makes COM pass the direct pointer
        // between apartments of one process. Without it `this` would arrive as a proxy there.
        if (IsEqualIID(iid, IID_IMarshal) && m_marshaler) return m_marshaler->QueryInterface(iid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return Add(); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = Drop();
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        // Other members are refused, so S_OK in Call::thisReached means that the member id arrived
        // intact as well.
        if (member != kPing) return DISP_E_MEMBERNOTFOUND;
        ++pings;
        return S_OK;
    }

    // The same pointer that QueryInterface returns for IID_IUnknown, but without a reference
    // added, so there is nothing to release.
    IUnknown* Identity() { return static_cast<IDispatch*>(this); }

    // Atomic because a free-threaded object can be called from any apartment's thread.
    std::atomic<int> pings{0};

private:
    IUnknown* m_marshaler = nullptr;
};

// Runs `body` on a new thread in a single-threaded apartment.
template <class Body>
void OnApartmentThread(Body body) {
    // Capturing by reference works because the join below keeps the caller's frame alive. The join
    // also orders memory, so tests may read the locals that `body` wrote without a lock.
    std::thread thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // The body must give back its COM references before it returns, since the apartment is
        // closed right after it.
        body();
        CoUninitialize();
    });
    thread.join();
}

// Pumps the calling apartment's messages until `done` is signalled (bounded, so a broken
// marshaling path fails the test instead of hanging it).
bool PumpUntil(HANDLE done) {
    const ULONGLONG deadline = GetTickCount64() + 60000;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Wakes for either the event (WAIT_OBJECT_0) or new input (WAIT_OBJECT_0 + 1, one past the
        // single handle). The check above guarantees that deadline - now is positive, so the
        // unsigned subtraction cannot wrap.
        const DWORD wait = MsgWaitForMultipleObjects(1, &done, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0) return true;
        // A timeout and a failed wait both end here and count as not done.
        if (wait != WAIT_OBJECT_0 + 1) return false;
        // COM delivers calls into a single-threaded apartment as window messages, so dispatching
        // them is what runs the function. The queue is emptied completely because the wait reports
        // only input that is new since the last look.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
}

}  // namespace

TEST(TvJSFunction, CallsTheFunctionWithTheTextAndTheNamedThis) {
    Call call;
    bool answered = false;
    bool fromThisThread = false;
    int pings = 0;
    IUnknown* expectedThis = nullptr;
    OnApartmentThread([&] {
        auto functionAlive = std::make_shared<std::atomic<bool>>();
        auto thisAlive = std::make_shared<std::atomic<bool>>();
        auto* function = new RecordingFunction(functionAlive);
        auto* self = new ThisObject(thisAlive);
        // Kept beyond the object's life, but only as an address to compare with.
        expectedThis = self->Identity();
        {
            CTvJSFunction js(self, function);
            answered = js.Invoke(L"payload \u00e9");
        }
        if (function->calls.size() == 1) {
            call = function->calls[0];
            // Compared inside the lambda, where the current thread is still the one that
            // registered the function.
            fromThisThread = call.thread == GetCurrentThreadId();
        }
        pings = self->pings;
        function->Release();
        self->Release();
    });
    EXPECT_TRUE(answered);  // whatever the script returned
    EXPECT_TRUE(fromThisThread);
    EXPECT_EQ(call.member, DISPID_VALUE);
    EXPECT_TRUE(call.nullIid);
    EXPECT_EQ(call.locale, static_cast<LCID>(LOCALE_USER_DEFAULT));
    EXPECT_EQ(call.flags, DISPATCH_METHOD);
    // The counts, the name and the types together pin the layout: the text is positional and only
    // `this` is named.
    EXPECT_EQ(call.arguments, 2u);
    EXPECT_EQ(call.namedArguments, 1u);
    EXPECT_EQ(call.firstName, DISPID_THIS);
    EXPECT_EQ(call.thisType, VT_DISPATCH);
    EXPECT_EQ(call.thisIdentity, expectedThis);
    EXPECT_EQ(call.thisReached, S_OK);
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(call.textType, VT_BSTR);
    EXPECT_EQ(call.text, L"payload \u00e9");
}

TEST(TvJSFunction, InvokedFromAnotherApartmentRunsInTheRegisteringOne) {
    std::vector<Call> calls;
    bool answered = false;
    bool pumped = false;
    bool thrown = false;
    DWORD registeringThread = 0;
    DWORD callingThread = 0;
    int pings = 0;
    OnApartmentThread([&] {
        registeringThread = GetCurrentThreadId();
        auto* function = new RecordingFunction(std::make_shared<std::atomic<bool>>());
        auto* self = new ThisObject(std::make_shared<std::atomic<bool>>());
        {
            // Shared with the worker, which captures its own copy. After the join the last owner
            // is this thread, so the callback is destroyed in the apartment that registered it.
            auto js = std::make_shared<CTvJSFunction>(self, function);
            HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            std::thread worker([&, js] {
                // The worker joins the multithreaded apartment, so the function can reach it only
                // through marshaling.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                callingThread = GetCurrentThreadId();
                // An exception leaving a std::thread's function ends the whole process, and
                // SetEvent would not be reached. It is therefore turned into a flag that is
                // checked later.
                try {
                    // The second call shows that the registration survives the first one; it is
                    // made only if the first answered true.
                    answered = js->Invoke(L"from the pool") && js->Invoke(L"again");
                } catch (const _com_error&) {
                    thrown = true;
                }
                // Done before the event is signalled, so that the registering thread still pumps
                // while this apartment lets go of its proxies.
                CoUninitialize();
                SetEvent(done);
            });
            // Joining directly would deadlock: the worker waits for a call that only this thread
            // can run, and it runs it only while pumping.
            pumped = PumpUntil(done);
            worker.join();
            CloseHandle(done);
        }
        calls = function->calls;
        pings = self->pings;
        function->Release();
        self->Release();
    });
    ASSERT_TRUE(pumped);
    EXPECT_FALSE(thrown);
    EXPECT_TRUE(answered);
    // Fatal on a mismatch, because calls[0] and calls[1] are indexed below.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(callingThread, registeringThread);
    for (const Call& call : calls) {
        EXPECT_EQ(call.thread, registeringThread);
        EXPECT_EQ(call.firstName, DISPID_THIS);
        EXPECT_EQ(call.thisType, VT_DISPATCH);
        EXPECT_EQ(call.thisReached, S_OK);  // the argument leads to our object, possibly through a proxy
        EXPECT_EQ(call.flags, DISPATCH_METHOD);
    }
    EXPECT_EQ(pings, 2);
    EXPECT_EQ(calls[0].text, L"from the pool");
    EXPECT_EQ(calls[1].text, L"again");
}

TEST(TvJSFunction, AThrowingScriptAnswersFalse) {
    // Starts as the opposite of the expected answer, so the false must come from Invoke.
    bool answered = true;
    std::vector<Call> calls;
    OnApartmentThread([&] {
        auto* function = new RecordingFunction(std::make_shared<std::atomic<bool>>());
        function->throws = true;
        {
            CTvJSFunction js(nullptr, function);  // a script without a `this`
            answered = js.Invoke(L"x");
        }
        calls = function->calls;
        function->Release();
    });
    EXPECT_FALSE(answered);
    ASSERT_EQ(calls.size(), 1u);
    // The argument list keeps its shape without a `this`: the slot is still there, as VT_DISPATCH
    // holding null.
    EXPECT_EQ(calls[0].thisType, VT_DISPATCH);
    EXPECT_EQ(calls[0].thisIdentity, nullptr);
    EXPECT_EQ(calls[0].text, L"x");
}

TEST(TvJSFunction, AnUnregisteredFunctionCannotBeInvoked) {
    // If Invoke threw nothing, this would stay S_OK and the check would fail. Construction itself
    // stands outside the try, so the failure has to surface at the call.
    HRESULT error = S_OK;
    OnApartmentThread([&] {
        CTvJSFunction js(nullptr, nullptr);  // the table refuses a null function
        try {
            js.Invoke(L"x");
        } catch (const _com_error& e) {
            error = e.Error();
        }
    });
    EXPECT_EQ(error, E_POINTER);
}

TEST(TvJSFunction, ReferencesAreGivenBackExactlyOnce) {
    auto functionAlive = std::make_shared<std::atomic<bool>>();
    auto thisAlive = std::make_shared<std::atomic<bool>>();
    ULONG thisRefsHeld = 0, thisRefsLeft = 0;
    bool functionHeld = false, aliveWithoutClient = false;
    OnApartmentThread([&] {
        auto* function = new RecordingFunction(functionAlive);
        auto* self = new ThisObject(thisAlive);
        auto js = std::make_unique<CTvJSFunction>(self, function);
        js->Invoke(L"x");
        // Two references: the test's own and the one the callback holds.
        thisRefsHeld = self->Refs();
        // Only "more than one" is asked, because how many references the interface table takes is
        // its own affair.
        functionHeld = function->Refs() > 1;
        // The client lets go of its own references first; the callback keeps both alive.
        function->Release();
        self->Release();
        aliveWithoutClient = *functionAlive && *thisAlive;
        // The raw pointer is still valid only because the callback holds the remaining reference.
        thisRefsLeft = self->Refs();
        // Destroyed inside the lambda, so the table entry is revoked in the registering apartment
        // before it closes.
        js.reset();
    });
    EXPECT_EQ(thisRefsHeld, 2u);
    EXPECT_TRUE(functionHeld);
    EXPECT_TRUE(aliveWithoutClient);
    EXPECT_EQ(thisRefsLeft, 1u);
    // Destroying the callback revoked the table entry and released the `this` object.
    EXPECT_FALSE(*functionAlive);
    EXPECT_FALSE(*thisAlive);
}

TEST(TvJSFunction, AProxyToTheFunctionMayIdentifyTheServiceButNotImpersonateIt) {
    const struct {
        const char* name;
        HRESULT blanket;
        bool called;
    } cases[] = {
        {"security set", S_OK, true},
        {"a platform without call security", E_NOTIMPL, true},
        {"security refused", E_ACCESSDENIED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each starting value contradicts the expected result: `answered` is inverted, 0 is not
        // the identify level and 99 is no expected count.
        bool answered = !c.called;
        DWORD level = 0;
        std::size_t calls = 99;
        OnApartmentThread([&] {
            auto* function = new RecordingFunction(std::make_shared<std::atomic<bool>>());
            function->proxy = true;
            function->security.answer = c.blanket;
            {
                CTvJSFunction js(nullptr, function);
                answered = js.Invoke(L"x");
            }
            // Read before the Release below, which may delete the function.
            level = function->security.impersonation;
            calls = function->calls.size();
            function->Release();
        });
        // Holds for all three answers, including the refusal: the level is what was asked for, not
        // what was granted.
        EXPECT_EQ(level, static_cast<DWORD>(RPC_C_IMP_LEVEL_IDENTIFY));
        EXPECT_EQ(answered, c.called);
        // A refusal must stop the callback before the script sees the text, whereas E_NOTIMPL is
        // tolerated and the call goes ahead.
        EXPECT_EQ(calls, c.called ? 1u : 0u);
    }
}
