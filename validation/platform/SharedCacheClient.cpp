#include "validation/platform/SharedCacheClient.h"

#include <new>

#include "Logging/PathUtils.h"
#include "moduletrust/NotComDllLoader.h"
#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ComponentLibrary.h"
#include "validation/platform/OsVersion.h"
#include "validation/platform/RegistryHelpers.h"

namespace validation {

// The name-cache interface: add and release a reference in its first two slots; nothing else of
// it is called. Outside the unnamed namespace: its implementation lives in another module, which
// the compiler must not assume away.
struct NameCacheInterface {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~NameCacheInterface() = default;
};

namespace {

constexpr const wchar_t* kComponentName = L"common-cache.dll";
constexpr const wchar_t* kNameCacheComponent = L"durnaby.dll";
constexpr const wchar_t* kLocationKey = L"Software\\Torvan\\SharedCache\\Install";
constexpr const wchar_t* kProductKey = L"Software\\Torvan\\Mirrow";
// The folder's text as the registry holds it, terminator included.
constexpr DWORD kMaxLocationBytes = 1003;
constexpr int kKeyVersion = 2;
constexpr int kResultVersion = 1;
constexpr DWORD kDrainPollMs = 50;

// The client lock, the current client (the singleton, while one lives) and the state of a last
// release that is taking a client down. Never destroyed: nothing here is released at process
// exit that another thread might still use.
struct ClientState {
    ClientState()
    {
        InitializeCriticalSection(&lock);
        InitializeConditionVariable(&releaseDone);
    }
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE releaseDone;
    bool releaseInProgress = false;
    SharedCacheClient* current = nullptr;
};

ClientState& State()
{
    static ClientState* state = new ClientState;
    return *state;
}

class ClientLock {
public:
    ClientLock() { EnterCriticalSection(&State().lock); }
    ~ClientLock() { LeaveCriticalSection(&State().lock); }
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;
};

// The change event the component's notification signals: the current client's, null while none
// is connected. The notification comes on the component's thread at any time, so the event is
// never closed while a notification could be about to signal it.
SRWLOCK g_notifyLock = SRWLOCK_INIT;
HANDLE g_notifyTarget = nullptr;

void SetNotifyTarget(HANDLE event)
{
    AcquireSRWLockExclusive(&g_notifyLock);
    g_notifyTarget = event;
    ReleaseSRWLockExclusive(&g_notifyLock);
}

int __cdecl OnCacheNotification(int kind)
{
    if (kind != 0) {
        Trace(TraceLevel::Info, L"shared cache: notification %d", kind);
        return 0;
    }
    AcquireSRWLockShared(&g_notifyLock);
    if (g_notifyTarget)
        SetEvent(g_notifyTarget);
    ReleaseSRWLockShared(&g_notifyLock);
    return 0;
}

std::atomic<NameCacheInterface*> g_nameCache{nullptr};
std::atomic<void (*)()> g_acquireWaitHook{nullptr};

// Lets the component go once its last interface is released, as the named-interface convention
// has it.
void ReleaseNameCacheInterface(NameCacheInterface* iface)
{
    iface->Release();
    LetComponentLibraryGo(kNameCacheComponent);
}

void TakeNameCache()
{
    if (g_nameCache.load())
        return;
    void* iface = nullptr;
    const DWORD result = NotComDllGetInterfaceFromFile(kNameCacheComponent, "NAMECACHEAPI", &iface, nullptr);
    if (result != ERROR_SUCCESS || !iface) {
        Trace(TraceLevel::Warning, L"shared cache: name cache not available (%u)", result);
        return;
    }
    NameCacheInterface* expected = nullptr;
    if (!g_nameCache.compare_exchange_strong(expected, static_cast<NameCacheInterface*>(iface)))
        ReleaseNameCacheInterface(static_cast<NameCacheInterface*>(iface));
}

void ReleaseNameCache()
{
    if (NameCacheInterface* iface = g_nameCache.exchange(nullptr))
        ReleaseNameCacheInterface(iface);
}

// Not in a 32-bit process on 64-bit Windows, nor on Windows 10 build 17763 before revision 348.
bool IsSharedCacheAllowed()
{
    return !IsProcessWow64() && !IsBuild17763BeforeUbr348();
}

bool IsSharedCacheEnabled()
{
    HKEY key = OpenKeyForRead32(HKEY_LOCAL_MACHINE, kProductKey);
    DWORD inUse = 0;
    const bool enabled = key && ReadRegistryDword(key, L"SharedCacheInUse", &inUse) && inUse != 0;
    CloseRegistryKey(key);
    return enabled;
}

// The component's full path: "szLocation" (a folder ending in a backslash) and the file name. A
// path that does not fit whole is not looked for, since a cut one names another file.
bool ReadComponentPath(wchar_t (&path)[MAX_PATH])
{
    HKEY key = OpenKeyForRead(HKEY_LOCAL_MACHINE, kLocationKey);
    if (!key) {
        Trace(TraceLevel::Warning, L"shared cache: no location key");
        return false;
    }
    wchar_t location[kMaxLocationBytes / sizeof(wchar_t) + 1] = {};
    DWORD type = 0;
    DWORD bytes = kMaxLocationBytes;
    const BOOL read = QueryRegistryValue(key, L"szLocation", &type, location, &bytes);
    CloseRegistryKey(key);
    if (!read || type != REG_SZ) {
        Trace(TraceLevel::Warning, L"shared cache: no usable szLocation");
        return false;
    }
    location[bytes / sizeof(wchar_t)] = 0;
    const size_t length = TextLength(location);
    const size_t nameLength = TextLength(kComponentName);
    if (length + nameLength >= MAX_PATH) {
        Trace(TraceLevel::Warning, L"shared cache: location too long");
        return false;
    }
    CopyBounded(path, MAX_PATH, location);
    CopyBounded(path + length, MAX_PATH - length, kComponentName);
    if (!Ostrel::IsFullLibraryPath(path)) {
        Trace(TraceLevel::Warning, L"shared cache: location is no full path");
        return false;
    }
    return true;
}

}  // namespace

SharedCacheClient::SharedCacheClient()
    : changeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), stopEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    InitializeCriticalSection(&connectedLock_);
}

SharedCacheClient::~SharedCacheClient()
{
    SetNotifyTarget(nullptr);
    Disconnect();
    DeleteCriticalSection(&connectedLock_);
}

bool SharedCacheClient::IsConnected()
{
    EnterCriticalSection(&connectedLock_);
    const bool connected = connected_;
    LeaveCriticalSection(&connectedLock_);
    return connected;
}

bool SharedCacheClient::Connect(bool reconnect)
{
    EnterCriticalSection(&connectedLock_);
    const bool done = ConnectLocked(reconnect);
    LeaveCriticalSection(&connectedLock_);
    return done;
}

bool SharedCacheClient::ConnectLocked(bool reconnect)
{
    if (connected_ && !reconnect)
        return true;
    connected_ = false;
    if (!IsSharedCacheAllowed() || !IsSharedCacheEnabled())
        return true;
    wchar_t path[MAX_PATH] = {};
    if (!ReadComponentPath(path))
        return false;
    // Once per client: calls may hold the lock whenever the client was connected before.
    if (!reconnectLockReady_) {
        if (!srw_.Load()) {
            Trace(TraceLevel::Error, L"shared cache: SRW lock functions not bound");
            return false;
        }
        srw_.InitializeSRWLock(&reconnectLock_);
        reconnectLockReady_ = true;
    }
    if (!LoadComponent(path))
        return false;
    if (!watcher_ && !StartWatcher())
        return false;
    SetNotifyTarget(changeEvent_.Get());
    void* handle = nullptr;
    const int result = api_.SharedCacheInit(&OnCacheNotification, &handle);
    if (result != 0 && result != kSharedCacheInitAlsoConnected) {
        Trace(TraceLevel::Error, L"shared cache: SharedCacheInit failed (%d)", result);
        return false;
    }
    handle_ = handle;
    connected_ = true;
    TakeNameCache();
    return true;
}

// The project's loader judges the file: held open without write sharing from its signature check
// until it is loaded, and signed by a signer the build trusts. The table then binds the module
// already loaded from that path.
bool SharedCacheClient::LoadComponent(const wchar_t* path)
{
    NotComDllLoader loader(path, nullptr);
    const DWORD result = loader.Load();
    if (result != ERROR_SUCCESS || !loader.Module()) {
        Trace(TraceLevel::Error, L"shared cache: %s refused (%08x)", path, result);
        return false;
    }
    if (!api_.Load(path)) {
        Trace(TraceLevel::Error, L"shared cache: %s lacks %S", path, api_.LastFailedName());
        return false;
    }
    return true;
}

bool SharedCacheClient::StartWatcher()
{
    if (!changeEvent_ || !stopEvent_) {
        Trace(TraceLevel::Error, L"shared cache: no events for the watcher");
        return false;
    }
    watcher_ = OwnedHandle(CreateThread(nullptr, 0, &SharedCacheClient::WatcherMain, this, 0, &watcherId_));
    if (!watcher_) {
        watcherId_ = 0;
        Trace(TraceLevel::Error, L"shared cache: watcher not started (%u)", GetLastError());
        return false;
    }
    return true;
}

void SharedCacheClient::StopWatcher()
{
    if (!watcher_)
        return;
    SetEvent(stopEvent_.Get());
    WaitForSingleObject(watcher_.Get(), INFINITE);
}

void SharedCacheClient::Disconnect()
{
    if (handle_ && api_.SharedCacheRelease)
        api_.SharedCacheRelease(handle_);
    handle_ = nullptr;
}

DWORD WINAPI SharedCacheClient::WatcherMain(void* client)
{
    static_cast<SharedCacheClient*>(client)->Watch();
    return 0;
}

void SharedCacheClient::Watch()
{
    const HANDLE events[2] = {stopEvent_.Get(), changeEvent_.Get()};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) {
            Reconnect();
            continue;
        }
        if (woken != WAIT_OBJECT_0)
            Trace(TraceLevel::Error, L"shared cache: watcher wait failed (%u)", GetLastError());
        return;
    }
}

// No new call starts while the reconnect lock is held exclusively; the calls in flight, results
// still held included, end before the component is let go.
void SharedCacheClient::Reconnect()
{
    ClientLock lock;
    if (State().current != this || !IsConnected())
        return;
    srw_.AcquireSRWLockExclusive(&reconnectLock_);
    while (inFlight_.load() != 0)
        SleepEx(kDrainPollMs, TRUE);
    Disconnect();
    const bool connected = Connect(true);
    srw_.ReleaseSRWLockExclusive(&reconnectLock_);
    Trace(connected ? TraceLevel::Info : TraceLevel::Error, L"shared cache: reconnect %s",
          connected ? L"done" : L"failed");
}

void SharedCacheClient::Enter()
{
    srw_.AcquireSRWLockShared(&reconnectLock_);
    inFlight_.fetch_add(1);
    srw_.ReleaseSRWLockShared(&reconnectLock_);
}

namespace {

// The component's answer, 120 (also the last error) when the entry point is not bound, or
// kSharedCacheNoHandle while the client holds no handle.
template <typename Fn, typename Call>
int CallComponent(Fn entry, void* handle, Call call)
{
    if (!entry) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (!handle)
        return kSharedCacheNoHandle;
    return call();
}

}  // namespace

int SharedCacheClient::Query(const SharedCacheKey* key, int kind, void** result)
{
    if (result)
        *result = nullptr;
    Enter();
    const int code = CallComponent(api_.SharedCacheQuery, handle_, [&] {
        return api_.SharedCacheQuery(handle_, key, kKeyVersion, kind, result, kResultVersion);
    });
    if (!result || !*result)
        Leave();
    return code;
}

int SharedCacheClient::FreeQuery(void* result)
{
    if (!result)
        return ERROR_INVALID_ADDRESS;
    const int code = CallComponent(api_.SharedCacheFreeQuery, handle_,
                                   [&] { return api_.SharedCacheFreeQuery(handle_, result); });
    Leave();
    return code;
}

int SharedCacheClient::Write(const SharedCacheKey* key, const void* record)
{
    Enter();
    const int code = CallComponent(api_.SharedCacheWrite, handle_,
                                   [&] { return api_.SharedCacheWrite(handle_, key, kKeyVersion, record); });
    Leave();
    return code;
}

int SharedCacheClient::ErrorText(int code, int capacity, wchar_t* buffer)
{
    Enter();
    const int result = CallComponent(api_.SharedCacheErrorToString, handle_,
                                     [&] { return api_.SharedCacheErrorToString(code, capacity, buffer); });
    Leave();
    return result;
}

DWORD AcquireSharedCache(bool* held)
{
    if (held)
        *held = false;
    ClientState& state = State();
    ClientLock lock;
    // A client being taken down still holds the component and the name cache; the new one
    // starts once they are let go.
    while (state.releaseInProgress) {
        if (auto hook = g_acquireWaitHook.load())
            hook();
        SleepConditionVariableCS(&state.releaseDone, &state.lock, INFINITE);
    }
    if (!state.current) {
        state.current = new (std::nothrow) SharedCacheClient;
        if (!state.current) {
            Trace(TraceLevel::Error, L"shared cache: no memory for the client");
            return ERROR_DLL_INIT_FAILED;
        }
    }
    SharedCacheClient* client = state.current;
    client->AddReference();
    if (held)
        *held = true;
    // A connected client answers at once.
    if (!client->Connect(false)) {
        Trace(TraceLevel::Error, L"shared cache: not connected");
        return ERROR_DLL_INIT_FAILED;
    }
    return ERROR_SUCCESS;
}

void ReleaseSharedCache()
{
    ClientState& state = State();
    SharedCacheClient* dying = nullptr;
    {
        ClientLock lock;
        SharedCacheClient* client = state.current;
        if (!client || client->DropReference() > 0)
            return;
        state.current = nullptr;
        state.releaseInProgress = true;
        ReleaseNameCache();
        dying = client;
    }
    // Outside the client lock, so that a watcher busy with a reconnect can finish it.
    dying->StopWatcher();
    delete dying;
    ClientLock lock;
    state.releaseInProgress = false;
    WakeAllConditionVariable(&state.releaseDone);
}

BOOL IsSharedCacheInUse()
{
    ClientLock lock;
    return State().current && State().current->IsConnected() ? TRUE : FALSE;
}

SharedCacheUse::SharedCacheUse()
{
    ClientLock lock;
    SharedCacheClient* client = State().current;
    if (client && client->IsConnected()) {
        client->AddReference();
        client_ = client;
    }
}

SharedCacheUse::~SharedCacheUse()
{
    if (client_)
        ReleaseSharedCache();
}

int SharedCacheQueryCall(SharedCacheClient* client, const SharedCacheKey* key, int kind, void** result)
{
    return client->Query(key, kind, result);
}

int SharedCacheFreeQueryCall(SharedCacheClient* client, void* result)
{
    return client->FreeQuery(result);
}

int SharedCacheWriteCall(SharedCacheClient* client, const SharedCacheKey* key, const void* record)
{
    return client->Write(key, record);
}

int SharedCacheErrorText(SharedCacheClient* client, int code, int capacity, wchar_t* buffer)
{
    return client->ErrorText(code, capacity, buffer);
}

DWORD SharedCacheWatcherThreadId()
{
    ClientLock lock;
    return State().current ? State().current->WatcherThreadId() : 0;
}

void SetSharedCacheAcquireWaitHook(void (*hook)())
{
    g_acquireWaitHook.store(hook);
}

}  // namespace validation
