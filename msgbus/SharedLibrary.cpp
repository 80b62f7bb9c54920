/*
 * Runs the whole load inside the constructor, so a newly built object has a module and a full
 * export table. loadLibrary expands the folders, searches them, applies the block check and only
 * then loads the DLL; importFunctions reads the exports from that module and so must come second.
 * The steps report failure as a status, which the constructor turns into a ModuleException
 * carrying the number. unloadLibrary undoes both steps.
 */
#include "msgbus/SharedLibrary.h"

#include "msgbus/ModuleException.h"
#include "msgbus/message/KeltoLog.h"

#include "Logging/ObfuscatedRegKey.h"

#include <cwctype>

namespace Kelto {

namespace {

constexpr const wchar_t* kSource = L"msgbus\\SharedLibrary";

// Libraries of the module-core product itself are never blocked.
constexpr const wchar_t* kModuleCoreLibraries[] = {L"gantrel.dll", L"ferrowick.dll", L"hollistead.dll",
                                                    L"postway.dll"};

// Works on a copy, so the caller's text keeps its case: the log lines and the load path use the
// original spelling.
std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The format must take a wide string and then an unsigned long, in that order. Text beyond 511
// characters is cut, and snprintf still ends it with a null.
std::string narrowFormat(const char* format, const std::wstring& name, unsigned long status) {
    char buffer[512] = {};
    snprintf(buffer, sizeof(buffer), format, name.c_str(), status);
    return buffer;
}

}  // namespace

const LibraryLocation& defaultLibraryLocation() {
    // Built on the first call and shared from then on. The macros stay unexpanded here, because
    // SharedLibrary takes its location by value and expands its own copy.
    static const LibraryLocation location{L"Postway.dll", {L"$(App.Folder)", L"$(Pivotbay.InstallDir)"}};
    return location;
}

// A version reader or registry key that is not given stays empty here; isVersionBlocked then makes
// a fresh one for each check.
SharedLibrary::SharedLibrary(LibraryLocation location, std::shared_ptr<DllLoader> loader,
                             std::shared_ptr<PathHelpers> helpers, std::shared_ptr<PathSearch> search,
                             std::shared_ptr<Ostrel::FileVersionInfo> versionReader,
                             std::shared_ptr<Ostrel::CRegKey> registryKey)
    : m_fileName(std::move(location.fileName)), m_searchPaths(std::move(location.searchPaths)),
      m_loader(loader ? std::move(loader) : std::make_shared<DllLoader>()),
      m_helpers(helpers ? std::move(helpers) : std::make_shared<PathHelpers>()),
      m_search(search ? std::move(search) : std::make_shared<PathSearch>()),
      m_versionReader(std::move(versionReader)), m_registryKey(std::move(registryKey)) {
    const ModuleStatus loaded = loadLibrary();
    if (loaded != MODULE_STATUS_SUCCESS) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::SharedLibrary",
                  L"Failed to load library: %ls. Throwing ModuleException.", m_fileName.c_str());
        throw ModuleException(narrowFormat("Failed to load library: '%ls', Module Status: '%lu'.", m_fileName, loaded));
    }
    const ModuleStatus imported = importFunctions();
    if (imported != MODULE_STATUS_SUCCESS) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::SharedLibrary",
                  L"Failed to import functions from library: %ls. Throwing ModuleException.", m_fileName.c_str());
        // The destructor does not run when the constructor throws, so the module loaded above has
        // to be freed here.
        unloadLibrary();
        throw ModuleException(
            narrowFormat("Failed to load library: '%ls', Module Status: '%lu'.", m_fileName, imported));
    }
}

SharedLibrary::~SharedLibrary() { unloadLibrary(); }

ModuleStatus SharedLibrary::loadLibrary() {
    for (std::wstring& folder : m_searchPaths) {
        // Kept for the log, since expand works on the list entry itself.
        const std::wstring unexpanded = folder;
        // One folder that cannot be expanded fails the whole load. If "$(App.Folder)" resolves and
        // "$(Pivotbay.InstallDir)" does not, neither is searched.
        if (!m_helpers->expand(folder)) {
            KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::loadLibrary",
                      L"Failed to resolve file path, %ls, for library: %ls.", unexpanded.c_str(), m_fileName.c_str());
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    m_search->addSearchPaths(m_searchPaths);
    std::wstring folder;
    if (!m_search->findFilePath(m_fileName, folder)) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::loadLibrary",
                  L"Failed to find valid path for library: %ls.", m_fileName.c_str());
        return MODULE_STATUS_NOT_FOUND;
    }
    KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::SharedLibrary::loadLibrary", L"Loading %ls from %ls.",
              m_fileName.c_str(), folder.c_str());
    // findFilePath yields the folder alone, so the name is added back. Loading by full path keeps
    // to the folder that was found; a bare name would start another search.
    const std::wstring path = folder + L"\\" + m_fileName;
    // Comes before the load because loading a DLL already runs its entry code. The separate status
    // lets the exception text tell a blocked library from one not found.
    if (isLibraryBlocked(folder, m_fileName)) {
        KELTO_LOG(internal::kLogVerbose, kSource, L"Kelto::SharedLibrary::loadLibrary", L"Blocked library: %ls.",
                  path.c_str());
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    HMODULE module = nullptr;
    if (!m_loader->loadDLL(path.c_str(), &module)) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::loadLibrary", L"Failed to load library: %ls.",
                  m_fileName.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Set only after a successful load, so a null m_module means there is nothing to free.
    m_module = module;
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus SharedLibrary::importFunctions() {
    struct Import {
        const char* name;
        FARPROC* slot;
    };
    // Pairs each export name with its field in m_functions, so a new export needs a field and a
    // row here.
    const Import imports[] = {{"CreateObject", &m_functions.createObject},
                              {"ReleaseObject", &m_functions.releaseObject},
                              {"GetVersionStr", &m_functions.getVersionStr},
                              {"GetVersionNum", &m_functions.getVersionNum}};
    for (const Import& import : imports) {
        *import.slot = m_loader->getProcAddress(m_module, import.name);
        // All four exports are required, and the first missing one stops the loop. Without
        // GetVersionStr the first two fields are already filled and GetVersionNum is not looked
        // up; the constructor's unload then clears them.
        if (!*import.slot) {
            KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::importFunctions",
                      L"Failed to load %hs function from library: %ls.", import.name, m_fileName.c_str());
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus SharedLibrary::unloadLibrary() {
    return guardedCall([&] {
        // Makes a repeated call succeed without doing anything, as when the destructor follows an
        // explicit unload.
        if (!m_module) return MODULE_STATUS_SUCCESS;
        if (m_loader->freeDLL(m_module)) {
            m_module = nullptr;
            // The addresses point into the freed module, so they are cleared with it. If freeDLL
            // fails, the module and the addresses are kept and a later call can try again.
            m_functions = ImportedFunctions();
            return MODULE_STATUS_SUCCESS;
        }
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::SharedLibrary::unloadLibrary", L"Failed to free library: %ls.",
                  m_fileName.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    });
}

bool SharedLibrary::isLibraryBlocked(const std::wstring& folder, const std::wstring& fileName) {
    if (folder.empty() || fileName.empty()) return false;
    // The names in kModuleCoreLibraries are compared exactly and must be written in lower case.
    // "Postway.DLL" becomes "postway.dll", matches, and is let through without its version being
    // read.
    const std::wstring lowerName = lowerCase(fileName);
    for (const wchar_t* name : kModuleCoreLibraries)
        if (lowerName == name) return false;
    return isVersionBlocked(lowerCase(folder), lowerName);
}

// Looks for a value named after the file's version under the key named after the file. Only a full
// match blocks: an unreadable version, a missing key or a missing value all count as not blocked.
bool SharedLibrary::isVersionBlocked(const std::wstring& folder, const std::wstring& fileName) {
    std::shared_ptr<Ostrel::FileVersionInfo> reader =
        m_versionReader ? m_versionReader : std::make_shared<Ostrel::FileVersionInfo>();
    if (!reader->Load(folder + L"\\" + fileName)) return false;
    const std::wstring version = reader->QueryString(L"FileVersion");
    std::shared_ptr<Ostrel::CRegKey> key = m_registryKey ? m_registryKey : std::make_shared<Ostrel::CObfuscatedRegKey>();
    if (key->Open(HKEY_LOCAL_MACHINE, (kBlockListKey + fileName).c_str(), 0x20019) != ERROR_SUCCESS) return false;
    std::wstring listed;
    if (key->QueryStringValue(version.c_str(), listed) != ERROR_SUCCESS) return false;
    return listed == version;
}

}  // namespace Kelto
