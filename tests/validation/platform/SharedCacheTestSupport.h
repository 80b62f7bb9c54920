// Helpers of the shared-cache tests: the machine keys the client reads, the signed stand-ins of
// "common-cache.dll" and "durnaby.dll", and waits on the events the stand-ins and the client's
// watcher signal. Every wait is bounded only so that a hang fails the case instead of the run.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/validation/fixtures/CommonCacheStandIn.h"
#include "validation/platform/OsVersion.h"
#include "validation/platform/SharedCacheClient.h"

namespace validation::testing {

constexpr DWORD kHangLimitMs = 30000;

inline std::wstring SharedCacheFixture(const wchar_t* relative)
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::filesystem::path bin(module);
    return (bin.parent_path().parent_path() / L"sharedcache-fixtures" / relative).wstring();
}

inline void SetString(HKEY key, const wchar_t* name, const std::wstring& value)
{
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// The product key (32-bit view) with the switch on and the file-access component's folder, and
// the cache's location key pointing at one of the stand-in folders; both deleted afterwards.
class SharedCacheMachine {
public:
    SharedCacheMachine()
    {
        Delete();
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Mirrow", 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &product_, nullptr);
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\SharedCache\\Install", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &location_, nullptr);
        SetInUse(1);
        SetString(product_, L"szInstallDir64", SharedCacheFixture(L"durnaby"));
        SetFolder(L"trusted");
    }
    ~SharedCacheMachine()
    {
        RegCloseKey(product_);
        RegCloseKey(location_);
        Delete();
        SetOsVersionOverride(nullptr);
        SetWow64Override(nullptr);
    }
    SharedCacheMachine(const SharedCacheMachine&) = delete;
    SharedCacheMachine& operator=(const SharedCacheMachine&) = delete;

    void SetInUse(DWORD value)
    {
        RegSetValueExW(product_, L"SharedCacheInUse", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
    }
    void RemoveInUse() { RegDeleteValueW(product_, L"SharedCacheInUse"); }
    // A stand-in folder, with the backslash the value ends in.
    void SetFolder(const wchar_t* folder) { SetLocation(SharedCacheFixture(folder) + L"\\"); }
    void SetLocation(const std::wstring& location) { SetString(location_, L"szLocation", location); }

private:
    static void Delete()
    {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Mirrow", KEY_WOW64_32KEY, 0);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\SharedCache\\Install", 0, 0);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\SharedCache", 0, 0);
    }
    HKEY product_ = nullptr;
    HKEY location_ = nullptr;
};

// The test's own handle of a stand-in "common-cache.dll" (the client loads the same module) and
// its scripting exports.
class CacheStandIn {
public:
    explicit CacheStandIn(const wchar_t* folder = L"trusted")
        : path_(SharedCacheFixture(folder) + L"\\common-cache.dll")
    {
        module_ = LoadLibraryW(path_.c_str());
        if (!module_)
            return;
        Bind(reset, "CacheStandInReset");
        Bind(setInitResult, "CacheStandInSetInitResult");
        Bind(setAnswer, "CacheStandInSetAnswer");
        Bind(setQueryGate, "CacheStandInSetQueryGate");
        Bind(setReleaseGate, "CacheStandInSetReleaseGate");
        Bind(setInitEvent, "CacheStandInSetInitEvent");
        Bind(notify, "CacheStandInNotify");
        Bind(getCounts, "CacheStandInGetCounts");
        Bind(lastWrite, "CacheStandInLastWrite");
        reset();
    }
    ~CacheStandIn()
    {
        if (module_)
            FreeLibrary(module_);
    }
    CacheStandIn(const CacheStandIn&) = delete;
    CacheStandIn& operator=(const CacheStandIn&) = delete;

    bool Ready() const { return module_ && reset && lastWrite; }
    CacheStandInCounts Counts() const
    {
        CacheStandInCounts counts{};
        getCounts(&counts);
        return counts;
    }
    const std::wstring& Path() const { return path_; }

    CacheStandInResetFn reset = nullptr;
    CacheStandInSetInitResultFn setInitResult = nullptr;
    CacheStandInSetAnswerFn setAnswer = nullptr;
    CacheStandInSetQueryGateFn setQueryGate = nullptr;
    CacheStandInSetReleaseGateFn setReleaseGate = nullptr;
    CacheStandInSetInitEventFn setInitEvent = nullptr;
    CacheStandInNotifyFn notify = nullptr;
    CacheStandInGetCountsFn getCounts = nullptr;
    CacheStandInLastWriteFn lastWrite = nullptr;

private:
    template <typename Fn>
    void Bind(Fn& slot, const char* name)
    {
        slot = reinterpret_cast<Fn>(GetProcAddress(module_, name));
    }
    std::wstring path_;
    HMODULE module_ = nullptr;
};

class Event {
public:
    Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return handle_; }
    bool Wait() const { return WaitForSingleObject(handle_, kHangLimitMs) == WAIT_OBJECT_0; }

private:
    HANDLE handle_;
};

// A thread running one call, joined when it goes out of scope.
class Worker {
public:
    template <typename Fn>
    explicit Worker(Fn* body) : handle_(CreateThread(nullptr, 0, &Run<Fn>, body, 0, nullptr))
    {
    }
    ~Worker()
    {
        if (handle_) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    bool Join()
    {
        const bool ended = WaitForSingleObject(handle_, kHangLimitMs) == WAIT_OBJECT_0;
        if (ended) {
            CloseHandle(handle_);
            handle_ = nullptr;
        }
        return ended;
    }

private:
    template <typename Fn>
    static DWORD WINAPI Run(void* body)
    {
        (*static_cast<Fn*>(body))();
        return 0;
    }
    HANDLE handle_;
};

// True once the client's watcher (its thread id taken before the reconnect began: the reconnect
// holds the client lock) sits in the alertable wait for calls in flight to end, the one alertable
// wait it makes, so an APC queued to it runs there and nowhere else.
inline bool WatcherWaitsForCallsInFlight(DWORD id)
{
    if (!id)
        return false;
    HANDLE thread = OpenThread(THREAD_SET_CONTEXT, FALSE, id);
    if (!thread)
        return false;
    Event reached;
    const bool queued = QueueUserAPC([](ULONG_PTR event) { SetEvent(reinterpret_cast<HANDLE>(event)); }, thread,
                                     reinterpret_cast<ULONG_PTR>(reached.get())) != 0;
    CloseHandle(thread);
    return queued && reached.Wait();
}

}  // namespace validation::testing
