// The installer's verbs: install or upgrade the Windows service with its COM libraries, keeping
// the databases across the upgrade; uninstall shallowly (disable, keep data) or fully.
#pragma once

#include "core/FusionUtil.h"
#include "core/ITvQELService.h"
#include "core/TvSecureService.h"

#include <string>

namespace Torvan::TVQEL {

class CTvInstallQELService {
public:
    // `fusion`: the assembly cache functions to use in place of the framework's, `manager` the
    // service operations in place of the service control manager's (tests).
    explicit CTvInstallQELService(ITvQELService& service, const FusionUtil::FusionApi* fusion = nullptr,
                                  const CTvSecureService::ServiceManagerApi* manager = nullptr);

    bool Install();
    bool Uninstall(bool shallow, const std::wstring& appId);
    bool InstallLibraries(bool doRegister);
    bool InstallAssembly(bool install);
    bool KeepDatabases();

    // Where the installation logs go: a folder that only administrators and the system may write.
    static std::wstring LogFolder();
    // Opens the log at `path` for the logger after removing a planted link or a file with more
    // than one name; false when the path is not safe to use.
    static bool PrepareLogFile(const std::wstring& path);

private:
    void StartLog(const wchar_t* fileName);

    ITvQELService& m_service;
    const FusionUtil::FusionApi* m_fusion;
    CTvSecureService::ServiceManagerApi m_manager;
};

}  // namespace Torvan::TVQEL
