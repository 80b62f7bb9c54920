/*
 * Hands folder creation and file checks to the Ostrel library and turns each refusal into an error
 * log line and a false result; a success logs nothing here.
 */
#include "storage/TvProductFolders.h"

#include "Logging/ProtectedFolders.h"
#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kMake = L"Torvan::TVQEL::CTvProductFolders::Make";
constexpr const wchar_t* kFileInFolder = L"Torvan::TVQEL::CTvProductFolders::IsFileInFolder";

}  // namespace

bool CTvProductFolders::Make(const std::wstring& root, const std::wstring& relative) {
    Ostrel::FolderRefusal refusal;
    if (Ostrel::MakeProtectedFolders(root, relative, &refusal)) return true;
    // The description goes in as an argument, since a percent sign in it would be read as a
    // directive if it were the format.
    QELLOG_ERROR(kMake, L"%s", refusal.Describe().c_str());
    return false;
}

bool CTvProductFolders::IsFileInFolder(const std::wstring& folder, const std::wstring& name) {
    Ostrel::FolderRefusal refusal;
    if (Ostrel::IsOwnFileInFolder(folder, name, &refusal)) return true;
    QELLOG_ERROR(kFileInFolder, L"%s", refusal.Describe().c_str());
    return false;
}

}  // namespace Torvan::TVQEL
