// Covers the module trust check through the validation library as built, in a folder the
// product's key names: the stand-in driver link's answer deciding, refused copies of the library
// never loaded, a file replaced after its check, and several threads checking new paths at once
// with the shared trust cache switched on.
#include "TrustTestSupport.h"

#include "moduletrust/ModuleTrust.h"
#include "tests/validation/fixtures/CommonCacheStandIn.h"
#include "tests/validation/platform/LinkStandIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace vt = validation::testing;
using trusttest::Fixture;

constexpr DWORD kDenied = ERROR_ACCESS_DENIED;

void SetVersion(const wchar_t* version)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, vt::kMirrowKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key), 0);
    RegSetValueExW(key, L"mirrow_version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// The link's answer for one file: its status word and privilege mask.
vt::Bytes Answer(uint32_t status, uint32_t mask)
{
    return vt::DriverRecord({{L"C:\\any.dll", status, mask}});
}

// What one check asks the link: the engine it creates reads the link's information first (an
// answer it can do without), then the file is queried.
constexpr DWORD kRequestsPerCheck = 2;

void QueueCheck(vt::StandInLink& link, const vt::Bytes& answer)
{
    link.Queue(ERROR_NOT_SUPPORTED, 0);
    link.QueueReply(answer);
}

// The shared trust cache switched on for the engines the checks create: the product key's switch
// (the key itself goes with the stand-in link) and the cache's location, the signed stand-in's
// folder. The test holds the stand-in loaded, so its counts outlive the client.
class SharedCacheOn {
public:
    SharedCacheOn()
    {
        HKEY product = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vt::kMirrowKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &product) == 0) {
            const DWORD on = 1;
            RegSetValueExW(product, L"SharedCacheInUse", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
            RegCloseKey(product);
        }
        const std::wstring folder =
            (std::filesystem::path(trusttest::FixturesDir()).parent_path() / L"sharedcache-fixtures" / L"trusted")
                .wstring();
        HKEY location = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLocationKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &location,
                            nullptr) == 0) {
            const std::wstring value = folder + L"\\";
            RegSetValueExW(location, L"szLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(location);
        }
        standIn_ = LoadLibraryW((folder + L"\\common-cache.dll").c_str());
    }
    ~SharedCacheOn()
    {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kLocationKey, 0, 0);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\SharedCache", 0, 0);
        if (standIn_)
            FreeLibrary(standIn_);
    }
    SharedCacheOn(const SharedCacheOn&) = delete;
    SharedCacheOn& operator=(const SharedCacheOn&) = delete;

    bool Loaded() const { return standIn_ != nullptr; }
    CacheStandInCounts Counts() const
    {
        CacheStandInCounts counts{};
        using GetCountsFn = void(__cdecl*)(CacheStandInCounts*);
        if (auto get = reinterpret_cast<GetCountsFn>(GetProcAddress(standIn_, "CacheStandInGetCounts")))
            get(&counts);
        return counts;
    }

private:
    static constexpr wchar_t kLocationKey[] = L"Software\\Torvan\\SharedCache\\Install";
    HMODULE standIn_ = nullptr;
};

// The flags word of the link's last file request.
uint32_t LastFileFlags(vt::StandInLink& link)
{
    return vt::Load32(link.LastRequest().input, 24);
}

TEST(BuiltValidationLibrary, TheLinksAnswerDecidesAndNotTrustedFallsBack)
{
    vt::StandInLink link(Fixture(L"zkr-library-link").c_str());
    ASSERT_TRUE(link.Loaded());
    struct Case {
        const wchar_t* version;
        uint32_t status;
        uint32_t mask;
        const wchar_t* file;
        DWORD expected;
        uint32_t sent;
    };
    // The unsigned file fails the signer check, so a 0 for it comes from the library.
    const Case cases[] = {
        {L"15.5", validation::kStatusVerified, 0x8, L"unsigned.dll", 0, 0x200},
        {L"15.5", validation::kStatusVerified, 0x1, L"unsigned.dll", kDenied, 0x200},
        {L"15.4", validation::kStatusVerified, 0x1, L"unsigned.dll", 0, 0x204},
        {L"15.4", validation::kStatusVerified, 0x8, L"unsigned.dll", kDenied, 0x204},
        {L"15.5", 0, 0x8, L"unsigned.dll", kDenied, 0x200},
        {L"15.5", 0, 0, L"trusted.dll", 0, 0x200},
        {L"15.4", 0, 0, L"trusted.dll", 0, 0x204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(&c - cases));
        SetVersion(c.version);
        QueueCheck(link, Answer(c.status, c.mask));
        const DWORD before = link.RequestCount();
        ModuleTrust::Verifier verifier;
        EXPECT_EQ(verifier.IsTrusted(Fixture(c.file).c_str()), c.expected);
        ASSERT_EQ(link.RequestCount(), before + kRequestsPerCheck) << "asked once";
        EXPECT_EQ(LastFileFlags(link), c.sent);
    }
}

TEST(BuiltValidationLibrary, RefusedCopiesAreNeverLoaded)
{
    for (const wchar_t* folder : {L"zkr-library-unsigned", L"zkr-library-tampered", L"zkr-library-other-root"}) {
        SCOPED_TRACE(std::string(folder, folder + wcslen(folder)));
        vt::StandInLink link(Fixture(folder).c_str());
        ASSERT_TRUE(link.Loaded());
        SetVersion(L"15.5");
        // Were the copy loaded, its link would trust the unsigned file.
        QueueCheck(link, Answer(validation::kStatusVerified, 0x8));
        QueueCheck(link, Answer(validation::kStatusVerified, 0x8));
        ModuleTrust::Verifier verifier;
        EXPECT_EQ(verifier.IsTrusted(Fixture(L"unsigned.dll").c_str()), kDenied);
        EXPECT_EQ(verifier.IsTrusted(Fixture(L"trusted.dll").c_str()), 0u);
        EXPECT_FALSE(trusttest::IsLoadedFrom(Fixture(folder) + L"\\tvnzkra.dll"));
        EXPECT_EQ(link.RequestCount(), 0u);
    }
}

TEST(BuiltValidationLibrary, AFileReplacedAfterItsCheckIsJudgedAgain)
{
    vt::StandInLink link(Fixture(L"zkr-library-link").c_str());
    ASSERT_TRUE(link.Loaded());
    SetVersion(L"15.5");
    trusttest::TempFolder folder;
    const std::wstring path = folder.File(L"module.dll");
    ASSERT_TRUE(trusttest::Copy(Fixture(L"unsigned.dll"), path));

    ModuleTrust::Verifier verifier;
    QueueCheck(link, Answer(validation::kStatusVerified, 0x8));
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), 0u);
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), 0u);
    EXPECT_EQ(link.RequestCount(), kRequestsPerCheck) << "a known file is not judged again";

    ASSERT_TRUE(trusttest::Copy(Fixture(L"tampered.dll"), path));
    QueueCheck(link, Answer(0, 0));
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), kDenied) << "judged again, by the signer check";
    EXPECT_EQ(link.RequestCount(), 2 * kRequestsPerCheck);
}

TEST(BuiltValidationLibrary, ThreadsCheckingNewPathsAtOnce)
{
    constexpr int kThreads = 6;
    constexpr int kPathsEach = 4;
    vt::StandInLink link(Fixture(L"zkr-library-link").c_str());
    ASSERT_TRUE(link.Loaded());
    SetVersion(L"15.5");
    SharedCacheOn cache;
    ASSERT_TRUE(cache.Loaded());
    trusttest::TempFolder folder;
    std::vector<std::wstring> paths;
    for (int i = 0; i < kThreads * kPathsEach; ++i) {
        paths.push_back(folder.File(L"module-" + std::to_wstring(i) + L".dll"));
        ASSERT_TRUE(trusttest::Copy(Fixture(L"unsigned.dll"), paths.back()));
        // The threads' requests meet in any order, so every request gets the same answer (the
        // information request reads nothing from it).
        for (DWORD request = 0; request < kRequestsPerCheck; ++request)
            link.QueueReply(Answer(validation::kStatusVerified, 0x8));
    }

    // One verifier for all: each check of a new path creates and releases its own engine.
    ModuleTrust::Verifier verifier;
    std::vector<DWORD> verdicts(paths.size(), 99);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t * kPathsEach; i < (t + 1) * kPathsEach; ++i)
                verdicts[i] = verifier.IsTrusted(paths[i].c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(verdicts[i], 0u) << i;
    EXPECT_EQ(link.RequestCount(), kRequestsPerCheck * paths.size());
    // The engines connected the cache while they lived, and the last of them let it go.
    const CacheStandInCounts counts = cache.Counts();
    EXPECT_GE(counts.inits, 1);
    EXPECT_EQ(counts.releases, counts.inits);
    EXPECT_EQ(counts.liveResults, 0);
}

}  // namespace
