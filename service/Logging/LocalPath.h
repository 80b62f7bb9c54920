// Paths that come from a place another account controls (a user's registry hive or folders, a
// client's request, the image a client runs) are opened by this process only when they name a
// file on a local fixed drive: a share, a device, a mapped network drive or a name that depends on
// this process's current directory would make this process, not the user, open it, and an open
// of a share authenticates to a host of the user's choosing with the machine's own account.
#pragma once

#include <windows.h>

#include <string>

namespace Ostrel {

// Resolves `path` the way the system does before an open ("." and ".." taken out, "/" made "\",
// trailing dots and blanks dropped) into `resolved`, and returns 0 when the result is a full path
// on a local fixed drive that no symbolic link on the way leads elsewhere from. Refused, with
// `resolved` untouched: an empty path 87; a path that begins with two separators (a share
// "\\server\share", "\\?\", "\\?\UNC\", "\\.\") 50; any other path that is not a full drive path
// ("name", "C:name", "\name", "\??\..."), holds a character no file name has, or resolves to a
// device (such as "C:\folder\CON") 161; a drive that is not a local fixed drive: a network drive
// 50, any other 15; a symbolic link as the file or one of its folders 1921 (a junction may only
// lead to a local volume, and passes).
DWORD ResolveLocalDrivePath(const std::wstring& path, std::wstring& resolved);

// How the check learns a drive's type (GetDriveTypeW unless a test put its own in, since Wine
// shows no mapped network drive); returns the query in use before. Null puts the system's back.
using DriveTypeQuery = UINT (*)(const wchar_t* root);
DriveTypeQuery ReplaceDriveTypeQuery(DriveTypeQuery query);

// How the check learns what one existing name is, the name itself and not what a link at it leads
// to: false when nothing has that name; else its attributes and, for a reparse point, its tag.
// The system's answer (FindFirstFileW) unless a test put its own in, since Wine makes no
// symbolic link that Windows would see as one. Null puts the system's back.
using NameQuery = bool (*)(const wchar_t* path, DWORD& attributes, DWORD& reparseTag);
NameQuery ReplaceNameQuery(NameQuery query);

}  // namespace Ostrel
