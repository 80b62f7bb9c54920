// Folders of the machine-wide data trees (the product's data, the file logger's logs) and the
// files in them. Each folder below an existing root is used only as a plain folder, no reparse
// point, owned by SYSTEM, the Administrators or the account this process runs as, at the place
// its parent's final path says; and each time it is used it is given the protected access again
// (owner the Administrators; SYSTEM and the Administrators full, users read; nothing inherited),
// so that a folder made by an earlier version, the installer or any other process with the access
// it inherited from ProgramData (under which users may create files) is closed like a new one.
// A folder is refused as soon as one of these fails.
#pragma once

#include <windows.h>

#include <string>

namespace Ostrel {

// What the checks read of the file system and the one change they make: the real calls unless a
// test put its own in (Wine keeps no owner and makes no junction, so tests show those through
// this seam).
class IFolderQueries {
public:
    virtual ~IFolderQueries() = default;
    // The attributes of the path itself, a link not followed; INVALID_FILE_ATTRIBUTES when none.
    virtual DWORD Attributes(const std::wstring& path) = 0;
    // Whether the owner of the open object is SYSTEM, the Administrators or this process's account.
    virtual bool HasTrustedOwner(HANDLE object) = 0;
    // The normalised final path of the open object ("\\?\C:\..."), empty when it cannot be had.
    virtual std::wstring FinalPath(HANDLE object) = 0;
    // Gives the open folder `descriptor`'s owner and protected DACL; 0 or the system's error.
    virtual DWORD Protect(HANDLE folder, PSECURITY_DESCRIPTOR descriptor) = 0;
};

// The queries the checks use from now on (null: the real ones); returns the ones in use before.
IFolderQueries* ReplaceFolderQueries(IFolderQueries* queries);

// Why a folder or file was refused, for the caller's log.
struct FolderRefusal {
    enum class Reason {
        None,
        RootUnusable,    // the existing root cannot be opened
        NoDescriptor,    // the protected descriptor cannot be built
        CannotMake,      // a missing folder cannot be created
        NotPlainFolder,  // a reparse point, a file, or nothing
        CannotOpen,
        ForeignOwner,
        LeadsElsewhere,  // its final path is not the one its name gives
        NotProtected,    // the protected access cannot be applied
        NotOrdinaryFile,
    };
    Reason reason = Reason::None;
    std::wstring path;
    std::wstring finalPath;  // LeadsElsewhere: where it leads
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    DWORD error = ERROR_SUCCESS;

    // One line for a log: the path and what was wrong with it.
    std::wstring Describe() const;
};

// Makes `root` + "\" + `relative` folder by folder below the existing `root` (a trailing
// backslash of `root` and empty parts of `relative` are ignored), checking and protecting each
// folder as above, missing or not. False, with `refusal` (may be null) filled, as soon as one
// folder is refused; nothing is made inside a refused folder.
bool MakeProtectedFolders(const std::wstring& root, const std::wstring& relative, FolderRefusal* refusal);

// Opens `folder` + "\" + `name`, creating the file when missing, without following a reparse
// point, and checks that the handle is an ordinary file with one name whose final path is that
// name in the folder's final path: the file a caller then opens by its name is the folder's own.
bool IsOwnFileInFolder(const std::wstring& folder, const std::wstring& name, FolderRefusal* refusal);

}  // namespace Ostrel
