// The outside bus library as a loaded module: found through the search folders of its
// location, refused when its version is on the module-core block list, loaded through the
// trusted load, and with its four exports imported. Unloaded when the object goes.
#pragma once

#include "msgbus/message/ModuleStatus.h"
#include "msgbus/wrappers/DllLoader.h"
#include "msgbus/wrappers/PathHelpers.h"
#include "msgbus/wrappers/PathSearch.h"

#include "Logging/FileVersionInfo.h"
#include "Logging/RegKey.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace Kelto {

struct LibraryLocation {
    std::wstring fileName;
    std::vector<std::wstring> searchPaths;  // may hold path macros
};

// "Postway.dll" in "$(App.Folder)", then "$(Pivotbay.InstallDir)".
const LibraryLocation& defaultLibraryLocation();

// The block list of module-core libraries: HKLM "SOFTWARE\Torvan\Pvbay\List\<file name>".
inline constexpr const wchar_t* kBlockListKey = L"SOFTWARE\\Torvan\\Pvbay\\List\\";

// The imported exports, in import order; only createObject is ever called.
struct ImportedFunctions {
    FARPROC createObject = nullptr;
    FARPROC releaseObject = nullptr;
    FARPROC getVersionStr = nullptr;
    FARPROC getVersionNum = nullptr;
};

class SharedLibrary {
public:
    // Empty collaborators are made by default; the version reader and the registry key are
    // given only to stand in for the real ones. Throws ModuleException when the library cannot be
    // loaded or its exports imported.
    SharedLibrary(LibraryLocation location, std::shared_ptr<DllLoader> loader = {},
                  std::shared_ptr<PathHelpers> helpers = {}, std::shared_ptr<PathSearch> search = {},
                  std::shared_ptr<Ostrel::FileVersionInfo> versionReader = {},
                  std::shared_ptr<Ostrel::CRegKey> registryKey = {});
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    virtual const ImportedFunctions* functions() const { return &m_functions; }

    ModuleStatus loadLibrary();
    ModuleStatus importFunctions();
    ModuleStatus unloadLibrary();
    bool isLibraryBlocked(const std::wstring& folder, const std::wstring& fileName);
    bool isVersionBlocked(const std::wstring& folder, const std::wstring& fileName);

    HMODULE module() const { return m_module; }

private:
    std::wstring m_fileName;
    std::vector<std::wstring> m_searchPaths;
    std::shared_ptr<DllLoader> m_loader;
    std::shared_ptr<PathHelpers> m_helpers;
    std::shared_ptr<PathSearch> m_search;
    std::shared_ptr<Ostrel::FileVersionInfo> m_versionReader;
    std::shared_ptr<Ostrel::CRegKey> m_registryKey;
    HMODULE m_module = nullptr;
    ImportedFunctions m_functions;
};

}  // namespace Kelto
