// Turns the machine's power changes (power source, battery level, display state, suspend and
// resume) into the service's own power events and hands them to one callback.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Torvan::TVQEL {

enum eQELPowerEvent : std::int32_t {
    kPowerEnterConnectedStandby = 0,
    kPowerLeaveConnectedStandby = 1,
    kPowerBatteryLow = 2,
    kPowerNormal = 3,
    kPowerBatteryMode = 4,
    kPowerMonitorOn = 5,
    kPowerMonitorOff = 6,
    kPowerSuspend = 7,
    kPowerResume = 8,
    kPowerNone = 9,
};

class CPowerProfile {
public:
    using Callback = std::function<void(eQELPowerEvent)>;

    CPowerProfile() = default;
    ~CPowerProfile();
    CPowerProfile(const CPowerProfile&) = delete;
    CPowerProfile& operator=(const CPowerProfile&) = delete;

    // 0 no battery (and "BatteryCheck" is switched off), 1 ready, 2 the power library or one of
    // its entry points is missing.
    int Initialize();
    bool IsCSSupported();
    // A power broadcast (PBT_...) with its data (a POWERBROADCAST_SETTING for a setting change).
    int PowerChangeNotification(std::uint32_t type, void* data);
    // Windows 8 and later: callbacks of the power library. True when one registration held.
    bool Register(Callback callback);
    // Before Windows 8: notifications to the service's control handler.
    bool RegisterWin7orLesser(SERVICE_STATUS_HANDLE statusHandle, Callback callback);
    void Unregister();

    // Test hook: the callback without any registration, as if one had succeeded.
    void SetCallbackForTest(Callback callback);

private:
    using RegisterFn = DWORD(WINAPI*)(LPCGUID, DWORD, HANDLE, PHPOWERNOTIFY);
    using UnregisterFn = DWORD(WINAPI*)(HPOWERNOTIFY);
    using SuspendRegisterFn = DWORD(WINAPI*)(DWORD, HANDLE, PHPOWERNOTIFY);
    using NtPowerInformationFn = LONG(WINAPI*)(int, PVOID, ULONG, PVOID, ULONG);

    static ULONG CALLBACK NotificationRoutine(PVOID context, ULONG type, PVOID setting);
    void Send(eQELPowerEvent event);
    void SetLastSent(eQELPowerEvent event) { m_lastEvent = event; }

    std::atomic<bool> m_stopping{false};
    HMODULE m_powrprof = nullptr;
    NtPowerInformationFn m_callNtPowerInformation = nullptr;
    RegisterFn m_registerSetting = nullptr;
    UnregisterFn m_unregisterSetting = nullptr;
    SuspendRegisterFn m_registerSuspendResume = nullptr;
    UnregisterFn m_unregisterSuspendResume = nullptr;
    HPOWERNOTIFY m_displayHandle = nullptr;
    HPOWERNOTIFY m_batteryHandle = nullptr;
    HPOWERNOTIFY m_sourceHandle = nullptr;
    HPOWERNOTIFY m_suspendHandle = nullptr;
    std::atomic<std::int32_t> m_lastEvent{kPowerNone};
    HPOWERNOTIFY m_serviceSourceHandle = nullptr;
    HPOWERNOTIFY m_serviceBatteryHandle = nullptr;
    HPOWERNOTIFY m_serviceDisplayHandle = nullptr;
    std::mutex m_callbackLock;
    Callback m_callback;
    // Handed to the power library with the routine; lives as long as the registrations.
    struct SubscribeParameters {
        PVOID callback;
        PVOID context;
    } m_subscribe{};
};

}  // namespace Torvan::TVQEL
