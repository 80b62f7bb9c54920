// OS classification: parsing the kernel version, the NT and 9x classifications over a scripted
// version probe, and the once-only initialisation of a proxy, over fixture kernels and the real
// system.
#include "Logging/OSInfo.h"

#include "TestSupport.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using Ostrel::KernelVersion;
using Ostrel::OSVersionRecord;
using Ostrel::internal::OSClassification;
using Ostrel::internal::OSInfoProxy;
using ostrel_test::FixturePath;
using ostrel_test::TempFolder;

namespace {

// The system that the scripted probe pretends to be.
struct FakeSystem {
    // The default is an NT system, so a test that cares only about the kernel version can leave
    // this alone. The 9x tests must set it to VER_PLATFORM_WIN32_WINDOWS themselves.
    DWORD platform = VER_PLATFORM_WIN32_NT;
    DWORD minor = 0;
    WORD servicePack = 0;
    std::atomic<int> probes{0};
};

// Answers VerifyVersionInfo for the platform, minor version and service-pack probes from a
// FakeSystem, honouring the condition that the mask carries for the field.
class ScriptedVersionApi : public Ostrel::WinOSVersionAPI {
public:
    // The system is held by shared pointer so that a test can keep its own reference and change
    // the answers after the proxy has been built. The default argument is evaluated anew at each
    // call, so two probes built without a system do not share one.
    explicit ScriptedVersionApi(std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>())
        : m_system(std::move(system)) {}

    // Answers one field at a time. With minor 10 in the system, 8 in info and VER_GREATER_EQUAL as
    // the condition, the call compares 10 >= 8 and returns TRUE. A mask that combines several type
    // bits matches no case below and gets FALSE.
    BOOL VerifyVersionInfo(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) override {
        ++m_system->probes;
        if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) return FALSE;
        // Each type bit i has its condition in bits 3i..3i+2 of the mask.
        auto condition = [&](int bit) { return static_cast<BYTE>((conditionMask >> (3 * bit)) & 7); };
        // The system's value is the left operand, so VER_GREATER means that the system is newer
        // than the wanted value. Conditions outside these five count as not met.
        auto compare = [](DWORD actual, DWORD wanted, BYTE how) {
            switch (how) {
            case VER_EQUAL: return actual == wanted;
            case VER_GREATER: return actual > wanted;
            case VER_GREATER_EQUAL: return actual >= wanted;
            case VER_LESS: return actual < wanted;
            case VER_LESS_EQUAL: return actual <= wanted;
            default: return false;
            }
        };
        // The number given to condition() is the position of the type bit: VER_MINORVERSION is
        // 0x01 (bit 0), VER_PLATFORMID is 0x08 (bit 3) and VER_SERVICEPACKMAJOR is 0x20 (bit 5).
        // The platform condition therefore sits in bits 9 to 11 of the mask.
        switch (typeMask) {
        case VER_PLATFORMID: return compare(m_system->platform, info->dwPlatformId, condition(3));
        case VER_MINORVERSION: return compare(m_system->minor, info->dwMinorVersion, condition(0));
        case VER_SERVICEPACKMAJOR: return compare(m_system->servicePack, info->wServicePackMajor, condition(5));
        default: return FALSE;
        }
    }

private:
    std::shared_ptr<FakeSystem> m_system;
};

// A system folder of the test's choice, which may be switched between calls; optionally slow.
class FolderShell : public Ostrel::ShlObjAPI {
public:
    // The folder is copied in, so the shell does not depend on the string it was made from.
    explicit FolderShell(std::wstring folder, DWORD delayMs = 0) : m_folder(std::move(folder)), m_delayMs(delayMs) {}

    // The call is counted before the delay, and the delay runs outside the lock, so overlapping
    // calls are all counted and do not queue behind one another's sleep. The path is allocated
    // with CoTaskMemAlloc because callers of the known-folder API release it with CoTaskMemFree.
    HRESULT GetKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) override {
        ++calls;
        if (m_delayMs) Sleep(m_delayMs);
        std::lock_guard<std::mutex> lock(m_mutex);
        // One more character than size() reports, so that the copy takes the terminating zero
        // along.
        const std::size_t bytes = (m_folder.size() + 1) * sizeof(wchar_t);
        *path = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
        memcpy(*path, m_folder.c_str(), bytes);
        return S_OK;
    }
    // Takes effect from the next GetKnownFolderPath call. The lock keeps a copy in progress from
    // seeing a half-replaced string.
    void SetFolder(std::wstring folder) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_folder = std::move(folder);
    }

    // Stands for the number of initialisation attempts: a proxy has to ask for the system folder
    // before it can read the kernel file. Atomic because getters may run on several threads.
    std::atomic<int> calls{0};

private:
    std::mutex m_mutex;
    std::wstring m_folder;
    DWORD m_delayMs;
};

// The kernel file that the proxies under test read; Wine would answer for any file named
// kernel32.dll with its own.
constexpr const wchar_t kKernelFile[] = L"fixture-kernel.dll";

// A temporary system folder whose kernel file is the given fixture.
class FixtureKernel {
public:
    // The temporary folder is a member, so it exists before this body copies into it. A
    // constructor has no return value, so the outcome is left in copied for ShellFor to check.
    explicit FixtureKernel(const std::wstring& fixture) {
        copied = CopyFileW(FixturePath(fixture).c_str(), (m_folder / kKernelFile).c_str(), FALSE) != FALSE;
    }
    bool copied = false;
    // The reference is good only while this object lives, and so is the kernel file if the
    // temporary folder goes with it. Keep the fixture in scope for as long as a proxy may still
    // initialise.
    const std::wstring& Folder() const { return m_folder.Path(); }

private:
    TempFolder m_folder;
};

using ScriptedProxy = OSInfoProxy<ScriptedVersionApi>;

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// After a failed copy the test goes on with a folder that lacks the kernel file, so look at this
// failure before the later ones.
std::shared_ptr<FolderShell> ShellFor(const FixtureKernel& kernel) {
    EXPECT_TRUE(kernel.copied);
    return std::make_shared<FolderShell>(kernel.Folder());
}

// Build and revision keep their defaults, since the classification tests vary only major and
// minor.
KernelVersion Kernel(std::uint32_t major, std::uint32_t minor) {
    KernelVersion kernel;
    kernel.major = major;
    kernel.minor = minor;
    return kernel;
}

}  // namespace

// Pins down how lenient the parser is: blanks before a part and text after its digits are
// tolerated, while an empty part, a sign, a part without leading digits or a value beyond 32 bits
// refuses the whole text.
TEST(OSInfoKernelVersion, ParsesUpToFourDecimalParts) {
    struct Case {
        const wchar_t* text;
        bool parsed;
        KernelVersion version;
    };
    // In " 6. 1.7601abc.2" the blanks are skipped and "abc" is dropped, which leaves 6, 1, 7601
    // and 2. "10.0." is refused because its last dot opens a third part with no digits. 4294967295
    // is the largest 32-bit value, so the row with one more must fail.
    const Case cases[] = {
        {L"10.0.19041.1", true, {10, 0, 19041, 1}},
        {L"6.1.7601.17514", true, {6, 1, 7601, 17514}},
        {L"10.0", true, {10, 0, 0, 0}},
        {L"10", true, {10, 0, 0, 0}},
        {L"10.0.19041.1 (WinBuild.160101.0800)", true, {10, 0, 19041, 1}},
        {L" 6. 1.7601abc.2", true, {6, 1, 7601, 2}},
        {L"1.2.3.4.x", true, {1, 2, 3, 4}},  // parts after the fourth are not read
        {L"4294967295.0", true, {4294967295u, 0, 0, 0}},
        {L"", false, {}},
        {L"10.x.19041.1", false, {}},
        {L"10..1", false, {}},
        {L"10.0.", false, {}},
        {L"+10.0", false, {}},
        {L"4294967296.0", false, {}},
        {L"10.0.99999999999999999999", false, {}},
    };
    for (const Case& c : cases) {
        KernelVersion version{7, 7, 7, 7};
        EXPECT_EQ(Ostrel::internal::ParseKernelVersion(c.text, version), c.parsed) << c.text;
        // What a refused text leaves in version is not laid down here.
        if (!c.parsed) continue;
        EXPECT_EQ(version.major, c.version.major) << c.text;
        EXPECT_EQ(version.minor, c.version.minor) << c.text;
        EXPECT_EQ(version.build, c.version.build) << c.text;
        EXPECT_EQ(version.revision, c.version.revision) << c.text;
    }
}

// The kernel version alone picks the id and generation of an NT system; the scripted probe
// supplies the platform and the service pack.
TEST(OSInfoClassification, NTSystemsByKernelVersionAndServicePack) {
    struct Case {
        std::uint32_t major, minor;
        WORD installedServicePack;
        std::int32_t id, generation;
        WORD servicePack;
    };
    // The generation changes from 0 to 1 between 5.0 and 5.1. A pack is reported for 5.0 to 6.1
    // and stays 0 outside that range even if one is installed, as the 6.2 and 10.0 rows show. Pack
    // 5 on 5.0 must give 0, so a probe that accepted "4 or later" would fail that row by reporting
    // 4.
    const Case cases[] = {
        {3, 51, 0, Ostrel::kOSWindowsNT4, 0, 0},
        {4, 0, 6, Ostrel::kOSWindowsNT4, 0, 0},  // no service-pack probe for NT 4
        {5, 0, 4, Ostrel::kOSWindows2000, 0, 4},
        {5, 0, 2, Ostrel::kOSWindows2000, 0, 2},
        {5, 0, 5, Ostrel::kOSWindows2000, 0, 0},  // the probe starts at 4
        {5, 1, 3, Ostrel::kOSWindowsXP, 1, 3},
        {5, 2, 2, Ostrel::kOSWindowsXP, 1, 2},
        {6, 0, 2, Ostrel::kOSWindowsVista, 1, 2},
        {6, 0, 0, Ostrel::kOSWindowsVista, 1, 0},
        {6, 1, 1, Ostrel::kOSWindows7, 1, 1},
        {6, 1, 0, Ostrel::kOSWindows7, 1, 0},
        {6, 2, 1, Ostrel::kOSWindows8, 1, 0},
        {6, 3, 0, Ostrel::kOSWindows81, 1, 0},
        {6, 4, 0, Ostrel::kOSWindows81, 1, 0},
        {10, 0, 3, Ostrel::kOSWindows10, 1, 0},
        {7, 0, 0, Ostrel::kOSWindowsOther, 1, 0},
        {9, 1, 0, Ostrel::kOSWindowsOther, 1, 0},
        {11, 0, 0, Ostrel::kOSWindowsOther, 1, 0},
    };
    for (const Case& c : cases) {
        auto system = std::make_shared<FakeSystem>();
        system->servicePack = c.installedServicePack;
        ScriptedVersionApi api(system);
        OSClassification out;
        const std::wstring label = std::to_wstring(c.major) + L"." + std::to_wstring(c.minor) + L" sp" +
                                   std::to_wstring(c.installedServicePack);
        ASSERT_TRUE(Ostrel::internal::ClassifyOS(api, Kernel(c.major, c.minor), out)) << label;
        EXPECT_EQ(out.osId, c.id) << label;
        EXPECT_EQ(out.generation, c.generation) << label;
        // Major and minor must come from the kernel version passed in: the fake system's own minor
        // is 0 in all these rows, yet 3.51 has to be recorded as 3.51.
        EXPECT_EQ(out.record.major, c.major) << label;
        EXPECT_EQ(out.record.minor, c.minor) << label;
        EXPECT_EQ(out.record.servicePackMajor, c.servicePack) << label;
    }
}

// On a 9x system the minor version is found by probing, and the id follows from it.
TEST(OSInfoClassification, NineXSystemsByTheMinorVersionSearch) {
    struct Case {
        DWORD minor;
        bool classified;
        std::int32_t id;
    };
    // The rows sit around the edges: 0 is Windows 95, 1 to 89 are Windows 98, 90 to 99 are Windows
    // Me, and from 100 on the search finds nothing. Values such as 7, 8, 9 and 15, 16, 17 catch a
    // search that is off by one.
    const Case cases[] = {
        {0, true, Ostrel::kOSWindows95},  {1, true, Ostrel::kOSWindows98},   {7, true, Ostrel::kOSWindows98},
        {8, true, Ostrel::kOSWindows98},  {9, true, Ostrel::kOSWindows98},   {10, true, Ostrel::kOSWindows98},
        {15, true, Ostrel::kOSWindows98}, {16, true, Ostrel::kOSWindows98},  {17, true, Ostrel::kOSWindows98},
        {50, true, Ostrel::kOSWindows98}, {89, true, Ostrel::kOSWindows98},  {90, true, Ostrel::kOSWindowsMe},
        {99, true, Ostrel::kOSWindowsMe}, {100, false, Ostrel::kOSUnknown}, {120, false, Ostrel::kOSUnknown},
    };
    for (const Case& c : cases) {
        auto system = std::make_shared<FakeSystem>();
        system->platform = VER_PLATFORM_WIN32_WINDOWS;
        system->minor = c.minor;
        ScriptedVersionApi api(system);
        OSClassification out;
        // The kernel version is 4.10 in every row, yet the recorded minor must equal the system's.
        // For minor 90 the record reads 4.90, so the number comes from the probes and not from the
        // kernel version.
        EXPECT_EQ(Ostrel::internal::ClassifyOS(api, Kernel(4, 10), out), c.classified) << c.minor;
        if (!c.classified) continue;
        EXPECT_EQ(out.osId, c.id) << c.minor;
        EXPECT_EQ(out.generation, Ostrel::kOSGenerationBeforeXP) << c.minor;
        EXPECT_EQ(out.record.major, 4u) << c.minor;
        EXPECT_EQ(out.record.minor, c.minor) << c.minor;
        EXPECT_EQ(out.record.servicePackMajor, 0u) << c.minor;
    }
}

TEST(OSInfoClassification, NoKnownPlatformIsAFailure) {
    auto system = std::make_shared<FakeSystem>();
    // Neither the NT nor the 9x platform value, so both platform probes fail even though the
    // kernel version 10.0 would be a known one.
    system->platform = 7;
    ScriptedVersionApi api(system);
    OSClassification out;
    EXPECT_FALSE(Ostrel::internal::ClassifyOS(api, Kernel(10, 0), out));
    EXPECT_EQ(out.osId, Ostrel::kOSUnknown);
    EXPECT_EQ(out.generation, Ostrel::kOSGenerationUnknown);
}

// Runs against the real API with the proxy's default arguments, so the expected values describe
// the environment the tests run in and must change with it.
TEST(OSInfoProxy, TheRunningSystem) {
    // The test prefix runs in Windows 10 mode.
    OSInfoProxy<Ostrel::WinOSVersionAPI> os;
    EXPECT_TRUE(os.IsNTPlatform());
    EXPECT_FALSE(os.IsWow64());  // a 64-bit process
    EXPECT_EQ(os.GetOSId(), Ostrel::kOSWindows10);
    EXPECT_EQ(os.GetOSGeneration(), Ostrel::kOSGenerationXPAndLater);
    OSVersionRecord record;
    EXPECT_TRUE(os.GetOSVersionRecord(record));
    EXPECT_EQ(record.major, 10u);
    EXPECT_EQ(record.minor, 0u);
    EXPECT_EQ(record.servicePackMajor, 0u);
    KernelVersion kernel;
    ASSERT_TRUE(os.GetKernelVersion(kernel));
    EXPECT_EQ(kernel.major, 10u);
    // Only checked to be present, because the build number depends on the system underneath.
    EXPECT_GT(kernel.build, 0u);
}

TEST(OSInfoProxy, Windows10AndWindows7Kernels) {
    {
        FixtureKernel kernel(L"ver_win10");
        ScriptedProxy os(ScriptedVersionApi(), ShellFor(kernel), kKernelFile);
        // Neither start value is a result the test accepts, so a getter that returns true without
        // writing is caught.
        std::int32_t id = -1, generation = -1;
        ASSERT_TRUE(os.GetOSIdAndGeneration(id, generation));
        EXPECT_EQ(id, Ostrel::kOSWindows10);
        EXPECT_EQ(generation, Ostrel::kOSGenerationXPAndLater);
        OSVersionRecord record;
        ASSERT_TRUE(os.GetOSVersionRecord(record));
        EXPECT_EQ(record.major, 10u);
        EXPECT_EQ(record.minor, 0u);
        EXPECT_EQ(record.servicePackMajor, 0u);
        KernelVersion version;
        ASSERT_TRUE(os.GetKernelVersion(version));
        EXPECT_EQ(version.build, 19041u);
        EXPECT_EQ(version.revision, 1u);
    }
    {
        FixtureKernel kernel(L"ver_win7");
        auto system = std::make_shared<FakeSystem>();
        // Version 6.1 is one of those whose service pack is probed. The 6.1 comes from the fixture
        // file and the pack from this system, and the record below must join the two.
        system->servicePack = 1;
        ScriptedProxy os(ScriptedVersionApi(system), ShellFor(kernel), kKernelFile);
        EXPECT_EQ(os.GetOSId(), Ostrel::kOSWindows7);
        OSVersionRecord record;
        ASSERT_TRUE(os.GetOSVersionRecord(record));
        EXPECT_EQ(record.major, 6u);
        EXPECT_EQ(record.minor, 1u);
        EXPECT_EQ(record.servicePackMajor, 1u);
    }
}

TEST(OSInfoProxy, ATwoPartKernelVersionHasNoBuild) {
    FixtureKernel kernel(L"ver_two_parts");
    ScriptedProxy os(ScriptedVersionApi(), ShellFor(kernel), kKernelFile);
    // Starts from nines, so the zeros expected for build and revision must have been written by
    // the getter.
    KernelVersion version{9, 9, 9, 9};
    ASSERT_TRUE(os.GetKernelVersion(version));
    EXPECT_EQ(version.major, 10u);
    EXPECT_EQ(version.minor, 0u);
    EXPECT_EQ(version.build, 0u);
    EXPECT_EQ(version.revision, 0u);
    EXPECT_EQ(os.GetOSId(), Ostrel::kOSWindows10);
}

// The return value of GetOSVersionRecord tells whether the system is a known one, not whether the
// record was filled. Callers that look only at the id still get kOSWindowsOther.
TEST(OSInfoProxy, AnUnknownMajorIsClassifiedButHasNoVersionRecord) {
    FixtureKernel kernel(L"ver_future");
    ScriptedProxy os(ScriptedVersionApi(), ShellFor(kernel), kKernelFile);
    OSVersionRecord record;
    EXPECT_FALSE(os.GetOSVersionRecord(record));
    EXPECT_EQ(record.major, 11u);  // filled all the same
    EXPECT_EQ(os.GetOSId(), Ostrel::kOSWindowsOther);
    EXPECT_EQ(os.GetOSGeneration(), Ostrel::kOSGenerationXPAndLater);
}

// A failed attempt must not be remembered as done. The first half counts the retries, the second
// repairs the folder and checks that success is kept.
TEST(OSInfoProxy, AFailedInitialisationReportsFailureAndIsTriedAgain) {
    FixtureKernel bad(L"ver_non_numeric");
    FixtureKernel good(L"ver_win10");
    auto shell = std::make_shared<FolderShell>(bad.Folder());
    ScriptedProxy os(ScriptedVersionApi(), shell, kKernelFile);

    EXPECT_EQ(os.GetOSId(), Ostrel::kOSUnknown);
    EXPECT_EQ(os.GetOSGeneration(), Ostrel::kOSGenerationUnknown);
    OSVersionRecord record;
    // A stale value that the failing getter has to clear.
    record.major = 5;
    EXPECT_FALSE(os.GetOSVersionRecord(record));
    EXPECT_EQ(record.major, 0u);
    std::int32_t id = -1, generation = -1;
    EXPECT_FALSE(os.GetOSIdAndGeneration(id, generation));
    EXPECT_EQ(id, Ostrel::kOSUnknown);
    EXPECT_EQ(generation, Ostrel::kOSGenerationUnknown);
    KernelVersion version{1, 1, 1, 1};
    EXPECT_FALSE(os.GetKernelVersion(version));
    EXPECT_EQ(version.major, 0u);
    // Five getters were called above: id, generation, version record, the pair, and kernel
    // version. Each one asked for the folder once.
    EXPECT_EQ(shell->calls.load(), 5);  // every getter tried again

    // The proxy holds the same shell object, so its next attempt reads the good kernel. GetOSId
    // makes the sixth call and GetOSGeneration then uses the stored result.
    shell->SetFolder(good.Folder());
    EXPECT_EQ(os.GetOSId(), Ostrel::kOSWindows10);
    EXPECT_EQ(os.GetOSGeneration(), Ostrel::kOSGenerationXPAndLater);
    EXPECT_EQ(shell->calls.load(), 6);  // and once done, never again
}

// The kernel file is readable here, so the failure comes from classification: minor 120 lies
// beyond the search. This also has to count as a failed initialisation and be tried again.
TEST(OSInfoProxy, ANineXSystemThatCannotBeClassifiedIsNotReportedAsKnown) {
    FixtureKernel kernel(L"ver_win10");
    auto system = std::make_shared<FakeSystem>();
    system->platform = VER_PLATFORM_WIN32_WINDOWS;
    system->minor = 120;
    ScriptedProxy os(ScriptedVersionApi(system), ShellFor(kernel), kKernelFile);
    std::int32_t id = -1, generation = -1;
    EXPECT_FALSE(os.GetOSIdAndGeneration(id, generation));
    EXPECT_EQ(id, Ostrel::kOSUnknown);
    EXPECT_EQ(generation, Ostrel::kOSGenerationUnknown);

    // Reaches the proxy's probe through the shared FakeSystem.
    system->minor = 10;  // Windows 98, found on the next attempt
    EXPECT_TRUE(os.GetOSIdAndGeneration(id, generation));
    EXPECT_EQ(id, Ostrel::kOSWindows98);
    EXPECT_EQ(generation, Ostrel::kOSGenerationBeforeXP);
}

TEST(OSInfoProxy, ConcurrentGettersInitialiseOnce) {
    FixtureKernel kernel(L"ver_win10");
    auto shell = std::make_shared<FolderShell>(kernel.Folder(), 200);  // slow, so that the threads overlap
    ScriptedProxy os(ScriptedVersionApi(), shell, kKernelFile);
    std::int32_t ids[4] = {};
    std::thread threads[4];
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes just its own slot, and the slots are read after the joins, so ids needs no
    // lock.
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { ids[i] = os.GetOSId(); });
    for (auto& t : threads) t.join();
    for (std::int32_t id : ids) EXPECT_EQ(id, Ostrel::kOSWindows10);
    // One thread did the work. The other three must have waited for its result, since all four ids
    // are right.
    EXPECT_EQ(shell->calls.load(), 1);
}

TEST(OSInfoProxy, PlatformAndWow64TestsNeedNoInitialisation) {
    // With this folder an initialisation could not succeed, and the call count at the end shows
    // that none was even tried.
    auto shell = std::make_shared<FolderShell>(L"C:\\no-such-folder");
    auto system = std::make_shared<FakeSystem>();
    ScriptedProxy os(ScriptedVersionApi(system), shell, kKernelFile);
    EXPECT_TRUE(os.IsNTPlatform());
    // The second answer must follow the change, so IsNTPlatform probes at each call and does not
    // keep its first result.
    system->platform = VER_PLATFORM_WIN32_WINDOWS;
    EXPECT_FALSE(os.IsNTPlatform());
    EXPECT_FALSE(os.IsWow64());
    EXPECT_EQ(shell->calls.load(), 0);
}
