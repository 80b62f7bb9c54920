// The folders of the product's data tree (under the common application-data and common program
// files folders) and the files the installation writes into them. A missing folder is made with
// the Administrators as owner and a protected DACL; an existing one is used only when it is a
// plain folder, no reparse point, owned by SYSTEM, the Administrators or the account this process
// runs as, so that a user who is not an administrator can neither plant a folder nor redirect one.
#pragma once

#include <windows.h>

#include <string>

namespace Torvan::TVQEL {

// What the checks read of the file system: the real queries unless a test put its own in (Wine
// keeps no owner and makes no junction, so tests show those through this seam).
class ITvFolderQueries {
public:
    virtual ~ITvFolderQueries() = default;
    // The attributes of the path itself, a link not followed; INVALID_FILE_ATTRIBUTES when none.
    virtual DWORD Attributes(const std::wstring& path) = 0;
    // Whether the owner of the open object is SYSTEM, the Administrators or this process's account.
    virtual bool HasTrustedOwner(HANDLE object) = 0;
    // The normalised final path of the open object ("\\?\C:\..."), empty when it cannot be had.
    virtual std::wstring FinalPath(HANDLE object) = 0;
};

// The queries the checks use from now on (null: the real ones); returns the ones in use before.
ITvFolderQueries* ReplaceFolderQueries(ITvFolderQueries* queries);

class CTvProductFolders {
public:
    // Makes `root` + "\" + `relative` folder by folder below the existing `root`, each missing
    // folder protected, each existing one checked as above. False, with the refusal logged, as
    // soon as one folder is refused or cannot be made.
    static bool Make(const std::wstring& root, const std::wstring& relative);
    // Gives an existing folder of the tree the protected DACL again (one made by an earlier
    // version inherited its parent's). False when the folder fails the checks or keeps its DACL.
    static bool Protect(const std::wstring& folder);
    // Opens `folder` + "\" + `name`, creating the file when missing, without following a reparse
    // point, and checks that the handle is an ordinary file with one name whose final path is
    // that name in the folder's final path.
    static bool IsFileInFolder(const std::wstring& folder, const std::wstring& name);
};

}  // namespace Torvan::TVQEL
