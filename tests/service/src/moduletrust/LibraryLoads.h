// Counts the loads of one library (by file name) in this process while it lives, from the
// loader's own notifications, so a test or benchmark sees how often a check maps a library.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cwchar>
#include <string>

namespace trusttest {

// The loader keeps this object's address as the callback context until the destructor unregisters
// it, so the object must stay in place and cannot be copied.
class LibraryLoads {
public:
    explicit LibraryLoads(const wchar_t* baseName) : m_baseName(baseName)
    {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        m_register = reinterpret_cast<RegisterFn>(GetProcAddress(ntdll, "LdrRegisterDllNotification"));
        m_unregister = reinterpret_cast<UnregisterFn>(GetProcAddress(ntdll, "LdrUnregisterDllNotification"));
        // Registers only when it can also unregister. On failure the cookie stays null and Count()
        // stays 0, so check Watching() before relying on a count.
        if (m_register && m_unregister && m_register(0, &LibraryLoads::Notified, this, &m_cookie) != 0)
            m_cookie = nullptr;
    }
    ~LibraryLoads()
    {
        if (m_cookie) m_unregister(m_cookie);
    }
    LibraryLoads(const LibraryLoads&) = delete;
    LibraryLoads& operator=(const LibraryLoads&) = delete;

    bool Watching() const { return m_cookie != nullptr; }
    long Count() const { return m_loads.load(); }

private:
    // Must match the layout of the loader's own notification record, field for field.
    struct NotificationData {
        ULONG flags;
        const UNICODE_STRING* fullName;
        const UNICODE_STRING* baseName;
        void* base;
        ULONG size;
    };
    using NotifyFn = void(NTAPI*)(ULONG reason, const NotificationData* data, void* context);
    using RegisterFn = LONG(NTAPI*)(ULONG flags, NotifyFn notify, void* context, void** cookie);
    using UnregisterFn = LONG(NTAPI*)(void* cookie);
    static constexpr ULONG kLoaded = 1;

    // Runs on whichever thread loads a library, inside the loader, so it only compares and counts,
    // and the counter is atomic.
    static void NTAPI Notified(ULONG reason, const NotificationData* data, void* context)
    {
        auto* self = static_cast<LibraryLoads*>(context);
        if (reason != kLoaded || !data || !data->baseName || !data->baseName->Buffer) return;
        // Length is in bytes: 22 for the 11 characters of "tvnzkra.dll". Comparing lengths first
        // keeps a mere prefix from matching.
        const size_t length = data->baseName->Length / sizeof(wchar_t);
        if (length == self->m_baseName.size() &&
            _wcsnicmp(data->baseName->Buffer, self->m_baseName.c_str(), length) == 0)
            ++self->m_loads;
    }

    std::wstring m_baseName;
    RegisterFn m_register = nullptr;
    UnregisterFn m_unregister = nullptr;
    void* m_cookie = nullptr;
    std::atomic<long> m_loads{0};
};

}  // namespace trusttest
