/*
 * Identifies the running Windows by putting yes-or-no questions to VerifyVersionInfo and combining
 * the answers with a version read from a kernel file. ClassifyOS asks for the platform first: the
 * 9x path finds its minor version by probing, while the NT path takes major and minor from the
 * KernelVersion passed in and probes only for the service pack. That KernelVersion comes from
 * ParseKernelVersion, directly or through ReadKernelVersionFile, and must be filled beforehand.
 * QueryIsWow64 is independent of the rest.
 */
#include "Logging/OSInfo.h"

#include "Logging/FileVersionInfo.h"

#include <cwctype>
#include <vector>

namespace Ostrel::internal {

namespace {

// Verifies one field of a zeroed version record under one condition.
bool Probe(WinOSVersionAPI& api, DWORD typeMask, BYTE condition, void (*fill)(OSVERSIONINFOEXW&, DWORD), DWORD value) {
    // The fields left at zero do not matter, because only those named in `typeMask` are compared.
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    fill(info, value);
    const DWORDLONG conditionMask = VerSetConditionMask(0, typeMask, condition);
    // Any result other than 1 counts as "no", so a failed query looks like a mismatch.
    return api.VerifyVersionInfo(&info, typeMask, conditionMask) == 1;
}

bool ProbeServicePack(WinOSVersionAPI& api, WORD servicePack) {
    return Probe(api, VER_SERVICEPACKMAJOR, VER_EQUAL,
                 [](OSVERSIONINFOEXW& info, DWORD v) { info.wServicePackMajor = static_cast<WORD>(v); }, servicePack);
}

// With VER_LESS the answer is true when the system's minor version is below `minor`, not the other
// way round.
bool ProbeMinor(WinOSVersionAPI& api, DWORD minor, BYTE condition) {
    return Probe(api, VER_MINORVERSION, condition,
                 [](OSVERSIONINFOEXW& info, DWORD v) { info.dwMinorVersion = v; }, minor);
}

// The largest service pack from `start` down to 1 that the system confirms; 0 when none.
WORD FindServicePack(WinOSVersionAPI& api, WORD start) {
    // The probes ask for equality, so a pack above `start` goes unfound and gives 0. A start of 3
    // tries 3, 2, 1.
    for (WORD n = start; n >= 1; --n) {
        if (ProbeServicePack(api, n)) return n;
    }
    return 0;
}

// Narrows the minor version down with "less than" probes: first in steps of 8, then by 4, 2
// and 1, confirmed with an "equal" probe. Answers `limit` when the minor is beyond it.
DWORD FindMinorVersion(WinOSVersionAPI& api, DWORD limit) {
    // Rounds up to a multiple of 8, so a limit of 100 searches up to 104.
    const DWORD top = (limit + 7) / 8 * 8;
    DWORD v = 8;
    while (v <= top && !ProbeMinor(api, v, VER_LESS)) v += 8;
    if (v > top) return limit;
    // The minor now lies in the 8 values below `v`; start from their middle. For 10 the loop stops
    // at 16, then 12 is above it (go to 10), 10 is not (go to 11), and the equality probe rejects
    // 11, leaving 10.
    v -= 4;
    for (DWORD step : {2u, 1u}) {
        if (ProbeMinor(api, v, VER_LESS)) {
            v -= step;
        } else {
            v += step;
        }
    }
    // The halving leaves only `v` or `v - 1`, so one equality probe decides.
    if (!ProbeMinor(api, v, VER_EQUAL)) --v;
    return v;
}

void ClassifyNT(WinOSVersionAPI& api, const KernelVersion& kernel, OSClassification& out) {
    std::int32_t id = kOSWindowsOther;
    // Kept for versions not listed below, such as major 7 or 11. A start of 0 means no service
    // pack is probed and 0 is reported.
    WORD servicePackStart = 0;
    const std::uint32_t major = kernel.major;
    const std::uint32_t minor = kernel.minor;
    if (major <= 4) {
        id = kOSWindowsNT4;
    } else if (major == 5) {
        if (minor == 0) {
            id = kOSWindows2000;
            servicePackStart = 4;
        } else {
            // Any nonzero minor lands here, so 5.2 is reported as XP too.
            id = kOSWindowsXP;
            servicePackStart = 3;
        }
    } else if (major == 6) {
        if (minor == 0) {
            id = kOSWindowsVista;
            servicePackStart = 2;
        } else if (minor == 1) {
            id = kOSWindows7;
            servicePackStart = 1;
        } else if (minor == 2) {
            id = kOSWindows8;
        } else {
            id = kOSWindows81;
        }
    } else if (major == 10) {
        id = kOSWindows10;
    }
    out.osId = id;
    // Compares the ids as numbers, so their numeric order decides the generation, including that
    // of kOSWindowsOther.
    out.generation = id >= kOSWindowsXP ? kOSGenerationXPAndLater : kOSGenerationBeforeXP;
    out.record.major = major;
    out.record.minor = minor;
    out.record.servicePackMajor = servicePackStart ? FindServicePack(api, servicePackStart) : 0;
}

bool Classify9x(WinOSVersionAPI& api, OSClassification& out) {
    constexpr DWORD kLimit = 100;
    const DWORD minor = FindMinorVersion(api, kLimit);
    // The limit doubles as the "not found" answer; leaving here keeps `out` unchanged.
    if (minor == kLimit) return false;
    out.record.major = 4;
    out.record.minor = minor;
    out.record.servicePackMajor = 0;
    out.generation = kOSGenerationBeforeXP;
    // A minor of 10 gives Windows 98, and 90 gives Me.
    out.osId = minor == 0 ? kOSWindows95 : (minor < 90 ? kOSWindows98 : kOSWindowsMe);
    return true;
}

}  // namespace

bool ParseKernelVersion(const std::wstring& productVersion, KernelVersion& out) {
    if (productVersion.empty()) return false;
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = productVersion.find(L'.', start);
        parts.push_back(productVersion.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    // Parts that are absent stay 0, so "10.0" yields 10, 0, 0, 0; parts after the fourth are
    // ignored. `out` is filled only once the parts have parsed, so a failure leaves it untouched.
    std::uint32_t numbers[4] = {};
    for (std::size_t i = 0; i < parts.size() && i < 4; ++i) {
        const std::wstring& part = parts[i];
        std::size_t pos = 0;
        while (pos < part.size() && iswspace(part[pos])) ++pos;
        // Refuses an empty part, as in "6..1", and a sign. Text after the digits is ignored, so
        // "17514 (x)" reads as 17514.
        if (pos == part.size() || part[pos] < L'0' || part[pos] > L'9') return false;
        std::uint64_t value = 0;
        for (; pos < part.size() && part[pos] >= L'0' && part[pos] <= L'9'; ++pos) {
            value = value * 10 + static_cast<std::uint64_t>(part[pos] - L'0');
            // Checking after each digit keeps the 64-bit value from overflowing, however long the
            // part is.
            if (value > 0xFFFFFFFFull) return false;
        }
        numbers[i] = static_cast<std::uint32_t>(value);
    }
    out.major = numbers[0];
    out.minor = numbers[1];
    out.build = numbers[2];
    out.revision = numbers[3];
    return true;
}

bool ReadKernelVersionFile(const std::shared_ptr<ShlObjAPI>& shell, const std::wstring& fileName, KernelVersion& out) {
    SystemFileVersionInfo kernel(shell);
    if (!kernel.Load(fileName)) return false;
    return ParseKernelVersion(kernel.QueryString(L"ProductVersion"), out);
}

bool ProbePlatform(WinOSVersionAPI& api, DWORD platformId) {
    return Probe(api, VER_PLATFORMID, VER_EQUAL, [](OSVERSIONINFOEXW& info, DWORD v) { info.dwPlatformId = v; },
                 platformId);
}

bool ClassifyOS(WinOSVersionAPI& api, const KernelVersion& kernel, OSClassification& out) {
    // A 9x answer is final: if no minor version is found, the NT probe is not tried and the result
    // is false.
    if (ProbePlatform(api, VER_PLATFORM_WIN32_WINDOWS)) return Classify9x(api, out);
    if (ProbePlatform(api, VER_PLATFORM_WIN32_NT)) {
        ClassifyNT(api, kernel, out);
        return true;
    }
    return false;
}

bool QueryIsWow64() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    if (!kernel32) return false;
    // Looked up at run time, so a system without the function answers false instead of failing to
    // load the program.
    const auto isWow64Process =
        reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")));
    BOOL wow64 = FALSE;
    // `wow64` is read only after the call succeeds; a failed call also answers false.
    return isWow64Process && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace Ostrel::internal
