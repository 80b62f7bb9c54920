// Covers the verifier's route through the validation library (a signed stand-in found through
// the product's registry key): version-dependent flags and trust bits, the fall-back to the signer
// check and to the older interface name from one load of the library, refusal of untrusted
// stand-ins, and the verdict cache.
#include "LibraryLoads.h"
#include "MachineStateSupport.h"

#include "moduletrust/ModuleTrust.h"
#include "moduletrust/NotComDllLoader.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace trusttest;

// What the stand-in loaded from `folder` was asked.
struct StandIn {
    // GetModuleHandleW adds no reference, so watching the library does not keep it loaded. The
    // handle is looked up once, here: an object made before the library is loaded stays empty, and
    // a new one is needed afterwards.
    explicit StandIn(const std::wstring& folder) : module(GetModuleHandleW((folder + L"\\tvnzkra.dll").c_str())) {}
    bool Loaded() const { return module != nullptr; }
    // Returning 0 for a library that is not loaded lets a test take its starting count before the
    // first check. The count lives in the module and runs on across verifiers, so tests compare
    // differences.
    LONG Queries() const
    {
        if (!module) return 0;
        return reinterpret_cast<LONG(__cdecl*)()>(GetProcAddress(module, "StandInQueryCount"))();
    }
    // Unlike Queries, this and the two functions below do not check the handle, so a test must
    // first assert Loaded().
    DWORD LastFlags() const
    {
        return reinterpret_cast<DWORD(__cdecl*)()>(GetProcAddress(module, "StandInLastFlags"))();
    }
    std::wstring LastPath() const
    {
        return reinterpret_cast<const wchar_t*(__cdecl*)()>(GetProcAddress(module, "StandInLastPath"))();
    }
    std::string AskedNames() const
    {
        return reinterpret_cast<const char*(__cdecl*)()>(GetProcAddress(module, "StandInAskedNames"))();
    }
    HMODULE module;
};

class ValidationLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here ends SetUp and the test body is skipped, so no test runs without
        // the registry key it depends on.
        ASSERT_TRUE(m_key.IsOpen());
        m_key.Set(L"szInstallDir64", Fixture(L"zkr-trusted"));
        SetEnvironmentVariableW(L"QEL_ZKR_WORDS", nullptr);
        SetEnvironmentVariableW(L"QEL_ZKR_ONLY_OLDER", nullptr);
        SetEnvironmentVariableW(L"QEL_ZKR_REFUSE_ALL", nullptr);
    }
    void TearDown() override
    {
        SetEnvironmentVariableW(L"QEL_ZKR_WORDS", nullptr);
        SetEnvironmentVariableW(L"QEL_ZKR_ONLY_OLDER", nullptr);
        SetEnvironmentVariableW(L"QEL_ZKR_REFUSE_ALL", nullptr);
    }
    // The text holds two words, the status and then the trust word in hexadecimal: "2,8" is status
    // 2 with bit 0x8 set.
    static void Answer(const wchar_t* words) { SetEnvironmentVariableW(L"QEL_ZKR_WORDS", words); }

    ProductKey m_key;
};

TEST_F(ValidationLibrary, VersionChoosesTheFlagsAndTheTrustBit)
{
    // The unsigned file fails the signer check, so a 0 can come only from the library's answer.
    const std::wstring file = Fixture(L"unsigned.dll");
    struct Case {
        const wchar_t* version;  // null: no value
        DWORD flags;
        bool current;            // the trust word needs bit 0x8 rather than 0x1
    };
    // The part after the point counts as a whole number: 12 is above 5, though 15.12 as a decimal
    // would be below 15.5. It is no plain ordering of versions either, since 16.2 gets the older
    // flags, as do unreadable and absent values.
    const Case cases[] = {
        {L"15.4", 0x4, false}, {L"15.5", 0x200, true}, {L"15.12", 0x200, true}, {L"16.2", 0x4, false},
        {L"14.9", 0x4, false}, {L"fifteen", 0x4, false}, {nullptr, 0x4, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.version ? std::string(c.version, c.version + wcslen(c.version)) : "none";
        if (c.version) m_key.Set(L"mirrow_version", c.version);
        else m_key.Remove(L"mirrow_version");
        struct Reply {
            const wchar_t* words;
            DWORD expected;
        };
        // Both the status and the right bit are needed. With version 15.5, "2,8" gives 0, while
        // "2,1" has only the other bit and gives 5. "0,9" has both bits but status 0, so it also
        // gives 5, and "3,f" passes for every version.
        const Reply replies[] = {
            {c.current ? L"2,8" : L"2,1", 0},
            {c.current ? L"2,1" : L"2,8", 5},
            {L"0,9", 5},
            {L"3,f", 0},
        };
        for (const auto& reply : replies) {
            Answer(reply.words);
            // A new verifier for each reply is necessary: one that had already judged this path
            // would answer from its kept verdict and never ask the library.
            ModuleTrust::Verifier verifier;
            EXPECT_EQ(verifier.IsTrusted(file.c_str()), reply.expected) << label << " answer " << static_cast<int>(&reply - replies);
            // The lookup has to follow the check, because it is the check that loads the library.
            StandIn standIn(Fixture(L"zkr-trusted"));
            ASSERT_TRUE(standIn.Loaded());
            EXPECT_EQ(standIn.LastFlags(), c.flags) << label;
            EXPECT_EQ(standIn.LastPath(), file);
        }
    }
}

TEST_F(ValidationLibrary, NotTrustedAnswerFallsBackToTheSignerCheck)
{
    m_key.Set(L"mirrow_version", L"15.5");
    Answer(L"0,0");
    ModuleTrust::Verifier verifier;
    // The library may still be unloaded here, which counts as 0, or loaded with queries from
    // before; the difference taken below is right in both cases.
    const LONG before = StandIn(Fixture(L"zkr-trusted")).Queries();
    // Both files get the same "0,0" from the library, so the differing results can come only from
    // the signer check that follows.
    EXPECT_EQ(verifier.IsTrusted(Fixture(L"trusted.dll").c_str()), 0u);
    EXPECT_EQ(verifier.IsTrusted(Fixture(L"unsigned.dll").c_str()), 5u);
    EXPECT_EQ(StandIn(Fixture(L"zkr-trusted")).Queries() - before, 2) << "both were asked first";
}

TEST_F(ValidationLibrary, OlderInterfaceNameIsTheFallBack)
{
    SetEnvironmentVariableW(L"QEL_ZKR_ONLY_OLDER", L"1");
    // This test sets no version, and without one the trust bit is 0x1, so this reply is enough to
    // trust an unsigned file.
    Answer(L"2,1");
    // The watcher has to exist before the first check, or the load it is meant to count would be
    // missed.
    LibraryLoads loads(L"tvnzkra.dll");
    ASSERT_TRUE(loads.Watching());
    ModuleTrust::Verifier verifier;
    EXPECT_EQ(verifier.IsTrusted(Fixture(L"unsigned.dll").c_str()), 0u);
    EXPECT_EQ(loads.Count(), 1) << "both names from one load";
    const StandIn standIn(Fixture(L"zkr-trusted"));
    ASSERT_TRUE(standIn.Loaded()) << "the object it handed out keeps it loaded";
    EXPECT_EQ(standIn.AskedNames(), "ZkrValidationControl2,ZkrValidationControl");
    EXPECT_EQ(standIn.Queries(), 1);

    SetEnvironmentVariableW(L"QEL_ZKR_ONLY_OLDER", nullptr);
    // The first verifier is still alive and keeps the library loaded. The handle in standIn
    // therefore stays valid, and the new request is added to the same list of names.
    ModuleTrust::Verifier another;
    EXPECT_EQ(another.IsTrusted(Fixture(L"unsigned.dll").c_str()), 0u);
    EXPECT_EQ(standIn.AskedNames(), "ZkrValidationControl2,ZkrValidationControl,ZkrValidationControl2")
        << "the current name answers: the older one is not asked";
}

// Without a driver link every interface request of the library fails, the older name after the
// current one, and nothing keeps the library loaded: one check of a new path still finds, verifies
// and loads it once, and a path already judged loads nothing.
TEST_F(ValidationLibrary, OneCheckLoadsTheLibraryOnce)
{
    SetEnvironmentVariableW(L"QEL_ZKR_REFUSE_ALL", L"1");
    LibraryLoads loads(L"tvnzkra.dll");
    ASSERT_TRUE(loads.Watching());
    ModuleTrust::Verifier verifier;
    // The library hands out no object in this test, so the expected values are those of the signer
    // check alone.
    const struct {
        const wchar_t* file;
        DWORD expected;
    } cases[] = {{L"trusted.dll", 0}, {L"unsigned.dll", ERROR_ACCESS_DENIED}, {L"other-root.dll", ERROR_ACCESS_DENIED}};
    for (const auto& c : cases) {
        // The count is taken anew for each file: since nothing stays loaded between checks, every
        // new path costs one load of its own.
        const long before = loads.Count();
        EXPECT_EQ(verifier.IsTrusted(Fixture(c.file).c_str()), c.expected) << c.file;
        EXPECT_EQ(loads.Count() - before, 1) << c.file;
        EXPECT_FALSE(StandIn(Fixture(L"zkr-trusted")).Loaded()) << "no object handed out, nothing keeps it loaded";
    }
    const long before = loads.Count();
    // The same verifier must serve this second round, because the verdicts are kept in it.
    for (const auto& c : cases) EXPECT_EQ(verifier.IsTrusted(Fixture(c.file).c_str()), c.expected) << c.file;
    EXPECT_EQ(loads.Count(), before) << "judged paths are answered from the verdicts";
    SetEnvironmentVariableW(L"QEL_ZKR_REFUSE_ALL", nullptr);
}

TEST_F(ValidationLibrary, UntrustedStandInsAreNeverLoaded)
{
    // This reply has both trust bits and would pass under any version. A result of 5 for the
    // unsigned file thus shows that the library was not asked, and 0 shows that it was.
    Answer(L"2,9");
    struct Case {
        const wchar_t* folder;
        DWORD expected;
        bool loads;
    };
    const Case cases[] = {
        {L"zkr-unsigned", 5, false},
        {L"zkr-other-root", 5, false},
        {L"zkr-expired", 5, false},
        {L"zkr-expired-ts", 0, true},
    };
    for (const auto& c : cases) {
        m_key.Set(L"szInstallDir64", Fixture(c.folder));
        // The verifier must live until the IsLoadedFrom line below, since the object it holds is
        // what keeps an accepted library in memory.
        ModuleTrust::Verifier verifier;
        EXPECT_EQ(verifier.IsTrusted(Fixture(L"unsigned.dll").c_str()), c.expected) << std::wstring(c.folder).c_str();
        EXPECT_EQ(IsLoadedFrom(Fixture(c.folder) + L"\\tvnzkra.dll"), c.loads) << std::wstring(c.folder).c_str();
    }
}

TEST_F(ValidationLibrary, VerdictsAreKeptPerExactPathUntilTheFileChanges)
{
    // With this reply the library never settles a verdict itself, so results follow the file's
    // signature while each real judgement still adds one query.
    Answer(L"0,0");
    TempFolder folder;
    const std::wstring path = folder.File(L"module.dll");
    ASSERT_TRUE(Copy(Fixture(L"trusted.dll"), path));
    std::wstring upper = path;
    // Windows opens the same file under both spellings. The assertion that follows makes sure the
    // path had a lower-case letter to change, or the two would share one entry.
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    ASSERT_NE(upper, path);

    ModuleTrust::Verifier verifier;
    const LONG before = StandIn(Fixture(L"zkr-trusted")).Queries();
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), 0u);
    const StandIn standIn(Fixture(L"zkr-trusted"));
    ASSERT_TRUE(standIn.Loaded());
    auto asked = [&] { return standIn.Queries() - before; };
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), 0u);
    EXPECT_EQ(asked(), 1) << "a known file is not judged again";
    EXPECT_EQ(verifier.IsTrusted(upper.c_str()), 0u);
    EXPECT_EQ(asked(), 2) << "a path differing in case is an entry of its own";
    EXPECT_EQ(verifier.IsTrusted(upper.c_str()), 0u);
    EXPECT_EQ(asked(), 2);

    // Copy overwrites an existing target, so the path stays the same and only the file behind it
    // changes.
    ASSERT_TRUE(Copy(Fixture(L"unsigned.dll"), path));
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), 5u) << "a replaced file is judged again";
    EXPECT_EQ(asked(), 3);
    EXPECT_EQ(verifier.IsTrusted(path.c_str()), 5u);
    // The new verdict has taken the place of the old one and is kept in turn, a refusal just like
    // an approval.
    EXPECT_EQ(asked(), 3);

    EXPECT_EQ(verifier.IsTrusted(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(verifier.IsTrusted(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(asked(), 3) << "no path, nothing asked";
}

// The library as built with no driver link beside it: the check loads it, its factory fails, and
// every file is judged as on a machine without the library.
TEST_F(ValidationLibrary, BuiltLibraryLeavesTheVerdictsToTheSignerCheck)
{
    const wchar_t* files[] = {
        L"trusted.dll",     L"unsigned.dll",   L"self-signed.dll", L"other-root.dll", L"other-root-partial.dll",
        L"no-codesign.dll", L"other-name.dll", L"expired.dll",     L"expired-ts.dll", L"tampered.dll",
    };
    // Without the folder value no library can be found, so this first round records what the
    // signer check alone says about each file.
    m_key.Remove(L"szInstallDir64");
    std::vector<DWORD> without;
    for (const wchar_t* file : files) {
        ModuleTrust::Verifier verifier;
        without.push_back(verifier.IsTrusted(Fixture(file).c_str()));
    }
    // These two guard the comparison below: if every file had failed in the first round, for
    // instance because fixtures were absent, equal results would prove nothing.
    EXPECT_EQ(without[0], 0u);
    EXPECT_NE(without[1], 0u);

    m_key.Set(L"szInstallDir64", Fixture(L"zkr-library"));
    void* control = nullptr;
    EXPECT_EQ(NotComDllGetInterfaceFromFile(L"tvnzkra.dll", "ZkrValidationControl2", &control, nullptr),
              static_cast<DWORD>(ERROR_GEN_FAILURE))
        << "trusted and loaded, with no driver link for its engine";
    EXPECT_EQ(control, nullptr);
    for (size_t i = 0; i < std::size(files); ++i) {
        ModuleTrust::Verifier verifier;
        // The exact codes are compared, not just trusted against not trusted, so the presence of
        // the library must not change the reason for a refusal either.
        EXPECT_EQ(verifier.IsTrusted(Fixture(files[i]).c_str()), without[i]) << std::wstring(files[i]).c_str();
    }
}

TEST_F(ValidationLibrary, ProcessVerifierAnswersTheFileCheck)
{
    Answer(L"2,1");
    m_key.Set(L"mirrow_version", L"15.4");
    ModuleTrust::TouchVerifier();
    // Every call has to return the same object, since verdicts are kept per verifier and a new one
    // each time would judge each file again.
    EXPECT_EQ(&ModuleTrust::GetVerifier(), &ModuleTrust::GetVerifier());
    // The unsigned file passes only through the library's reply: version 15.4 looks at bit 0x1,
    // which "2,1" has. The process verifier outlasts this test, so a verdict it already held for
    // this path would be returned instead.
    EXPECT_EQ(ModuleTrust::IsFileTrusted(Fixture(L"unsigned.dll").c_str()), 0u);
    EXPECT_EQ(ModuleTrust::IsFileTrusted(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
