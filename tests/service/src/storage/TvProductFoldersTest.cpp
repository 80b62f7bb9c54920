// The folders of the product's data tree: each missing one made without the access its parent
// would hand down, and an existing folder or file used only when it is plain, trusted and where
// its name says: a link Wine shows (a host symbolic link) refused by its attributes and final
// path, a foreign owner, a junction and a path leading elsewhere through the folder queries.
#include "storage/TvProductFolders.h"

#include "StorageTestSupport.h"
#include "support/PlantedFolderQueries.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace Torvan::TVQEL;
using qeltest::PlantedFolderQueries;
using storagetest::TempFolder;
namespace fs = std::filesystem;

namespace {

// Made by the build on the host: "linked" is a symbolic link to the folder "target", and
// "linked.txt" one to the file "target.txt".
fs::path HostLinks() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path().parent_path() / L"folder-fixtures";
}

bool GrantsEveryone(const fs::path& folder) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return true;
    bool everyone = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            IsWellKnownSid(reinterpret_cast<PSID>(&ace->SidStart), WinWorldSid))
            everyone = true;
    }
    LocalFree(descriptor);
    return everyone;
}

}  // namespace

TEST(ProductFolders, EachMissingFolderIsMadeWithoutWhatItsParentHandsDown) {
    TempFolder temp(L"folders");
    const fs::path root = temp.Path();
    ASSERT_TRUE(CTvProductFolders::Make(root.wstring(), L"Torvan\\QEL\\InstallLogs"));
    for (const fs::path& made : {root / L"Torvan", root / L"Torvan" / L"QEL", root / L"Torvan" / L"QEL" / L"InstallLogs"}) {
        SCOPED_TRACE(made.string());
        EXPECT_TRUE(fs::is_directory(made));
        // Wine keeps no descriptor, but the access it derives from ours gives Everyone nothing,
        // where a folder made plainly grants Everyone reading.
        EXPECT_FALSE(GrantsEveryone(made));
    }
    fs::create_directories(root / L"plain");
    EXPECT_TRUE(GrantsEveryone(root / L"plain")) << "the comparison shows something";
    EXPECT_TRUE(CTvProductFolders::Make(root.wstring() + L"\\", L"Torvan\\QEL")) << "existing folders of ours pass";
}

TEST(ProductFolders, AHostLinkIsRefusedAndNothingIsMadeBehindIt) {
    const fs::path links = HostLinks();
    ASSERT_TRUE(fs::is_directory(links / L"target"));
    EXPECT_FALSE(CTvProductFolders::Make(links.wstring(), L"linked\\QEL"));
    EXPECT_FALSE(fs::exists(links / L"target" / L"QEL"));
    EXPECT_FALSE(CTvProductFolders::IsFileInFolder(links.wstring(), L"linked.txt"));
    EXPECT_TRUE(CTvProductFolders::IsFileInFolder(links.wstring(), L"target.txt"));
}

TEST(ProductFolders, WhatWineCannotMakeIsRefusedThroughTheQueries) {
    const struct {
        const char* name;
        PlantedFolderQueries::Kind kind;
    } cases[] = {
        {"a junction", PlantedFolderQueries::Kind::Junction},
        {"a folder a user made", PlantedFolderQueries::Kind::ForeignOwner},
        {"a path that leads elsewhere", PlantedFolderQueries::Kind::LeadsElsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp(L"planted");
        const fs::path root = temp.Path();
        fs::create_directories(root / L"Torvan");
        PlantedFolderQueries queries((root / L"Torvan").wstring(), c.kind);
        EXPECT_FALSE(CTvProductFolders::Make(root.wstring(), L"Torvan\\QEL"));
        EXPECT_FALSE(fs::exists(root / L"Torvan" / L"QEL")) << "nothing is made inside";
        queries.planted.clear();
        EXPECT_TRUE(CTvProductFolders::Make(root.wstring(), L"Torvan\\QEL"));
    }
}

TEST(ProductFolders, AFileIsUsedOnlyAsTheFolderOwnOrdinaryFile) {
    TempFolder temp(L"files");
    const fs::path folder = temp.Path();
    EXPECT_TRUE(CTvProductFolders::IsFileInFolder(folder.wstring(), L"QELInstall.log"));
    EXPECT_TRUE(fs::is_regular_file(folder / L"QELInstall.log")) << "a missing file is created";
    std::ofstream(folder / L"other.txt") << "x";
    ASSERT_TRUE(CreateHardLinkW((folder / L"second.log").c_str(), (folder / L"other.txt").c_str(), nullptr));
    EXPECT_FALSE(CTvProductFolders::IsFileInFolder(folder.wstring(), L"second.log")) << "a file with two names";
    fs::create_directories(folder / L"sub.log");
    EXPECT_FALSE(CTvProductFolders::IsFileInFolder(folder.wstring(), L"sub.log")) << "a folder";
    for (const auto kind : {PlantedFolderQueries::Kind::LeadsElsewhere, PlantedFolderQueries::Kind::Junction}) {
        PlantedFolderQueries queries((folder / L"QELInstall.log").wstring(), kind);
        EXPECT_FALSE(CTvProductFolders::IsFileInFolder(folder.wstring(), L"QELInstall.log")) << static_cast<int>(kind);
    }
}
