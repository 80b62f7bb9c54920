// The folders of the product's data tree: each missing one made without the access its parent
// would hand down, each existing one given the protected access again whenever it is used, and an
// existing folder or file used only when it is plain, trusted and where its name says: a link Wine
// shows (a host symbolic link) refused by its attributes and final path, a foreign owner, a
// junction, a path leading elsewhere and a folder whose access cannot be set through the folder
// queries.
#include "storage/TvProductFolders.h"

#include "StorageTestSupport.h"
#include "support/FolderAccess.h"
#include "support/PlantedFolderQueries.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace Torvan::TVQEL;
using qeltest::GrantsEveryone;
using qeltest::OpenToEveryone;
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

// An earlier version, the installer or another process made the tree with the access ProgramData
// hands down (users may create files in it): every folder of it is closed when the tree is used,
// and again on the next use after someone opened it.
TEST(ProductFolders, EveryExistingFolderIsProtectedEachTimeTheTreeIsUsed) {
    TempFolder temp(L"upgrade");
    const fs::path root = temp.Path();
    fs::create_directories(root / L"Torvan" / L"QEL");
    const fs::path tree[] = {root / L"Torvan", root / L"Torvan" / L"QEL", root / L"Torvan" / L"QEL" / L"InstallLogs"};
    ASSERT_TRUE(GrantsEveryone(tree[0]) && GrantsEveryone(tree[1])) << "made plainly";
    ASSERT_TRUE(CTvProductFolders::Make(root.wstring(), L"Torvan\\QEL\\InstallLogs"));
    for (const fs::path& folder : tree) EXPECT_FALSE(GrantsEveryone(folder)) << folder.string();

    ASSERT_TRUE(OpenToEveryone(tree[1]));
    ASSERT_TRUE(GrantsEveryone(tree[1]));
    ASSERT_TRUE(CTvProductFolders::Make(root.wstring(), L"Torvan\\QEL"));
    EXPECT_FALSE(GrantsEveryone(tree[1])) << "protected again on the next use";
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
        {"a folder whose access cannot be set", PlantedFolderQueries::Kind::Unprotectable},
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
