// The known-folder query of the message-bus library behind a replaceable object.
#pragma once

#include <windows.h>
#include <shtypes.h>

namespace Kelto {

class ShlObjAPI {
public:
    virtual ~ShlObjAPI() = default;
    // The caller frees `path` with CoTaskMemFree.
    virtual HRESULT getKnownFolderPath(REFKNOWNFOLDERID folder, DWORD flags, HANDLE token, PWSTR* path);
};

}  // namespace Kelto
