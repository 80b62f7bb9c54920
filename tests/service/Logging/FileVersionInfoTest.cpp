// Reading version resources by full path and from the system folder, against fixture DLLs built
// with windres and the system's own kernel32.dll.
#include "Logging/FileVersionInfo.h"

#include "TestSupport.h"

#include <knownfolders.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cwctype>

using Ostrel::FileVersionInfo;
using Ostrel::SystemFileVersionInfo;
using ostrel_test::FixturePath;
using ostrel_test::TempFolder;

namespace {

// Answers a folder of the test's choice, or a failure, and remembers how it was asked.
class FakeShell : public Ostrel::ShlObjAPI {
public:
    explicit FakeShell(std::wstring folder, HRESULT result = S_OK) : folder(std::move(folder)), result(result) {}

    HRESULT GetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) override {
        ++calls;
        askedForSystem = IsEqualGUID(id, FOLDERID_System) && flags == 0 && token == nullptr;
        *path = nullptr;
        if (FAILED(result)) return result;
        const std::size_t bytes = (folder.size() + 1) * sizeof(wchar_t);
        *path = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
        memcpy(*path, folder.c_str(), bytes);
        return result;
    }

    std::wstring folder;
    HRESULT result;
    std::atomic<int> calls{0};
    bool askedForSystem = false;
};

}  // namespace

TEST(FileVersionInfo, ReadsTheStringValuesOfAFile) {
    FileVersionInfo info;
    EXPECT_EQ(info.QueryString(L"ProductVersion"), L"");  // nothing loaded yet
    ASSERT_TRUE(info.Load(FixturePath(L"ver_win10")));
    EXPECT_EQ(info.QueryString(L"ProductVersion"), L"10.0.19041.1");
    EXPECT_EQ(info.QueryString(L"CompanyName"), L"Torvan Test Fixtures");
    EXPECT_EQ(info.QueryString(L"FileDescription"), L"Version fixture ver_win10");
    EXPECT_EQ(info.QueryString(L"NoSuchValue"), L"");
}

TEST(FileVersionInfo, OneObjectReadsOneFile) {
    FileVersionInfo info;
    ASSERT_TRUE(info.Load(FixturePath(L"ver_win10")));
    EXPECT_FALSE(info.Load(FixturePath(L"ver_win7")));
    EXPECT_EQ(info.QueryString(L"ProductVersion"), L"10.0.19041.1");
}

TEST(FileVersionInfo, FilesWithoutAResourceLoadNothing) {
    TempFolder temp;
    const std::wstring text = temp / L"plain.txt";
    HANDLE file = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "not a program", 13, &written, nullptr);
    CloseHandle(file);

    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);  // the test program has no version resource
    for (const std::wstring& path : {text, std::wstring(program), temp / L"missing.dll", std::wstring()}) {
        FileVersionInfo info;
        EXPECT_FALSE(info.Load(path)) << path;
        EXPECT_EQ(info.QueryString(L"ProductVersion"), L"") << path;
        // A failed load does not use the object up.
        EXPECT_TRUE(info.Load(FixturePath(L"ver_win7"))) << path;
        EXPECT_EQ(info.QueryString(L"ProductVersion"), L"6.1.7601.17514") << path;
    }
}

TEST(FileVersionInfo, LanguagesWithoutAStringTableAreSkipped) {
    FileVersionInfo info;
    ASSERT_TRUE(info.Load(FixturePath(L"ver_fallback")));
    EXPECT_EQ(info.QueryString(L"ProductVersion"), L"2.5.0.7");
}

TEST(SystemFileVersionInfo, ReadsTheSystemsKernel32) {
    SystemFileVersionInfo info;
    ASSERT_TRUE(info.Load(L"kernel32.dll"));
    const std::wstring version = info.QueryString(L"ProductVersion");
    ASSERT_FALSE(version.empty());
    EXPECT_TRUE(iswdigit(version[0])) << version;
    EXPECT_NE(version.find(L'.'), std::wstring::npos) << version;
}

TEST(SystemFileVersionInfo, AsksForTheSystemFolderOnceAndKeepsIt) {
    // (Not named kernel32.dll: Wine answers for any file of that name with its own.)
    TempFolder system;
    ASSERT_TRUE(CopyFileW(FixturePath(L"ver_win7").c_str(), (system / L"fixture.dll").c_str(), FALSE));
    auto shell = std::make_shared<FakeShell>(system.Path());
    SystemFileVersionInfo info(shell);
    ASSERT_TRUE(info.Load(L"fixture.dll"));
    EXPECT_EQ(info.QueryString(L"ProductVersion"), L"6.1.7601.17514");
    EXPECT_TRUE(shell->askedForSystem);
    EXPECT_FALSE(info.Load(L"fixture.dll"));
    EXPECT_EQ(shell->calls.load(), 1);
}

TEST(SystemFileVersionInfo, AnUnknownSystemFolderMeansTheDriveRoot) {
    // The name is looked for as "\<name>", in the root of the current drive.
    const std::wstring name = L"qel-ostrel-version-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    const std::wstring rootCopy = L"\\" + name;
    ASSERT_TRUE(CopyFileW(FixturePath(L"ver_win10").c_str(), rootCopy.c_str(), FALSE));
    auto failing = std::make_shared<FakeShell>(L"", E_FAIL);
    SystemFileVersionInfo info(failing);
    const bool loaded = info.Load(name);
    const std::wstring version = info.QueryString(L"ProductVersion");
    // Nothing was cached: the next lookup asks again.
    SystemFileVersionInfo other(failing);
    other.Load(L"no-such-file.dll");
    other.Load(L"no-such-file.dll");
    DeleteFileW(rootCopy.c_str());
    EXPECT_TRUE(loaded);
    EXPECT_EQ(version, L"10.0.19041.1");
    EXPECT_EQ(failing->calls.load(), 3);
}
