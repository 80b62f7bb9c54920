// Covers finding, checking and loading a component library by name: the install folder from the
// product's registry key, the folder of the loading module, full paths, refused libraries and
// the library's own answer.
#include "MachineStateSupport.h"

#include "moduletrust/ModuleTrust.h"
#include "moduletrust/NotComDllLoader.h"
#include "Logging/PathUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace trusttest;

// Asks for component interfaces by bare name, by full path and relative to a loading module, and
// checks the code returned, the output pointer and, in some tests, whether the library was mapped.
// Values set through m_key decide the install folder, so they must be set before the request that
// depends on them. Most requests go through Get, which releases what it receives and passes back
// only the code. A library stays loaded after that release, so tests that look at loaded modules
// depend on the order of their steps.
class ComponentLoader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_key.IsOpen()); }

    static DWORD Get(const std::wstring& name, HMODULE loadingModule = nullptr, const char* iface = "ZkrValidationControl2")
    {
        // The marker is not null, so a failing request has to clear the output itself for the
        // check below to hold.
        void* object = reinterpret_cast<void*>(0x1);
        const DWORD result = NotComDllGetInterfaceFromFile(name.c_str(), iface, &object, loadingModule);
        if (result == 0 && object) static_cast<ModuleTrust::ZkrValidationControl*>(object)->Release();
        else EXPECT_EQ(object, nullptr) << "a failed request hands out nothing";
        return result;
    }

    ProductKey m_key;
};

TEST_F(ComponentLoader, InstallFolderIsReadFromTheProductKey)
{
    wchar_t buffer[64] = {};
    EXPECT_FALSE(NotComDllGetInstallDir(FALSE, L"tvnzkra.dll", buffer, 64)) << "no value";
    // FALSE selects the 64-bit value and TRUE the 32-bit one. The two folders differ, so a mix-up
    // would show in the result.
    m_key.Set(L"szInstallDir64", L"C:\\Product64");
    m_key.Set(L"szInstallDir32", L"C:\\Product32\\");
    ASSERT_TRUE(NotComDllGetInstallDir(FALSE, L"tvnzkra.dll", buffer, 64));
    EXPECT_STREQ(buffer, L"C:\\Product64\\tvnzkra.dll");
    ASSERT_TRUE(NotComDllGetInstallDir(TRUE, L"tvnzkra.dll", buffer, 64));
    EXPECT_STREQ(buffer, L"C:\\Product32\\\\tvnzkra.dll") << "the separator is doubled, which paths allow";
    // Without a file name the result is the folder with its separator, ready for a name to be
    // appended.
    ASSERT_TRUE(NotComDllGetInstallDir(FALSE, nullptr, buffer, 64));
    EXPECT_STREQ(buffer, L"C:\\Product64\\");
    // The capacity counts the terminating null. "C:\\Product64\\" takes 13 characters, so 16
    // leaves room for two letters of the name and the null. The call still reports success.
    ASSERT_TRUE(NotComDllGetInstallDir(FALSE, L"tvnzkra.dll", buffer, 16));
    EXPECT_STREQ(buffer, L"C:\\Product64\\tv") << "cut to the capacity";
    // The folder alone needs 12 characters and a null, more than 8, so this fails where a name
    // that is too long is merely cut.
    EXPECT_FALSE(NotComDllGetInstallDir(FALSE, L"tvnzkra.dll", buffer, 8)) << "a folder that does not fit";
}

TEST_F(ComponentLoader, NamesAreLimited)
{
    // The limit is 259 characters, or 260 with the terminating null. A name of 259 passes this
    // check and fails later for another reason, so the test only rules out
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(Get(std::wstring(260, L'a')), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_NE(Get(std::wstring(259, L'a')), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Called directly because Get takes a std::wstring, which cannot stand for a null name.
    void* object = nullptr;
    EXPECT_EQ(NotComDllGetInterfaceFromFile(nullptr, "ZkrValidationControl2", &object, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A name taken as a path must be a complete one: nothing is resolved against the current folder.
    EXPECT_EQ(Get(L"C:tvnzkra.dll"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A single leading backslash means the root of the current drive, so this too depends on the
    // state of the process and is refused.
    EXPECT_EQ(Get(L"\\tvnzkra.dll"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ComponentLoader, LibraryInTheInstallFolderIsLoadedAndAsked)
{
    m_key.Set(L"szInstallDir64", Fixture(L"zkr-trusted"));
    EXPECT_EQ(Get(L"tvnzkra.dll"), 0u);
    EXPECT_EQ(Get(L"tvnzkra.dll", nullptr, "ZkrValidationControl"), 0u);
    // The library was found and loaded, and it is the one that does not know the name. The code
    // differs from that of a missing file.
    EXPECT_EQ(Get(L"tvnzkra.dll", nullptr, "NoSuchInterface"), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(Get(L"missing.dll"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "not beside the program either";
}

// Names asked in turn from one load: the first one the library answers wins; when none does,
// the last one's code; a load that fails asks nothing.
TEST_F(ComponentLoader, NamesAreAskedInTurnFromOneLoad)
{
    m_key.Set(L"szInstallDir64", Fixture(L"zkr-trusted"));
    const char* const currentFirst[] = {"ZkrValidationControl2", "ZkrValidationControl"};
    const char* const unknownFirst[] = {"NoSuchInterface", "ZkrValidationControl"};
    const char* const noneKnown[] = {"ZkrValidationControl3", "NoSuchInterface"};
    // The count is kept apart from the array so that an empty list and a null array can each be
    // tried while the other argument is valid.
    const struct {
        const wchar_t* file;
        const char* const* names;
        size_t count;
        DWORD expected;
    } cases[] = {
        {L"tvnzkra.dll", currentFirst, 2, 0},
        {L"tvnzkra.dll", unknownFirst, 2, 0},
        {L"tvnzkra.dll", noneKnown, 2, static_cast<DWORD>(ERROR_INVALID_NAME)},
        {L"tvnzkra.dll", currentFirst, 0, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {L"tvnzkra.dll", nullptr, 2, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {L"missing.dll", currentFirst, 2, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        // The rows carry no text of their own, so the distance from the start of the table gives
        // the row number for a failure message.
        SCOPED_TRACE(::testing::Message() << static_cast<int>(&c - cases));
        void* object = reinterpret_cast<void*>(0x1);
        // In the second row NoSuchInterface is turned down and ZkrValidationControl is then
        // answered. The result is 0, so the earlier refusal must not be kept once a later name
        // succeeds.
        EXPECT_EQ(NotComDllGetFirstInterfaceFromFile(c.file, c.names, c.count, &object, nullptr), c.expected);
        if (c.expected == 0) {
            ASSERT_NE(object, nullptr);
            static_cast<ModuleTrust::ZkrValidationControl*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr) << "a failed request hands out nothing";
        }
    }
}

TEST_F(ComponentLoader, LibraryIsLookedForBesideTheLoadingModuleOnly)
{
    TempFolder folder;
    // Any signed DLL can act as the loading module. It is copied beside the component so that its
    // folder, and not the fixtures' folder, is the one searched.
    ASSERT_TRUE(Copy(Fixture(L"trusted.dll"), folder.File(L"host.dll")));
    ASSERT_TRUE(Copy(Fixture(L"zkr-trusted\\tvnzkra.dll"), folder.File(L"tvnzkra.dll")));
    HMODULE host = Ostrel::LoadLibraryFullPath(folder.File(L"host.dll").c_str());
    ASSERT_NE(host, nullptr);

    EXPECT_EQ(Get(L"tvnzkra.dll", host), 0u) << "no install folder value";
    EXPECT_EQ(Get(L"tvnzkra.dll"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "the program's folder has none";
    TempFolder empty;
    // The install folder is now known but empty, so the search has to go on to the loading
    // module's folder and not stop at the first miss.
    m_key.Set(L"szInstallDir64", empty.Path());
    EXPECT_EQ(Get(L"tvnzkra.dll", host), 0u) << "not in the install folder";
    EXPECT_TRUE(IsLoadedFrom(folder.File(L"tvnzkra.dll")));
    FreeLibrary(host);
}

TEST_F(ComponentLoader, FullPathIsCheckedWhereItPoints)
{
    TempFolder installed;
    ASSERT_TRUE(Copy(Fixture(L"zkr-trusted\\tvnzkra.dll"), installed.File(L"tvnzkra.dll")));
    m_key.Set(L"szInstallDir64", installed.Path());
    // A sound library of the same name waits in the install folder. If a full path fell back to
    // the search by name, the next request would return 0.
    TempFolder empty;
    EXPECT_EQ(Get(empty.File(L"tvnzkra.dll")), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Must come before the successful request below, which leaves the library loaded.
    EXPECT_FALSE(IsLoadedFrom(installed.File(L"tvnzkra.dll"))) << "never looked for elsewhere";
    EXPECT_EQ(Get(installed.File(L"tvnzkra.dll")), 0u);
    EXPECT_TRUE(IsLoadedFrom(installed.File(L"tvnzkra.dll")));
}

TEST_F(ComponentLoader, OnlySoundSignaturesOfTrustedSignersAreLoaded)
{
    struct Case {
        const wchar_t* folder;
        DWORD expected;
        const char* why;
    };
    // The refusals return the trust check's own code and not a common 5, so the caller can tell a
    // missing signature from a signer that is not trusted.
    const Case cases[] = {
        {L"zkr-unsigned", static_cast<DWORD>(TRUST_E_NOSIGNATURE), "no signature"},
        {L"zkr-other-root", static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED), "sound signature, foreign root"},
        {L"zkr-expired", static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED), "expired signer, no time stamp"},
        {L"zkr-expired-ts", 0, "expired signer, time stamp inside its validity"},
    };
    for (const auto& c : cases) {
        const std::wstring path = Fixture(c.folder) + L"\\tvnzkra.dll";
        EXPECT_EQ(Get(path), c.expected) << c.why;
        // A refused library must not even be mapped, since loading a DLL already runs its entry
        // point. The rows use full paths because the file name is the same in each folder.
        EXPECT_EQ(IsLoadedFrom(path), c.expected == 0) << c.why;
    }
    // The same refusal when the file is found by name: an unsigned library in the install folder
    // ends in its trust code, not in ERROR_FILE_NOT_FOUND.
    m_key.Set(L"szInstallDir64", Fixture(L"zkr-unsigned"));
    EXPECT_EQ(Get(L"tvnzkra.dll"), static_cast<DWORD>(TRUST_E_NOSIGNATURE));
}

TEST_F(ComponentLoader, FailedLoadIsReported)
{
    // Signed and sound, but a 32-bit image.
    NotComDllLoader loader(Fixture(L"zkr-x86\\tvnzkra.dll").c_str(), nullptr);
    // The signature passes, and then Windows cannot map a 32-bit image into a 64-bit process. The
    // system's load error is returned, and Module stays null.
    EXPECT_EQ(loader.Load(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(loader.Module(), nullptr);
    EXPECT_EQ(loader.VerifyTrust(), 0) << "the verdict is kept for the path";
}

}  // namespace
