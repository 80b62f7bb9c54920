/*
 * Looks for a file in a list of folders and stops at the first folder that holds it. The add
 * methods only append, so the order of the calls sets the priority and a folder given twice is
 * tried twice. The search asks the PathAPI object about one joined path at a time; with no folder
 * added it finds nothing.
 */
#include "msgbus/wrappers/PathSearch.h"

#include "msgbus/message/KeltoLog.h"

namespace Kelto {

namespace {
constexpr const wchar_t* kSource = L"msgbus\\wrappers\\PathSearch";
}

// An empty pointer is replaced by a default PathAPI, so later calls can use m_api unchecked.
PathSearch::PathSearch(std::shared_ptr<PathAPI> api) : m_api(api ? std::move(api) : std::make_shared<PathAPI>()) {}

std::vector<std::wstring> PathSearch::getSearchPaths() const { return m_folders; }

void PathSearch::addSearchPaths(const std::vector<std::wstring>& folders) {
    m_folders.insert(m_folders.end(), folders.begin(), folders.end());
}

// Null becomes an empty string because a wstring cannot be built from a null pointer.
void PathSearch::addSearchPath(const wchar_t* folder) { m_folders.emplace_back(folder ? folder : L""); }

void PathSearch::addSearchPath(const std::wstring& folder) { m_folders.push_back(folder); }

bool PathSearch::findFilePath(const std::wstring& fileName, std::wstring& folder) {
    KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::PathSearch::findFilePath", L"Entering findFilePath for file %ls",
              fileName.c_str());
    for (const std::wstring& candidate : m_folders) {
        if (!checkIfExists(candidate + L"\\" + fileName)) continue;
        folder = candidate;
        // Drops one trailing backslash: "C:\Lib\" is returned as "C:\Lib". On a miss the caller's
        // folder stays untouched.
        if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::PathSearch::findFilePath",
                  L"File found at path %ls. Returning success.", folder.c_str());
        return true;
    }
    KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::PathSearch::findFilePath", L"File not found.");
    return false;
}

bool PathSearch::checkIfExists(const std::wstring& path) {
    KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::PathSearch::checkIfExists", L"Entering checkIfExists for %ls",
              path.c_str());
    const bool exists = m_api->fileExists(path.c_str());
    KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::PathSearch::checkIfExists",
              exists ? L"File exists" : L"File does not exist.");
    return exists;
}

}  // namespace Kelto
