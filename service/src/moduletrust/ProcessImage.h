// The trust verdict for a running process. The file now at the process's image path is judged
// only when it is the file the process runs (its headers equal those of the image in the
// process's memory), so a program renamed after it started, with a trusted file put at its old
// name, is not taken for that file.
#pragma once

#include <windows.h>

namespace ModuleTrust {

// 0 trusted; 5 when the process cannot be named or read, when its image is not the file at its
// path, or when that file is not trusted. The handle needs PROCESS_QUERY_LIMITED_INFORMATION and
// PROCESS_VM_READ (GetCurrentProcess() has them).
DWORD IsProcessImageTrusted(HANDLE process);

}  // namespace ModuleTrust
