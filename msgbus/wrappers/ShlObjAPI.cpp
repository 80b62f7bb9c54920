/*
 * Hands known-folder queries to the shell and returns its result code unchanged.
 */
#include "msgbus/wrappers/ShlObjAPI.h"

#include <shlobj.h>

namespace Kelto {

HRESULT ShlObjAPI::getKnownFolderPath(REFKNOWNFOLDERID folder, DWORD flags, HANDLE token, PWSTR* path) {
    return ::SHGetKnownFolderPath(folder, flags, token, path);
}

}  // namespace Kelto
