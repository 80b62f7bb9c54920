// Finds the first of an ordered list of folders that holds a given file.
#pragma once

#include "msgbus/wrappers/PathAPI.h"

#include <memory>
#include <string>
#include <vector>

namespace Kelto {

class PathSearch {
public:
    explicit PathSearch(std::shared_ptr<PathAPI> api = {});
    virtual ~PathSearch() = default;
    virtual std::vector<std::wstring> getSearchPaths() const;
    virtual void addSearchPaths(const std::vector<std::wstring>& folders);
    virtual void addSearchPath(const wchar_t* folder);
    virtual void addSearchPath(const std::wstring& folder);
    // Folders in list order, the first hit wins; `folder` gets it without a trailing backslash.
    virtual bool findFilePath(const std::wstring& fileName, std::wstring& folder);
    virtual bool checkIfExists(const std::wstring& path);

private:
    std::shared_ptr<PathAPI> m_api;
    std::vector<std::wstring> m_folders;
};

}  // namespace Kelto
