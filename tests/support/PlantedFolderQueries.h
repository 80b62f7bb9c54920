// The file system as the folder checks see it, with one path planted the way Wine cannot show: a
// junction, a folder a user made, a name that leads elsewhere, or a folder whose access cannot be
// changed. Every other path gets the system's answers.
#pragma once

#include "Logging/ProtectedFolders.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace qeltest {

class PlantedFolderQueries : public Ostrel::IFolderQueries {
public:
    enum class Kind { Junction, ForeignOwner, LeadsElsewhere, Unprotectable };

    PlantedFolderQueries(std::wstring path, Kind kind)
        : planted(std::move(path)), kind(kind), m_system(Ostrel::ReplaceFolderQueries(this))
    {
    }
    ~PlantedFolderQueries() override { Ostrel::ReplaceFolderQueries(m_system); }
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
    DWORD Protect(HANDLE folder, PSECURITY_DESCRIPTOR descriptor) override
    {
        if (kind == Kind::Unprotectable && IsPlanted(m_system->FinalPath(folder)))
            return ERROR_ACCESS_DENIED;
        return m_system->Protect(folder, descriptor);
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
    Ostrel::IFolderQueries* m_system;
};

}  // namespace qeltest
