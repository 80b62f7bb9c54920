// Library loading without the search path, module path splitting, the directory test and the
// directory-tree creator, against real files and folders in temporary directories.
#include "Logging/PathUtils.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using ostrel_test::FixturePath;
using ostrel_test::RemoveTree;
using ostrel_test::TempFolder;

namespace {

// The buffer starts zeroed, so the result is an empty string if the call writes nothing.
std::wstring CurrentDirectory() {
    wchar_t buffer[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, buffer);
    return buffer;
}

// Makes `folder` the current directory while it lives.
class CurrentDirectoryScope {
public:
    // The initializer reads the old directory before the body changes it; the other way round the
    // destructor would restore the wrong folder.
    explicit CurrentDirectoryScope(const std::wstring& folder) : m_previous(CurrentDirectory()) {
        SetCurrentDirectoryW(folder.c_str());
    }
    ~CurrentDirectoryScope() { SetCurrentDirectoryW(m_previous.c_str()); }

private:
    std::wstring m_previous;
};

// A missing path and a directory both give false, so true means that a plain file is there.
bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates an empty file, or empties an existing one; no text is written. A failed assertion leaves
// only this helper, and the calling test goes on.
void WriteFileText(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
}

}  // namespace

TEST(PathUtils, FullPathRules) {
    struct Case {
        const wchar_t* path;
        bool accepted;
    };
    // An accepted path starts at a drive with a separator or at a share, and ends in a name with
    // text on both sides of its dot. "C:advapi32.dll" and "\Windows\..." fail because Windows
    // completes them from the current directory or drive. "C:\dir\.dll" and "C:\dir\x." fail on
    // the name, and the "\\?\" and "\\.\" forms are refused even with a good name.
    for (const Case& c : {Case{L"advapi32.dll", false}, Case{L"C:advapi32.dll", false},
                          Case{L"\\Windows\\System32\\advapi32.dll", false}, Case{L"C:\\Windows\\System32", false},
                          Case{L"C:\\dir\\..", false}, Case{L"C:\\dir\\.dll", false}, Case{L"C:\\dir\\x.", false},
                          Case{L"C:\\Windows\\System32\\advapi32.dll", true}, Case{L"c:/dir/x.dll", true},
                          Case{L"\\\\server\\share\\x.dll", true}, Case{L"\\\\?\\C:\\dir\\x.dll", false},
                          Case{L"\\\\.\\C:\\x.dll", false}, Case{L"", false}}) {
        EXPECT_EQ(Ostrel::IsFullLibraryPath(c.path), c.accepted) << c.path;
    }
    EXPECT_EQ(Ostrel::IsFullLibraryPath(nullptr), false);
}

TEST(PathUtils, RefusedLibraryPathsSayWhy) {
    // The length is 3 + (260 - 7) + 6 = 262, just over MAX_PATH. The path is otherwise well
    // formed, so only its length can cause the refusal.
    const std::wstring overLong = L"C:\\" + std::wstring(MAX_PATH - 7, L'a') + L"\\x.dll";
    ASSERT_GE(overLong.size(), static_cast<std::size_t>(MAX_PATH));
    struct Case {
        const wchar_t* path;
        DWORD error;
    };
    // The error tells the reasons apart: no path, a path that is not full, a device prefix, or too
    // many characters. The last row points into overLong, which therefore has to outlive the
    // table.
    const Case cases[] = {
        {nullptr, ERROR_INVALID_PARAMETER},
        {L"version.dll", ERROR_BAD_PATHNAME},
        {L"..\\version.dll", ERROR_BAD_PATHNAME},
        {L"\\Windows\\System32\\version.dll", ERROR_BAD_PATHNAME},
        {L"C:\\Windows\\System32", ERROR_BAD_PATHNAME},
        {L"\\\\?\\UNC\\server\\share\\x.dll", ERROR_NOT_SUPPORTED},
        {overLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        // Clears the code left by the previous round, so that the value read below comes from this
        // call.
        SetLastError(0);
        EXPECT_EQ(Ostrel::LoadLibraryFullPath(c.path), nullptr) << (c.path ? c.path : L"(null)");
        EXPECT_EQ(GetLastError(), c.error) << (c.path ? c.path : L"(null)");
    }
}

TEST(PathUtils, LoadsOnlyBySystemFolderOrFullPath) {
    // The full-path loader refuses the same bare name that the system loader finds in the next
    // step.
    EXPECT_EQ(Ostrel::LoadLibraryFullPath(L"version.dll"), nullptr);
    HMODULE sys = Ostrel::LoadSystemLibrary(L"version.dll");
    ASSERT_NE(sys, nullptr);
    wchar_t path[MAX_PATH] = {};
    // The loader reports where the system library came from, and that full path is then used for
    // the second load.
    ASSERT_GT(GetModuleFileNameW(sys, path, MAX_PATH), 0u);
    HMODULE full = Ostrel::LoadLibraryFullPath(path);
    // Loading a file that is already mapped returns the same handle and raises its reference
    // count, which is why two FreeLibrary calls follow.
    EXPECT_EQ(full, sys);
    FreeLibrary(full);
    FreeLibrary(sys);
    EXPECT_EQ(Ostrel::LoadSystemLibrary(nullptr), nullptr);
    EXPECT_EQ(Ostrel::LoadSystemLibrary(L"no-such-library.dll"), nullptr);

    // A library of ours, loaded as a resource only.
    HMODULE fixture = Ostrel::LoadLibraryFullPath(FixturePath(L"ver_win10").c_str(), LOAD_LIBRARY_AS_DATAFILE);
    // LOAD_LIBRARY_AS_DATAFILE maps the file without running its entry point or resolving its
    // imports, so this checks that the optional flags reach the loader.
    EXPECT_NE(fixture, nullptr);
    if (fixture) FreeLibrary(fixture);
}

TEST(PathUtils, SplitModulePathWithAndWithoutTheSeparator) {
    TempFolder temp;
    const std::wstring library = temp / L"b.dll";
    // The copy gives the module a known folder and name, so both halves of the split can be
    // compared exactly.
    ASSERT_TRUE(CopyFileW(FixturePath(L"ver_win10").c_str(), library.c_str(), FALSE));
    HMODULE module = Ostrel::LoadLibraryFullPath(library.c_str());
    ASSERT_NE(module, nullptr);

    std::wstring folder, name;
    // With the flag set, both parts carry the separator: "C:\t\b.dll" gives the folder "C:\t\" and
    // the name "\b.dll". Without it neither does, and the name argument can be left out.
    ASSERT_TRUE(Ostrel::SplitModulePath(module, folder, true, name));
    EXPECT_EQ(folder, temp.Path() + L"\\");
    EXPECT_EQ(name, L"\\b.dll");
    ASSERT_TRUE(Ostrel::SplitModulePath(module, folder, false, name));
    EXPECT_EQ(folder, temp.Path());
    EXPECT_EQ(name, L"b.dll");
    ASSERT_TRUE(Ostrel::SplitModulePath(module, folder, false));
    EXPECT_EQ(folder, temp.Path());
    // Windows does not delete the file of a loaded library, so the module has to go before temp
    // removes its folder.
    FreeLibrary(module);

    // Without a module: the process's executable.
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    ASSERT_TRUE(Ostrel::SplitModulePath(folder, true, name));
    // Both parts hold the separator here, so one is dropped before joining them back into the full
    // path.
    EXPECT_EQ(folder + name.substr(1), program);
    ASSERT_TRUE(Ostrel::SplitModulePath(folder, false));
    EXPECT_EQ(folder, ostrel_test::ProgramFolder());
}

TEST(PathUtils, IsDirectoryOnlyForExistingDirectories) {
    TempFolder temp;
    WriteFileText(temp / L"file.txt");
    EXPECT_TRUE(Ostrel::IsDirectory(temp.Path().c_str()));
    // A trailing backslash does not change the answer.
    EXPECT_TRUE(Ostrel::IsDirectory((temp.Path() + L"\\").c_str()));
    // The file exists, so this shows that existence alone is not enough.
    EXPECT_FALSE(Ostrel::IsDirectory((temp / L"file.txt").c_str()));
    EXPECT_FALSE(Ostrel::IsDirectory((temp / L"missing").c_str()));
    EXPECT_FALSE(Ostrel::IsDirectory(L""));
    EXPECT_FALSE(Ostrel::IsDirectory(nullptr));
}

TEST(PathUtils, CreateDirectoryTreeMakesTheMissingParents) {
    TempFolder temp;
    // Only the first level exists, so the call has to find where the tree stops and then make y
    // before z.
    ASSERT_TRUE(CreateDirectoryW((temp / L"x").c_str(), nullptr));
    const std::wstring deepest = temp / L"x\\y\\z";
    // The odd start value shows that the error is also written on success, as 0.
    DWORD error = 12345;
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(deepest.c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Ostrel::IsDirectory((temp / L"x\\y").c_str()));
    EXPECT_TRUE(Ostrel::IsDirectory(deepest.c_str()));
    // Called again, the tree is there already.
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(deepest.c_str(), &error));
    // 183 is ERROR_ALREADY_EXISTS. The call still returns true, so callers can tell an existing
    // tree from a new one only by this code.
    EXPECT_EQ(error, 183u);
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(deepest.c_str(), nullptr));
    // A trailing backslash names the same folder.
    EXPECT_TRUE(Ostrel::CreateDirectoryTree((temp / L"t\\u\\").c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Ostrel::IsDirectory((temp / L"t\\u").c_str()));
}

// Each pass of the loop adds 19 characters until the path has at least 300, while every added
// folder name stays short. Only the total length is out of the ordinary.
TEST(PathUtils, CreateDirectoryTreeWithTheLongPathPrefix) {
    TempFolder temp;
    // Deeper than MAX_PATH: only the "\\?\" form reaches it.
    std::wstring deep = L"\\\\?\\" + temp.Path();
    while (deep.size() < MAX_PATH + 40) deep += L"\\segment-0123456789";
    DWORD error = 12345;
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(deep.c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Ostrel::IsDirectory(deep.c_str()));
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(deep.c_str(), &error));
    EXPECT_EQ(error, 183u);
    // Clean-up needs the prefix too.
    for (std::wstring path = deep; path.size() > 4 + temp.Path().size(); path.resize(path.rfind(L'\\')))
        RemoveDirectoryW(path.c_str());
}

TEST(PathUtils, CreateDirectoryTreeRefusals) {
    TempFolder temp;
    WriteFileText(temp / L"file");
    struct Case {
        const wchar_t* path;
        DWORD error;
    };
    // The table keeps raw pointers into these two strings, so they are named variables and not
    // temporaries.
    const std::wstring fileItself = temp / L"file";
    const std::wstring belowFile = temp / L"file\\sub";
    const Case cases[] = {
        {nullptr, ERROR_INVALID_PARAMETER},
        {L"", ERROR_INVALID_PARAMETER},
        {fileItself.c_str(), ERROR_DIRECTORY},
        {belowFile.c_str(), ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        DWORD error = 12345;
        EXPECT_FALSE(Ostrel::CreateDirectoryTree(c.path, &error)) << (c.path ? c.path : L"(null)");
        EXPECT_EQ(error, c.error) << (c.path ? c.path : L"(null)");
    }
    // The refusals must leave the existing file as it was, neither removed nor replaced by a
    // folder.
    EXPECT_TRUE(IsFile(fileItself));
    // A folder name longer than the file system allows.
    DWORD error = 0;
    EXPECT_FALSE(Ostrel::CreateDirectoryTree((temp / std::wstring(300, L'n')).c_str(), &error));
    EXPECT_NE(error, 0u);
    // 183 accompanies a successful call on an existing tree, so a failure must not report it.
    EXPECT_NE(error, 183u);
}

TEST(PathUtils, CreateDirectoryTreeOfRelativePaths) {
    TempFolder temp;
    // Declared after temp and so destroyed before it: a folder that is still the current directory
    // of a process cannot be removed.
    CurrentDirectoryScope inTemp(temp.Path());
    DWORD error = 12345;
    // A bare name: in the current directory.
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(L"plain", &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Ostrel::IsDirectory((temp / L"plain").c_str()));
    // A rooted path without drive: on the current directory's drive.
    const std::wstring rooted = temp.Path().substr(2) + L"\\rooted\\inner";
    // Cutting two characters turns "C:\t" into "\t". The check stops the test if the temporary
    // folder does not start with a drive letter.
    ASSERT_EQ(rooted[0], L'\\');
    EXPECT_TRUE(Ostrel::CreateDirectoryTree(rooted.c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Ostrel::IsDirectory((temp / L"rooted\\inner").c_str()));
    // Folders without a root: under the root of the current drive.
    const std::wstring top = L"qel-ostrel-tree-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring driveRoot = temp.Path().substr(0, 2) + L"\\";
    // Removes leftovers of an earlier process with the same id, which would turn the expected
    // error 0 into 183.
    RemoveTree(driveRoot + top);
    // Unlike the bare name above, a relative path of several folders does not go below the current
    // directory: "top\a\b" becomes "C:\top\a\b".
    EXPECT_TRUE(Ostrel::CreateDirectoryTree((top + L"\\a\\b").c_str(), &error));
    EXPECT_EQ(error, 0u);
    // The result is kept so that the folders in the drive root are removed before it is checked.
    const bool underRoot = Ostrel::IsDirectory((driveRoot + top + L"\\a\\b").c_str());
    RemoveTree(driveRoot + top);
    EXPECT_TRUE(underRoot);
}

TEST(PathUtils, CreateDirectoryTreeKeepsNetworkPathsOnTheNetwork) {
    // A share path is never turned into a folder of the local drive.
    const std::wstring server = L"qel-no-such-server-" + std::to_wstring(GetCurrentProcessId());
    DWORD error = 0;
    EXPECT_FALSE(Ostrel::CreateDirectoryTree((L"\\\\" + server + L"\\share\\folder").c_str(), &error));
    EXPECT_NE(error, 0u);
    EXPECT_NE(error, 183u);
    // This is where the folder would land if the two leading backslashes were read as one:
    // "\\server\share" would become "C:\server\share".
    const std::wstring localTwin = CurrentDirectory().substr(0, 2) + L"\\" + server;
    const bool madeLocally = GetFileAttributesW(localTwin.c_str()) != INVALID_FILE_ATTRIBUTES;
    RemoveTree(localTwin);
    EXPECT_FALSE(madeLocally);
}
