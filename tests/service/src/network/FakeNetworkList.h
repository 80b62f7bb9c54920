// A stand-in for the Network List Manager: fixed or real network lists, a settable internet
// answer and connection points that record subscriptions and deliver the notifications Wine
// never sends, by calling the subscribed sinks' own methods.
#pragma once

#include "network/NetworkHandles.h"
#include "network/NetworkPlatform.h"

#include <olectl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace fakes {

// Reference counting for the fakes; the creator holds the first reference.
template <class Self>
class RefCounted {
public:
    // The count is atomic because references may be taken and dropped on different threads.
    ULONG AddRefImpl() { return ++m_count; }
    ULONG ReleaseImpl()
    {
        // The decision rests on the value this decrement returned, not on a second read. When two
        // threads release from a count of 2, one gets 1 and the other 0, so just one deletes;
        // reading m_count again could show 0 to both.
        const ULONG left = --m_count;
        // Deleting through Self runs the full destructor although this base has no virtual one.
        // Self must name RefCounted a friend when its destructor is private.
        if (left == 0)
            delete static_cast<Self*>(this);
        return left;
    }

private:
    std::atomic<ULONG> m_count{1};
};

// The IDispatch part shared by the three fakes whose interfaces derive from it; it refuses each
// call. It is undefined again at the end of the header.
#define FAKE_IDISPATCH                                                                                       \
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }                         \
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }            \
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override                 \
    {                                                                                                        \
        return E_NOTIMPL;                                                                                    \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
        override                                                                                             \
    {                                                                                                        \
        return E_NOTIMPL;                                                                                    \
    }

// A network whose id, connectivity and call results are fixed at construction.
// FakeEnumNetworks::Next creates it and hands its first reference to the caller.
class FakeNetwork : public INetwork, public RefCounted<FakeNetwork> {
public:
    FakeNetwork(const GUID& id, NLM_CONNECTIVITY flags, HRESULT idResult, HRESULT connectivityResult)
        : m_id(id), m_flags(flags), m_idResult(idResult), m_connectivityResult(connectivityResult) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        // INetwork derives from IDispatch and that from IUnknown, so one pointer serves all three.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IDispatch)) ||
            IsEqualIID(riid, __uuidof(INetwork))) {
            *object = static_cast<INetwork*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    FAKE_IDISPATCH
    HRESULT STDMETHODCALLTYPE GetName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDescription(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkId(GUID* id) override
    {
        // The output is written only on success, so a caller that ignores a failed result keeps
        // whatever its GUID held before. GetConnectivity follows the same rule.
        if (SUCCEEDED(m_idResult))
            *id = m_id;
        return m_idResult;
    }
    HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* flags) override
    {
        if (SUCCEEDED(m_connectivityResult))
            *flags = m_flags;
        return m_connectivityResult;
    }
    HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }

private:
    friend class RefCounted<FakeNetwork>;
    // Private, so that outside code must let go of the object through Release and cannot put one
    // on the stack.
    virtual ~FakeNetwork() = default;
    GUID m_id;
    NLM_CONNECTIVITY m_flags;
    HRESULT m_idResult;
    HRESULT m_connectivityResult;
};

// One network the fake list reports, with the answers of its two calls.
struct NetworkEntry {
    GUID id;
    NLM_CONNECTIVITY flags;
    // Each result fails its own call alone: a network can give its id and still refuse its
    // connectivity.
    HRESULT idResult = S_OK;
    HRESULT connectivityResult = S_OK;
};

// Hands out its own copy of the entries in order, with m_next as the position of the next one.
// Nothing here is locked, so one enumerator belongs to one thread at a time.
class FakeEnumNetworks : public IEnumNetworks, public RefCounted<FakeEnumNetworks> {
public:
    explicit FakeEnumNetworks(std::vector<NetworkEntry> entries) : m_entries(std::move(entries)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IDispatch)) ||
            IsEqualIID(riid, __uuidof(IEnumNetworks))) {
            *object = static_cast<IEnumNetworks*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    FAKE_IDISPATCH
    HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, INetwork** networks, ULONG* fetched) override
    {
        ULONG done = 0;
        // With three entries and a count of 2, the first call gives two networks and S_OK, the
        // second gives one and S_FALSE, and the third gives none and S_FALSE.
        while (done < count && m_next < m_entries.size()) {
            const NetworkEntry& e = m_entries[m_next++];
            // A new object is made each time, so after Reset the same entry comes back as a
            // different pointer with the same id.
            networks[done++] = new FakeNetwork(e.id, e.flags, e.idResult, e.connectivityResult);
        }
        // The caller may pass null when it does not need the number.
        if (fetched)
            *fetched = done;
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumNetworks**) override { return E_NOTIMPL; }

private:
    friend class RefCounted<FakeEnumNetworks>;
    virtual ~FakeEnumNetworks() = default;
    std::vector<NetworkEntry> m_entries;
    std::size_t m_next = 0;
};

// Holds the subscribed sinks and counts subscriptions and cancellations. The code under test may
// subscribe on a worker thread while the test watches, so m_mutex guards the sinks, cookies,
// counters and Advise result, and m_changed wakes WaitFor.
class FakeConnectionPoint : public IConnectionPoint, public RefCounted<FakeConnectionPoint> {
public:
    explicit FakeConnectionPoint(const IID& iid) : m_iid(iid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
            *object = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override
    {
        *iid = m_iid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A refusal comes before any change: no reference is taken, no cookie is used and the
        // counter stays as it was.
        if (FAILED(m_adviseResult))
            return m_adviseResult;
        // This reference keeps the sink alive until Unadvise or the destructor drops it. The sink
        // is stored as given; whether it offers the event interface is first asked in Sinks.
        sink->AddRef();
        *cookie = ++m_lastCookie;
        // Cookies count up from 1 instead of reusing freed numbers, so a cancelled cookie does not
        // hit a later subscription.
        m_sinks[*cookie] = sink;
        ++m_advised;
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override
    {
        // The sink is carried out of the locked block and released after it. The last Release may
        // run the sink's destructor, and if that called back into this point it would block on the
        // mutex this thread still held.
        IUnknown* sink = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_sinks.find(cookie);
            // An unknown cookie, or one cancelled before, is answered with an error and does not
            // raise m_unadvised.
            if (it == m_sinks.end())
                return CONNECT_E_NOCONNECTION;
            sink = it->second;
            m_sinks.erase(it);
            ++m_unadvised;
            m_changed.notify_all();
        }
        sink->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // Affects later Advise calls only; sinks already subscribed stay.
    void SetAdviseResult(HRESULT result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_adviseResult = result;
    }

    // The subscribed sinks, each asked for `Interface` (one reference each).
    template <class Interface>
    std::vector<network::ComPtr<Interface>> Sinks()
    {
        std::vector<network::ComPtr<Interface>> result;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [cookie, sink] : m_sinks) {
            network::ComPtr<Interface> typed;
            // A sink that does not offer Interface is left out, and so is not counted by the Fire
            // methods. The query runs under the lock, so a sink's QueryInterface must not call
            // back into this point.
            if (SUCCEEDED(sink->QueryInterface(__uuidof(Interface), typed.PutVoid())))
                result.push_back(std::move(typed));
        }
        // The caller gets a snapshot and calls the sinks after the lock is gone. A sink may
        // therefore cancel its subscription from inside its handler, and the references in the
        // list keep it alive until the caller is done.
        return result;
    }

    // A running total that cancellations do not lower. After two subscriptions and one
    // cancellation, Advised is 2, Unadvised is 1 and Subscribed is 1.
    int Advised() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_advised;
    }
    int Unadvised() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unadvised;
    }
    std::size_t Subscribed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sinks.size();
    }
    // Waits (bounded, so that a broken worker fails the test instead of hanging it) until at
    // least `advised` subscriptions and `unadvised` cancellations were made.
    bool WaitFor(int advised, int unadvised)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before waiting, so changes made before the call count too. Both
        // counters only grow, so pass totals since construction, not the number of new events. The
        // result is false if 60 seconds pass first.
        return m_changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_advised >= advised && m_unadvised >= unadvised; });
    }

private:
    friend class RefCounted<FakeConnectionPoint>;
    // Drops the references of sinks that were never cancelled. No lock is needed, since the last
    // reference to this point is already gone.
    virtual ~FakeConnectionPoint()
    {
        for (auto& [cookie, sink] : m_sinks)
            sink->Release();
    }

    IID m_iid;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Raw pointers, but each entry owns one reference to its sink.
    std::map<DWORD, IUnknown*> m_sinks;
    DWORD m_lastCookie = 0;
    int m_advised = 0;
    int m_unadvised = 0;
    HRESULT m_adviseResult = S_OK;
};

// The manager and its connection point container in one object with one reference count.
// GetNetworks gives out enumerators over the set entries, FindConnectionPoint gives out the two
// event points, and the Fire methods send notifications through those points.
class FakeNetworkList : public INetworkListManager,
                        public IConnectionPointContainer,
                        public RefCounted<FakeNetworkList> {
public:
    // Each point starts with one reference, which the member takes over, so the points live at
    // least as long as the list.
    FakeNetworkList()
        : m_networkEvents(network::ComPtr<FakeConnectionPoint>::Adopt(new FakeConnectionPoint(__uuidof(INetworkEvents)))),
          m_listEvents(
              network::ComPtr<FakeConnectionPoint>::Adopt(new FakeConnectionPoint(__uuidof(INetworkListManagerEvents)))) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        // IUnknown is inherited twice, through the manager and through the container. Answering
        // with the manager's pointer in both cases keeps the COM rule that an object has a single
        // IUnknown identity.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IDispatch)) ||
            IsEqualIID(riid, __uuidof(INetworkListManager))) {
            *object = static_cast<INetworkListManager*>(this);
            AddRef();
            return S_OK;
        }
        // The container base lies at a different address from the manager base, so the cast must
        // name it. After RemoveContainer this interface is no longer offered.
        if (IsEqualIID(riid, IID_IConnectionPointContainer) && m_hasContainer) {
            *object = static_cast<IConnectionPointContainer*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    FAKE_IDISPATCH

    HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** networks) override
    {
        ++m_getNetworksCalls;
        // The hook runs after the call is counted and before the mutex is taken. A test can hold
        // the caller here, see the call in GetNetworksCalls and still use SetNetworks without a
        // deadlock.
        if (duringGetNetworks)
            duringGetNetworks();
        // Real networks take precedence over a result set with SetGetNetworksResult, and this path
        // does not record the flags.
        if (m_useRealNetworks) {
            network::ComPtr<INetworkListManager> real;
            HRESULT hr = CoCreateInstance(network::kClsidNetworkListManager, nullptr, CLSCTX_ALL,
                                          __uuidof(INetworkListManager), real.PutVoid());
            return SUCCEEDED(hr) ? real->GetNetworks(flags, networks) : hr;
        }
        if (FAILED(m_getNetworksResult))
            return m_getNetworksResult;
        // The enumerator copies the entries under the lock, so a later SetNetworks changes the
        // next enumeration and not one already given out.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastEnumFlags = flags;
        *networks = new FakeEnumNetworks(m_networks);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL* connected) override
    {
        *connected = m_connected ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Both questions get the one answer set by SetConnected.
    HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL* connected) override { return IsConnectedToInternet(connected); }
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override
    {
        *point = nullptr;
        if (!m_hasPoints)
            return CONNECT_E_NOCONNECTION;
        // Only the two event interfaces have a point; asking for another one gives the same error
        // as having no points at all.
        FakeConnectionPoint* found = IsEqualIID(riid, __uuidof(INetworkEvents))              ? m_networkEvents.Get()
                                     : IsEqualIID(riid, __uuidof(INetworkListManagerEvents)) ? m_listEvents.Get()
                                                                                             : nullptr;
        if (!found)
            return CONNECT_E_NOCONNECTION;
        // The caller receives a reference of its own, apart from the one the list holds.
        found->AddRef();
        *point = found;
        return S_OK;
    }

    // Set-up, before the code under test runs.
    void SetNetworks(std::vector<NetworkEntry> networks)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_networks = std::move(networks);
    }
    void UseRealNetworks() { m_useRealNetworks = true; }
    void SetGetNetworksResult(HRESULT result) { m_getNetworksResult = result; }
    void SetConnected(bool connected) { m_connected = connected; }
    // Makes the query for the container fail. RemoveConnectionPoints instead leaves the container
    // in place and makes FindConnectionPoint fail, so the two stop a subscriber at different
    // steps.
    void RemoveContainer() { m_hasContainer = false; }
    void RemoveConnectionPoints() { m_hasPoints = false; }
    NLM_ENUM_NETWORK LastEnumFlags()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Holds NLM_ENUM_NETWORK_ALL until a fake enumeration has succeeded, so that value alone
        // does not prove a call was made.
        return m_lastEnumFlags;
    }
    int GetNetworksCalls() const { return m_getNetworksCalls; }
    // Runs inside every GetNetworks, so a test can hold the caller there.
    std::function<void()> duringGetNetworks;

    // The returned reference adds no COM reference, so it is valid only while the list lives.
    FakeConnectionPoint& NetworkEventsPoint() { return *m_networkEvents.Get(); }
    FakeConnectionPoint& ListEventsPoint() { return *m_listEvents.Get(); }

    // What the Network List Manager does on a change: calls every subscribed sink.
    int FireNetworkConnectivityChanged(const GUID& network, NLM_CONNECTIVITY flags)
    {
        int called = 0;
        // The sinks run one after another on the calling thread, so their handlers have returned
        // when this method does. Their results are ignored, and a return value of 0 means no
        // subscribed sink offered the interface.
        for (auto& sink : m_networkEvents->Sinks<INetworkEvents>()) {
            sink->NetworkConnectivityChanged(network, flags);
            ++called;
        }
        return called;
    }
    int FireConnectivityChanged(NLM_CONNECTIVITY flags)
    {
        int called = 0;
        // Goes to the sinks of the list's own point; subscribers to INetworkEvents are not called.
        for (auto& sink : m_listEvents->Sinks<INetworkListManagerEvents>()) {
            sink->ConnectivityChanged(flags);
            ++called;
        }
        return called;
    }

private:
    friend class RefCounted<FakeNetworkList>;
    virtual ~FakeNetworkList() = default;

    // Guards m_networks and m_lastEnumFlags. The switches and the call counter are atomic instead,
    // so they can change while a worker is inside a call.
    std::mutex m_mutex;
    std::vector<NetworkEntry> m_networks;
    NLM_ENUM_NETWORK m_lastEnumFlags = NLM_ENUM_NETWORK_ALL;
    std::atomic<bool> m_useRealNetworks{false};
    std::atomic<HRESULT> m_getNetworksResult{S_OK};
    std::atomic<bool> m_connected{true};
    std::atomic<bool> m_hasContainer{true};
    std::atomic<bool> m_hasPoints{true};
    std::atomic<int> m_getNetworksCalls{0};
    network::ComPtr<FakeConnectionPoint> m_networkEvents;
    network::ComPtr<FakeConnectionPoint> m_listEvents;
};

#undef FAKE_IDISPATCH

}  // namespace fakes
