// The file system as the product's folder checks see it, with one path planted the way Wine
// cannot show: a junction, a folder a user made, or a name that leads elsewhere. Every other path
// gets the system's answers.
#pragma once

#include "storage/TvProductFolders.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace qeltest {

class PlantedFolderQueries : public Torvan::TVQEL::ITvFolderQueries {
public:
    enum class Kind { Junction, ForeignOwner, LeadsElsewhere };

    PlantedFolderQueries(std::wstring path, Kind kind)
        : planted(std::move(path)), kind(kind), m_system(Torvan::TVQEL::ReplaceFolderQueries(this))
    {
    }
    ~PlantedFolderQueries() override { Torvan::TVQEL::ReplaceFolderQueries(m_system); }
    PlantedFolderQueries(const PlantedFolderQueries&) = delete;
    PlantedFolderQueries& operator=(const PlantedFolderQueries&) = delete;

    DWORD Attributes(const std::wstring& path) override
    {
        if (kind == Kind::Junction && IsPlanted(path))
            return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        return m_system->Attributes(path);
    }
    bool HasTrustedOwner(HANDLE object) override
    {
        if (kind == Kind::ForeignOwner && IsPlanted(m_system->FinalPath(object)))
            return false;
        return m_system->HasTrustedOwner(object);
    }
    std::wstring FinalPath(HANDLE object) override
    {
        const std::wstring path = m_system->FinalPath(object);
        if (kind == Kind::LeadsElsewhere && IsPlanted(path))
            return L"\\\\?\\C:\\Windows\\System32";
        return path;
    }

    // The planted path (empty: none); it and its kind may change while the object lives.
    std::wstring planted;
    Kind kind;

private:
    bool IsPlanted(std::wstring path) const
    {
        if (path.rfind(L"\\\\?\\", 0) == 0)
            path = path.substr(4);
        return !planted.empty() && _wcsicmp(path.c_str(), planted.c_str()) == 0;
    }
    Torvan::TVQEL::ITvFolderQueries* m_system;
};

}  // namespace qeltest
