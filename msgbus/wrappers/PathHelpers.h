// Expands the path macros of the bus library's search folders ("$(App.Folder)",
// "$(Pivotbay.InstallDir)", "$(FOLDERID_...)", ...). A macro that is unknown or cannot be
// resolved stays in the path as it is, so the search simply finds nothing under that folder.
#pragma once

#include "msgbus/wrappers/OSInfoAPI.h"
#include "msgbus/wrappers/RegistryAPI.h"
#include "msgbus/wrappers/ShlObjAPI.h"

#include <memory>
#include <string>

namespace Kelto {

// The module-core product's key and its install-folder values.
inline constexpr const wchar_t* kPivotbayKey = L"SOFTWARE\\TORVAN\\PIVOTBAY";
inline constexpr const wchar_t* kPivotbayInstallDir = L"Install Dir";
inline constexpr const wchar_t* kPivotbayInstallDir32 = L"Install Dir32";

class PathHelpers {
public:
    explicit PathHelpers(std::shared_ptr<ShlObjAPI> shell = {}, std::shared_ptr<OSInfoAPI> os = {},
                         std::shared_ptr<RegistryAPI> registry = {});
    virtual ~PathHelpers() = default;
    // Expands every macro of `path` in place; always true.
    virtual bool expand(std::wstring& path);

    // Resolvers' view of the collaborators.
    ShlObjAPI& shell() { return *m_shell; }
    OSInfoAPI& os() { return *m_os; }
    RegistryAPI& registry() { return *m_registry; }

private:
    std::shared_ptr<ShlObjAPI> m_shell;
    std::shared_ptr<OSInfoAPI> m_os;
    std::shared_ptr<RegistryAPI> m_registry;
};

}  // namespace Kelto
