/*
 * Loads powrprof.dll at run time, subscribes to Windows power notifications by one of two routes
 * and translates them into eQELPowerEvent values for a single stored callback. Initialize has to
 * come first, because Register and IsCSSupported use the entry points it looks up; Unregister ends
 * both routes. NotificationRoutine and outside callers meet in PowerChangeNotification, which
 * picks the event and passes it to Send. m_lastEvent holds the latest battery or power source
 * event, so that repeated percentage notifications stay quiet, and m_callbackLock guards the
 * callback between threads.
 */
#include "core/TvPowerProfile.h"

#include "Logging/PathUtils.h"
#include "core/TvPowerPlatform.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/TvQELSettings.h"

#include <cstring>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kInitialize = L"CPowerProfile::Initialize";
constexpr const wchar_t* kRegister = L"CPowerProfile::Register";
constexpr const wchar_t* kNotification = L"CPowerProfile::PowerChangeNotification";
constexpr const wchar_t* kCsSupported = L"CPowerProfile::IsCSSupported";

constexpr GUID kConsoleDisplayState = {0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};
constexpr GUID kBatteryPercentage = {0xa7ad8041, 0xb45a, 0x4cae, {0x87, 0xa3, 0xee, 0xcb, 0xb4, 0x68, 0xa9, 0xe1}};
constexpr GUID kPowerSource = {0x5d3e9a59, 0xe9d5, 0x4b00, {0xa6, 0xbd, 0xff, 0x34, 0xff, 0x51, 0x65, 0x48}};

constexpr DWORD kDeviceNotifyCallback = 2;
constexpr DWORD kDeviceNotifyServiceHandle = 1;
constexpr int kSystemPowerCapabilities = 4;
// The always-on-always-connected byte of the 76-byte capabilities record.
constexpr size_t kAoAcOffset = 19;
constexpr size_t kCapabilitiesSize = 76;

// A GUID is 4 + 2 + 2 + 8 bytes with no padding, so comparing the bytes is a true equality test.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

// The registrations go before the library, because the unregister functions are pointers into
// powrprof.dll. Unregister leaves m_callback in place, so it is dropped here.
CPowerProfile::~CPowerProfile() {
    Unregister();
    if (m_powrprof) FreeLibrary(m_powrprof);
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = nullptr;
}

int CPowerProfile::Initialize() {
    m_stopping = false;
    SYSTEM_POWER_STATUS status{};
    // Bit 0x80 stands for no system battery and 255 for an unknown state; either one ends here,
    // before the library is loaded. A failed read skips this test and goes on to the library.
    if (CurrentPowerStatusSource().GetSystemPowerStatus(status) &&
        ((status.BatteryFlag & 0x80) != 0 || status.BatteryFlag == 255)) {
        QELLOG_INFO(kInitialize, L"There is no system battery or it is unknown. So no need to do power profiling");
        CTvQELSettings::SetBatteryCheck(0);
        return 0;
    }
    if (!m_powrprof) m_powrprof = Ostrel::LoadSystemLibrary(L"powrprof.dll");
    if (!m_powrprof) return 2;
    m_callNtPowerInformation =
        reinterpret_cast<NtPowerInformationFn>(GetProcAddress(m_powrprof, "CallNtPowerInformation"));
    m_registerSetting = reinterpret_cast<RegisterFn>(GetProcAddress(m_powrprof, "PowerSettingRegisterNotification"));
    m_unregisterSetting =
        reinterpret_cast<UnregisterFn>(GetProcAddress(m_powrprof, "PowerSettingUnregisterNotification"));
    if (!m_callNtPowerInformation || !m_registerSetting || !m_unregisterSetting) return 2;
    // Windows has these two from version 8 on, so a null pointer is no failure here: Register then
    // leaves out suspend and resume.
    m_registerSuspendResume =
        reinterpret_cast<SuspendRegisterFn>(GetProcAddress(m_powrprof, "PowerRegisterSuspendResumeNotification"));
    m_unregisterSuspendResume =
        reinterpret_cast<UnregisterFn>(GetProcAddress(m_powrprof, "PowerUnregisterSuspendResumeNotification"));
    return 1;
}

bool CPowerProfile::IsCSSupported() {
    // The pointer stays null until an Initialize has got past the battery test and found the
    // library.
    if (!m_callNtPowerInformation) {
        QELLOG_INFO(kCsSupported, L"IsCSSupported(): Not Initialize()'ed?");
        return false;
    }
    unsigned char capabilities[kCapabilitiesSize] = {};
    const bool supported = m_callNtPowerInformation(kSystemPowerCapabilities, nullptr, 0, capabilities,
                                                    sizeof(capabilities)) == 0 &&
                           capabilities[kAoAcOffset] == 1;
    QELLOG_TRACK(kCsSupported, L"%s(): %s", L"CPowerProfile::IsCSSupported", supported ? L"true" : L"false");
    return supported;
}

// The context is the `this` that Register stored in m_subscribe, so the object has to outlive its
// registrations.
ULONG CALLBACK CPowerProfile::NotificationRoutine(PVOID context, ULONG type, PVOID setting) {
    static_cast<CPowerProfile*>(context)->PowerChangeNotification(type, setting);
    return 0;
}

bool CPowerProfile::Register(Callback callback) {
    if (!m_registerSetting) return false;
    m_subscribe.callback = reinterpret_cast<PVOID>(&CPowerProfile::NotificationRoutine);
    m_subscribe.context = this;
    bool any = false;
    const struct {
        const GUID* setting;
        HPOWERNOTIFY* handle;
    } settings[] = {{&kConsoleDisplayState, &m_displayHandle},
                    {&kBatteryPercentage, &m_batteryHandle},
                    {&kPowerSource, &m_sourceHandle}};
    // Each setting is registered on its own, and one success is enough for a true result. A
    // refused registration leaves its member as it was. The members are simply overwritten, so
    // Unregister belongs between two calls of Register.
    for (const auto& s : settings) {
        HPOWERNOTIFY handle = nullptr;
        if (m_registerSetting(s.setting, kDeviceNotifyCallback, &m_subscribe, &handle) == ERROR_SUCCESS && handle) {
            *s.handle = handle;
            any = true;
        }
    }
    if (m_registerSuspendResume) {
        HPOWERNOTIFY handle = nullptr;
        if (m_registerSuspendResume(kDeviceNotifyCallback, &m_subscribe, &handle) == ERROR_SUCCESS && handle) {
            m_suspendHandle = handle;
            any = true;
        }
    }
    // Until this assignment PowerChangeNotification finds no callback and returns without sending.
    // When nothing could be registered, the callback is not kept.
    if (any) {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        m_callback = std::move(callback);
    }
    return any;
}

// The notifications go to the handler behind `statusHandle` instead of NotificationRoutine. A
// refused registration is logged and leaves a null handle, which Unregister passes over; the
// result is true either way.
bool CPowerProfile::RegisterWin7orLesser(SERVICE_STATUS_HANDLE statusHandle, Callback callback) {
    m_serviceSourceHandle = RegisterPowerSettingNotification(statusHandle, &kPowerSource, kDeviceNotifyServiceHandle);
    if (!m_serviceSourceHandle)
        QELLOG_ERROR(kRegister, L"Failed to register for notification of power source changes!");
    m_serviceBatteryHandle =
        RegisterPowerSettingNotification(statusHandle, &kBatteryPercentage, kDeviceNotifyServiceHandle);
    if (!m_serviceBatteryHandle)
        QELLOG_ERROR(kRegister, L"Failed to register for notification of battery power changes!");
    m_serviceDisplayHandle =
        RegisterPowerSettingNotification(statusHandle, &kConsoleDisplayState, kDeviceNotifyServiceHandle);
    if (!m_serviceDisplayHandle)
        QELLOG_ERROR(kRegister, L"Failed to register for notification of console display changes!");
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
    return true;
}

void CPowerProfile::SetCallbackForTest(Callback callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
}

// Sets m_stopping first, so that a setting change still being handled drops the callback when it
// finishes. Handles are nulled once released, which lets the destructor call this again after an
// earlier stop.
void CPowerProfile::Unregister() {
    m_stopping = true;
    if (m_unregisterSetting) {
        for (HPOWERNOTIFY* handle : {&m_displayHandle, &m_batteryHandle, &m_sourceHandle}) {
            if (*handle) m_unregisterSetting(*handle);
            *handle = nullptr;
        }
        if (m_suspendHandle && m_unregisterSuspendResume) m_unregisterSuspendResume(m_suspendHandle);
        m_suspendHandle = nullptr;
    }
    for (HPOWERNOTIFY* handle : {&m_serviceSourceHandle, &m_serviceBatteryHandle, &m_serviceDisplayHandle}) {
        if (*handle) UnregisterPowerSettingNotification(*handle);
        *handle = nullptr;
    }
}

void CPowerProfile::Send(eQELPowerEvent event) {
    Callback callback;
    {
        // The callback is copied under the lock and called outside it: it may take long or come
        // back into this object, and std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_callback;
    }
    if (callback) callback(event);
}

int CPowerProfile::PowerChangeNotification(std::uint32_t type, void* data) {
    QELLOG_TRACK(kNotification, L"%s(): type=%d", L"CPowerProfile::PowerChangeNotification", static_cast<int>(type));
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        if (!m_callback) return 0;
    }
    if (type == PBT_APMSUSPEND) {
        QELLOG_INFO(kNotification, L"PowerChangeNotification: PBT_APMSUSPEND");
        Send(kPowerSuspend);
    } else if (type == PBT_APMRESUMEAUTOMATIC) {
        QELLOG_INFO(kNotification, L"PowerChangeNotification: PBT_APMRESUMEAUTOMATIC");
        Send(kPowerResume);
    } else if (type == PBT_POWERSETTINGCHANGE) {
        const auto* setting = static_cast<const POWERBROADCAST_SETTING*>(data);
        SYSTEM_POWER_STATUS status{};
        CurrentPowerStatusSource().GetSystemPowerStatus(status);
        if (setting && setting->DataLength >= 1) {
            // The three settings carry a DWORD whose values are small (a percentage reaches 100 at
            // most), so on little-endian Windows the first byte holds the whole value.
            const int value = setting->Data[0];
            if (SameGuid(setting->PowerSetting, kConsoleDisplayState)) {
                const bool cs = IsCSSupported();
                if (!cs) QELLOG_INFO(kNotification, L"PowerChangeNotification: Connected Standby not supported.");
                // 0 is display off and 1 is on; a dimmed display reports 2 and sends nothing. With
                // connected standby the same change means entering or leaving standby.
                if (value == 0) Send(cs ? kPowerEnterConnectedStandby : kPowerMonitorOff);
                else if (value == 1) Send(cs ? kPowerLeaveConnectedStandby : kPowerMonitorOn);
            } else if (SameGuid(setting->PowerSetting, kPowerSource)) {
                if (value == 0) {
                    QELLOG_INFO(kNotification, L"Start service immediately after connecting to a/c");
                    // A change of power source is sent without looking at m_lastEvent, but is
                    // recorded there for the percentage branch to compare with.
                    SetLastSent(kPowerNormal);
                    Send(kPowerNormal);
                } else if (value == 1) {
                    QELLOG_INFO(kNotification, L"Just stop logging in battery mode");
                    SetLastSent(kPowerBatteryMode);
                    Send(kPowerBatteryMode);
                }
            } else if (SameGuid(setting->PowerSetting, kBatteryPercentage)) {
                const int critical = CTvQELSettings::GetCriticalBatteryPercent();
                // Sends only on a change of state. With a critical level of 10, on battery and
                // nothing sent yet, 12 percent sends kPowerNormal, 10 sends kPowerBatteryLow and 9
                // sends nothing more. On mains power a critical percentage counts as normal.
                if (critical >= value) {
                    if (status.ACLineStatus == 1) {
                        if (m_lastEvent != kPowerNormal) {
                            QELLOG_INFO(kNotification, L"Start service immediately after connecting to a/c");
                            SetLastSent(kPowerNormal);
                            Send(kPowerNormal);
                        }
                    } else if (m_lastEvent != kPowerBatteryLow) {
                        SetLastSent(kPowerBatteryLow);
                        Send(kPowerBatteryLow);
                    }
                } else if (m_lastEvent != kPowerNormal) {
                    SetLastSent(kPowerNormal);
                    Send(kPowerNormal);
                }
            }
        }
        if (m_stopping) {
            std::lock_guard<std::mutex> lock(m_callbackLock);
            m_callback = nullptr;
        }
    } else {
        QELLOG_INFO(kNotification, L"PowerChangeNotification: type != PBT_POWERSETTINGCHANGE");
    }
    return 0;
}

}  // namespace Torvan::TVQEL
