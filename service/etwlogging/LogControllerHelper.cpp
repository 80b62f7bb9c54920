/*
 * Chooses the path of the log-controller library by trying candidate places in a fixed order and
 * accepting one only after its signature check passes. Locate drives the search, and the Try
 * methods each build one candidate, test it and write the result only on success. The outcome is a
 * path; nothing is loaded here. The three objects given to the constructor are owned and used
 * without a null check, so they must be present.
 */
#include "etwlogging/LogControllerHelper.h"

#include "etwlogging/AutoLogController.h"
#include "etwlogging/LogControllerExports.h"

#include "Logging/RegKey.h"
#include "Logging/PathUtils.h"
#include "Logging/SystemApiAdapters.h"

#include "qel/BuildConfig.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace ETWLogging {

namespace {

constexpr const wchar_t* kSharedHostKeyPath = L"SOFTWARE\\Torvan\\RVD";
constexpr const wchar_t* kSharedHostValue = L"CommonFiles Dir64";
constexpr const wchar_t* kSharedHostFolder = L"TvSvcHost";
constexpr const wchar_t* kCommonFilesSubFolder = L"\\Torvan\\Platform\\TvSvcHost";

}  // namespace

LogControllerHelper::LogControllerHelper(std::unique_ptr<Ostrel::ShlObjAPI> knownFolders,
                                         std::unique_ptr<Ostrel::CRegKey> key,
                                         std::unique_ptr<internal::ETWAppProperties> properties)
    : m_knownFolders(std::move(knownFolders)), m_key(std::move(key)), m_properties(std::move(properties)) {}

// Defined here because the header only forward-declares the registry and shell classes, and
// unique_ptr needs the complete types to delete them.
LogControllerHelper::~LogControllerHelper() = default;

std::span<const std::wstring_view> LogControllerHelper::TrustedPublishers() {
    return Torvan::TVQEL::BuildConfig::kLogControllerPublishers;
}

bool LogControllerHelper::IsTrusted(const std::wstring& path) { return AutoLogController::IsSignedByTrustedSigner(path); }

// Only builds the path: it tests neither that the file exists nor who signed it, which is left to
// TrySharedHost.
bool LogControllerHelper::GetSharedHostPath(std::wstring& out) {
    std::wstring folder;
    // The registry value wins; when the key or value can't be read, or is empty, the common
    // program files folder is used instead.
    if (m_key->Open(HKEY_LOCAL_MACHINE, kSharedHostKeyPath, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
        m_key->QueryStringValue(kSharedHostValue, folder) == ERROR_SUCCESS && !folder.empty()) {
        if (folder.back() != L'\\') folder += L'\\';
        out = folder + kSharedHostFolder + L"\\" + kLogControllerFileName;
        return true;
    }
    PWSTR common = nullptr;
    const HRESULT hr = m_knownFolders->GetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common);
    const bool found = SUCCEEDED(hr) && common;
    if (found) out = std::wstring(common) + kCommonFilesSubFolder + L"\\" + kLogControllerFileName;
    // Runs on failure too, since the shell's buffer must be freed either way and a null pointer is
    // allowed. It has to stay after the copy into out.
    CoTaskMemFree(common);
    return found;
}

bool LogControllerHelper::TryOwnFolder(std::wstring& out) {
    std::wstring folder, name;
    if (!Ostrel::SplitModulePath(nullptr, folder, true, name)) return false;
    // Joined without a separator, so the folder must already end in a backslash.
    const std::wstring candidate = folder + kLogControllerFileName;
    if (!IsTrusted(candidate)) return false;
    out = candidate;
    return true;
}

bool LogControllerHelper::TrySharedHost(std::wstring& out) {
    std::wstring candidate;
    if (!GetSharedHostPath(candidate) || !IsTrusted(candidate)) return false;
    out = candidate;
    return true;
}

bool LogControllerHelper::Locate(const wchar_t* appId, std::wstring& out) {
    out.clear();
    if (TryOwnFolder(out)) return true;
    // A failed Load counts as having no settings and leads on to the shared folder.
    if (m_properties->Load(appId)) {
        // Configured settings name the only other place; the shared folder is not tried then.
        if (IsTrusted(m_properties->controllerPath)) {
            out = m_properties->controllerPath;
            return true;
        }
        return false;
    }
    return TrySharedHost(out);
}

}  // namespace ETWLogging
