// Machine facts as wide texts: computer name, shell special folders, the system locale name,
// the temporary-files folder and the Windows folder. Each answers an empty text when the
// system call fails.
#pragma once

// The names below are also the system's A/W macros (GetComputerName, GetTempPath, ...);
// windows.h comes first everywhere so that declaration, definition and callers agree.
#include <windows.h>

#include <string>

namespace sysutils {

// The NetBIOS name.
std::wstring GetComputerName();
// The folder of CSIDL `folderId`, created first when `create` is set.
std::wstring GetSpecialFolderPath(int folderId, bool create);
// The system default locale, such as "en-US".
std::wstring GetSystemLocaleName();
// Ends with a backslash.
std::wstring GetTempPath();
std::wstring GetWindowsDirectory();

}  // namespace sysutils
