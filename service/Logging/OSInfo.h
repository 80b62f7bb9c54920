// Which Windows the process runs on, determined once per object and lazily: the version comes
// from the "ProductVersion" of the system folder's kernel32.dll (the version APIs lie to
// processes without a compatibility manifest), the platform and service pack from
// VerifyVersionInfoW probes.
#pragma once

#include "Logging/SystemApiAdapters.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace Ostrel {

// OS ids answered by GetOSId.
enum OSId : std::int32_t {
    kOSUnknown = 0,
    kOSWindows95 = 1,
    kOSWindows98 = 2,
    kOSWindowsNT4 = 3,
    kOSWindows2000 = 4,
    kOSWindowsMe = 5,
    kOSWindowsXP = 6,  // and Server 2003
    kOSWindowsVista = 7,
    kOSWindows7 = 8,
    kOSWindows8 = 9,
    kOSWindows81 = 10,  // and any other 6.x
    kOSWindows10 = 11,
    kOSWindowsOther = 12,
};

// Generations answered by GetOSGeneration.
enum OSGeneration : std::int32_t {
    kOSGenerationBeforeXP = 0,
    kOSGenerationXPAndLater = 1,
    kOSGenerationUnknown = 2,
};

struct OSVersionRecord {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint16_t servicePackMajor = 0;
};

// The parts of kernel32.dll's "ProductVersion", 0 where missing.
struct KernelVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t revision = 0;
};

namespace internal {

struct OSClassification {
    std::int32_t osId = kOSUnknown;
    std::int32_t generation = kOSGenerationUnknown;
    OSVersionRecord record;
};

// Up to four dot-separated unsigned decimal numbers, each read after leading white space up to
// its first non-digit. False for an empty text, a part that does not begin with a digit, or a
// number that does not fit in 32 bits.
bool ParseKernelVersion(const std::wstring& productVersion, KernelVersion& out);
// The kernel version from the "ProductVersion" of `fileName` in the system folder.
bool ReadKernelVersionFile(const std::shared_ptr<ShlObjAPI>& shell, const std::wstring& fileName, KernelVersion& out);
// VerifyVersionInfo for the platform id alone; true only when the call answers exactly 1.
bool ProbePlatform(WinOSVersionAPI& api, DWORD platformId);
// Classifies by platform: 9x through the minor-version search, NT from the kernel version
// with the service pack probed. False when neither platform answers or the search fails.
bool ClassifyOS(WinOSVersionAPI& api, const KernelVersion& kernel, OSClassification& out);
// IsWow64Process looked up by name at each call: true only when it exists, succeeds and
// reports true for the current process.
bool QueryIsWow64();

// OS information over a version-probe API (WinOSVersionAPI or a replacement derived from it).
// The first getter that needs it runs the classification; a failed run is tried again by the
// next getter. Safe for concurrent getters.
template <class Api>
class OSInfoProxy {
    static_assert(std::is_base_of_v<WinOSVersionAPI, Api>, "the probe API derives from WinOSVersionAPI");

public:
    // `shell` finds the system folder; an empty one uses the system's lookup. `kernelFile` is
    // the file whose version is read: tests name another one, since Wine answers for any file
    // called kernel32.dll with its own.
    explicit OSInfoProxy(Api api = Api(), std::shared_ptr<ShlObjAPI> shell = {},
                         std::wstring kernelFile = L"kernel32.dll")
        : m_api(std::move(api)),
          m_impl(std::make_shared<_Impl>(m_api, std::move(shell), std::move(kernelFile))) {}
    virtual ~OSInfoProxy() = default;
    OSInfoProxy(const OSInfoProxy&) = delete;
    OSInfoProxy& operator=(const OSInfoProxy&) = delete;

    // kOSUnknown when the classification failed.
    virtual std::int32_t GetOSId() { return m_impl->EnsureInitialised() ? m_impl->osId : kOSUnknown; }
    // kOSGenerationUnknown when the classification failed.
    virtual std::int32_t GetOSGeneration() {
        return m_impl->EnsureInitialised() ? m_impl->generation : kOSGenerationUnknown;
    }
    // Zeroes `record` first. True with the record when classified and the id is not
    // kOSWindowsOther; the record is filled whenever the classification succeeded.
    virtual bool GetOSVersionRecord(OSVersionRecord& record) {
        record = OSVersionRecord();
        if (!m_impl->EnsureInitialised()) return false;
        record = m_impl->record;
        return m_impl->osId != kOSWindowsOther;
    }
    // Sets kOSUnknown and kOSGenerationUnknown first; true with both values when classified.
    virtual bool GetOSIdAndGeneration(std::int32_t& osId, std::int32_t& generation) {
        osId = kOSUnknown;
        generation = kOSGenerationUnknown;
        if (!m_impl->EnsureInitialised()) return false;
        osId = m_impl->osId;
        generation = m_impl->generation;
        return true;
    }
    virtual bool IsWow64() { return QueryIsWow64(); }
    // Probes the NT platform without running the classification.
    virtual bool IsNTPlatform() { return ProbePlatform(m_api, VER_PLATFORM_WIN32_NT); }
    // Zeroes `version` first; true with the kernel version when classified.
    virtual bool GetKernelVersion(KernelVersion& version) {
        version = KernelVersion();
        if (!m_impl->EnsureInitialised()) return false;
        version = m_impl->kernelVersion;
        return true;
    }

private:
    // State shared by the getters of one proxy; written only by the thread that moved the
    // state from 0 (not done) to 1 (running), read by the others once it is 2 (done).
    class _Impl {
    public:
        _Impl(Api& api, std::shared_ptr<ShlObjAPI> shell, std::wstring kernelFile)
            : api(api), m_shell(std::move(shell)), m_kernelFile(std::move(kernelFile)) {}
        virtual ~_Impl() = default;

        virtual bool ReadKernelVersion() { return ReadKernelVersionFile(m_shell, m_kernelFile, kernelVersion); }

        // True once the classification is done; runs it when no other thread is doing so and
        // waits for the one that is.
        bool EnsureInitialised() {
            for (;;) {
                std::int32_t expected = 0;
                if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
                    const bool done = Initialise();
                    state.store(done ? 2 : 0, std::memory_order_release);
                    return done && initialised == 1;
                }
                if (expected == 2) return initialised == 1;
                YieldProcessor();
            }
        }

        std::atomic<std::int32_t> state{0};  // 0 not done, 1 running, 2 done
        std::int32_t initialised = 0;
        OSVersionRecord record;
        KernelVersion kernelVersion;
        std::int32_t osId = kOSUnknown;
        std::int32_t generation = kOSGenerationUnknown;
        Api& api;

    private:
        bool Initialise() {
            if (!ReadKernelVersion()) return false;
            OSClassification classification;
            if (!ClassifyOS(api, kernelVersion, classification)) return false;
            osId = classification.osId;
            generation = classification.generation;
            record = classification.record;
            initialised = 1;
            return true;
        }

        std::shared_ptr<ShlObjAPI> m_shell;
        std::wstring m_kernelFile;
    };

    Api m_api;
    std::shared_ptr<_Impl> m_impl;
};

}  // namespace internal
}  // namespace Ostrel
