/*
 * Replaces $(...) macros in a path with values from the host executable, the known folders, the
 * registry and the platform. expand finds each macro by pattern, looks its full text up in a table
 * and calls the resolver stored there with this object, whose three wrappers do the system calls.
 * Resolvers signal failure with an empty string, and expand then leaves the macro as written. Host
 * path parts are kept for the process, while the other values are fetched again for each
 * occurrence.
 */
#include "msgbus/wrappers/PathHelpers.h"

#include <knownfolders.h>
#include <objbase.h>

#include <functional>
#include <map>
#include <mutex>
#include <regex>

namespace Kelto {

namespace {

// Parts of the host executable path, split once per process.
struct HostPathParts {
    std::wstring drive;      // 1
    std::wstring directory;  // 2, with its trailing backslash
    std::wstring name;       // 4
    std::wstring extension;  // 8, with its dot
};

const HostPathParts& hostPathParts() {
    static const HostPathParts parts = [] {
        HostPathParts out;
        wchar_t path[MAX_PATH] = {};
        // A null module means the host executable, unlike getModuleFileName, which names the
        // module holding this code.
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        // A path that fills the buffer may be cut, so all parts stay empty, and this outcome is
        // kept for the process as well.
        if (length == 0 || length >= MAX_PATH) return out;
        wchar_t drive[_MAX_DRIVE] = {}, directory[_MAX_DIR] = {}, name[_MAX_FNAME] = {}, extension[_MAX_EXT] = {};
        if (_wsplitpath_s(path, drive, _MAX_DRIVE, directory, _MAX_DIR, name, _MAX_FNAME, extension, _MAX_EXT) != 0)
            return out;
        // For "C:\A\b.exe" the parts are "C:", "\A\", "b" and ".exe". They join back without
        // adding separators.
        out = {drive, directory, name, extension};
        return out;
    }();
    return parts;
}

// The bits pick parts, which are always joined in path order: 1 | 2 gives "C:\A\" and 4 | 8 gives
// "b.exe".
std::wstring hostPath(unsigned bits) {
    const HostPathParts& parts = hostPathParts();
    std::wstring out;
    if (bits & 1) out += parts.drive;
    if (bits & 2) out += parts.directory;
    if (bits & 4) out += parts.name;
    if (bits & 8) out += parts.extension;
    return out;
}

std::wstring knownFolder(PathHelpers& helpers, REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT result = helpers.shell().getKnownFolderPath(id, 0, nullptr, &path);
    std::wstring out;
    if (SUCCEEDED(result) && path) out = path;
    // The buffer belongs to the caller even if the call failed, and freeing null is allowed. The
    // text has been copied by now.
    CoTaskMemFree(path);
    return out;
}

std::wstring pivotbayInstallDir(PathHelpers& helpers) {
    std::wstring folder;
    // A process under WOW64 reads a different value name from the same key.
    const wchar_t* value = helpers.os().isWow64() ? kPivotbayInstallDir32 : kPivotbayInstallDir;
    if (helpers.registry().readString(kPivotbayKey, value, folder) != MODULE_STATUS_SUCCESS) return {};
    return folder;
}

using Resolver = std::function<std::wstring(PathHelpers&)>;

// The identifier's own spelling becomes the key, as in $(FOLDERID_Desktop), so key and folder
// cannot drift apart.
#define KELTO_KNOWN_FOLDER(id) {L"$(" L## #id L")", [](PathHelpers& h) { return knownFolder(h, id); }}

// Keys include the "$(" and ")" and must match exactly, including case. The table is filled during
// static initialisation, so expand must not be called from static initialisers elsewhere.
const std::map<std::wstring, Resolver> kMacros = {
    {L"$(OS.Platform)",
     [](PathHelpers& h) -> std::wstring {
         switch (h.os().platformCode()) {
         case 0: return L"win32";
         case 1: return L"x64";
         case 2: return L"PlatformUnknown";
         default: return {};
         }
     }},
    {L"$(App.Binary)", [](PathHelpers&) { return hostPath(4 | 8); }},
    {L"$(App.Name)", [](PathHelpers&) { return hostPath(4); }},
    {L"$(App.Folder)", [](PathHelpers&) { return hostPath(1 | 2); }},
    {L"$(App.Path)", [](PathHelpers&) { return hostPath(1 | 2 | 4 | 8); }},
    {L"$(Pivotbay.InstallDir)", pivotbayInstallDir},
    KELTO_KNOWN_FOLDER(FOLDERID_Profile),
    KELTO_KNOWN_FOLDER(FOLDERID_Desktop),
    KELTO_KNOWN_FOLDER(FOLDERID_Documents),
    KELTO_KNOWN_FOLDER(FOLDERID_LocalAppDataLow),
    KELTO_KNOWN_FOLDER(FOLDERID_LocalAppData),
    KELTO_KNOWN_FOLDER(FOLDERID_RoamingAppData),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramData),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramFiles),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramFilesX64),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramFilesX86),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramFilesCommon),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramFilesCommonX64),
    KELTO_KNOWN_FOLDER(FOLDERID_ProgramFilesCommonX86),
};

#undef KELTO_KNOWN_FOLDER

// "$(" then one or more characters other than "$", "(" and ")", then ")".
const std::wregex kMacroPattern(LR"(\$\([^$()]+\))", std::regex_constants::ECMAScript);

}  // namespace

// Each wrapper left null is replaced by the real one, so resolvers can use all three without
// checking.
PathHelpers::PathHelpers(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfoAPI> os,
                         std::shared_ptr<RegistryAPI> registry)
    : m_shell(shell ? std::move(shell) : std::make_shared<ShlObjAPI>()),
      m_os(os ? std::move(os) : std::make_shared<OSInfoAPI>()),
      m_registry(registry ? std::move(registry) : std::make_shared<RegistryAPI>()) {}

bool PathHelpers::expand(std::wstring& path) {
    std::wstring remainder = std::move(path);
    path.clear();
    std::wsmatch match;
    // Only the remainder is searched, never text already moved to path. A value that itself
    // contains a macro is therefore not expanded again, and the loop ends even when a macro is put
    // back unchanged.
    while (std::regex_search(remainder, match, kMacroPattern)) {
        const std::wstring macro = match.str(0);
        std::wstring value;
        const auto found = kMacros.find(macro);
        if (found != kMacros.end()) value = found->second(*this);
        // Unknown macros and failed lookups both end here and stay visible in the path.
        if (value.empty()) value = macro;
        path += match.prefix().str();
        path += value;
        // The match refers into remainder, so the prefix, and the suffix copy made here, must be
        // taken before remainder is overwritten.
        remainder = match.suffix().str();
    }
    // With the host "C:\A\b.exe", "$(App.Folder)x.log" becomes "C:\A\x.log": the value first, then
    // this rest. Text without macros arrives here whole.
    path += remainder;
    return true;
}

}  // namespace Kelto
