// The check every path from another account's place passes before this process opens it: only a
// full path on a local fixed drive comes through, resolved; shares, devices, network drives,
// symbolic links and names that depend on the current directory are refused with their codes.
#include "Logging/LocalPath.h"

#include "TestSupport.h"
#include "support/ForeignPaths.h"

#include <gtest/gtest.h>

namespace {

using ostrel_test::TempFolder;

// The tests pass paths in many spellings to Ostrel::ResolveLocalDrivePath and check the returned
// code: zero with the resolved path, or an error code for a refusal. The spellings and the setup
// they need come from qeltest::ForeignPathsTo and ForeignPathScope, with one scope alive around
// each check. The drive-type cases swap a process-wide query for a fake one and must put the old
// one back before the test ends.
std::wstring MakeFile(const TempFolder& folder, const wchar_t* name) {
    const std::wstring file = folder / name;
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    // The file was opened without sharing, so keeping the handle would block other opens of it.
    CloseHandle(handle);
    return file;
}

TEST(LocalDrivePath, OnlyAFullPathOnALocalFixedDriveComesThrough) {
    TempFolder folder;
    const std::wstring file = MakeFile(folder, L"browser.exe");
    ASSERT_EQ(GetFileAttributesW((folder / L"sub").c_str()), INVALID_FILE_ATTRIBUTES) << "the .. case needs no folder";
    for (const auto& c : qeltest::ForeignPathsTo(file)) {
        qeltest::ForeignPathScope scope(file, c);
        // Set anew for each case, so that a refused path can be seen to leave the output alone.
        std::wstring resolved = L"untouched";
        const DWORD result = Ostrel::ResolveLocalDrivePath(c.path, resolved);
        if (c.local) {
            EXPECT_EQ(result, 0u) << c.label;
            // Whatever the accepted spelling was, the result is the plain full path of the file.
            EXPECT_EQ(resolved, file) << c.label;
        } else {
            EXPECT_NE(result, 0u) << c.label;
            EXPECT_EQ(resolved, L"untouched") << c.label;
        }
    }
}

TEST(LocalDrivePath, EachRefusalHasItsCode) {
    TempFolder folder;
    const std::wstring file = MakeFile(folder, L"browser.exe");
    std::wstring resolved;
    EXPECT_EQ(Ostrel::ResolveLocalDrivePath(L"", resolved), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Ostrel::ResolveLocalDrivePath(L"\\\\127.0.0.1\\share\\a.exe", resolved),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The prefix alone is enough for a refusal, although the rest names an existing local file.
    EXPECT_EQ(Ostrel::ResolveLocalDrivePath(L"\\\\?\\" + file, resolved), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(Ostrel::ResolveLocalDrivePath(L"a.exe", resolved), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    // Windows takes "nul" as a device even with an extension and a folder in front.
    EXPECT_EQ(Ostrel::ResolveLocalDrivePath(folder / L"nul.txt", resolved), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    for (const wchar_t* name : {L"a*.exe", L"a?.exe", L"a<.exe", L"a>.exe", L"a|.exe", L"a\".exe"})
        EXPECT_EQ(Ostrel::ResolveLocalDrivePath(folder / name, resolved), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    for (const auto& c : qeltest::ForeignPathsTo(file)) {
        // Only the symbolic link cases are of interest here; the first test covers the rest.
        if (c.folderTag != IO_REPARSE_TAG_SYMLINK) continue;
        qeltest::ForeignPathScope scope(file, c);
        EXPECT_EQ(Ostrel::ResolveLocalDrivePath(file, resolved), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
        EXPECT_EQ(Ostrel::ResolveLocalDrivePath(folder / L"missing\\a.exe", resolved),
                  static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME))
            << "a link before a missing name is a link all the same";
    }
    std::wstring withNul = file;
    // Index 3 is right after "C:\", so code that reads up to the first NUL would see only the
    // drive's root, a different path from the one passed in.
    withNul.insert(3, 1, L'\0');
    EXPECT_EQ(Ostrel::ResolveLocalDrivePath(withNul, resolved), static_cast<DWORD>(ERROR_BAD_PATHNAME));

    // A drive letter nothing is mounted at.
    for (wchar_t letter = L'Y'; letter > L'C'; --letter) {
        const wchar_t root[] = {letter, L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR) continue;
        EXPECT_EQ(Ostrel::ResolveLocalDrivePath(std::wstring(root) + L"a.exe", resolved),
                  static_cast<DWORD>(ERROR_INVALID_DRIVE));
        break;
    }
    struct Kind {
        UINT type;
        DWORD expected;
    };
    // Static because the lambda below captures nothing and still has to see the type change for
    // each case.
    static UINT reported = DRIVE_FIXED;
    const Kind kinds[] = {{DRIVE_REMOTE, ERROR_NOT_SUPPORTED},
                          {DRIVE_REMOVABLE, ERROR_INVALID_DRIVE},
                          {DRIVE_CDROM, ERROR_INVALID_DRIVE},
                          {DRIVE_UNKNOWN, ERROR_INVALID_DRIVE},
                          {DRIVE_FIXED, ERROR_SUCCESS}};
    // The previous query is kept, since the replacement would otherwise stay in force for later
    // tests.
    const Ostrel::DriveTypeQuery previous = Ostrel::ReplaceDriveTypeQuery([](const wchar_t*) { return reported; });
    for (const auto& kind : kinds) {
        reported = kind.type;
        // An EXPECT lets the loop go on after a mismatch, so the query is put back below in any
        // case.
        EXPECT_EQ(Ostrel::ResolveLocalDrivePath(file, resolved), kind.expected) << kind.type;
    }
    Ostrel::ReplaceDriveTypeQuery(previous);
}

}  // namespace
