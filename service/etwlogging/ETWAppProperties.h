// The ETW settings of one application: which trace session and provider it uses, where its logs
// and trace files go, and where its log-controller library lies. Read from the scrambled values
// under SOFTWARE\Torvan.logging\<application>, or built in for the default application.
#pragma once

#include <windows.h>

#include <string>

namespace Ostrel {
class CRegKey;
}

namespace ETWLogging::internal {

// The application whose settings are built in; used when no application name is given.
inline constexpr const wchar_t* kDefaultApplicationName = L"TorvanDefault";

class ETWAppProperties {
public:
    ETWAppProperties() = default;
    ETWAppProperties(const ETWAppProperties&) = default;
    ETWAppProperties& operator=(const ETWAppProperties&) = default;
    virtual ~ETWAppProperties() = default;

    // Once per object: a second call is refused.
    virtual bool Load(const wchar_t* appName);
    virtual bool GetCommonDataFolder(std::wstring& out);
    virtual bool LoadFromRegistry(const std::wstring& dataFolder, Ostrel::CRegKey& appKey);
    // Succeeds only for the default application.
    virtual bool LoadDefaults(const std::wstring& dataFolder);
    virtual void GetEtlFileName(std::wstring& out);
    virtual void GetLoggingRoot(std::wstring& out);
    virtual void GetKeyPath(std::wstring& out, const wchar_t* subKey);

    std::wstring applicationName;
    std::wstring commonDataFolder;
    GUID sessionId{};
    std::wstring sessionName;
    GUID providerGuid{};
    std::wstring ownerMutexName;
    std::wstring logPath;
    std::wstring etlPath;
    std::wstring etlFile;
    std::wstring controllerPath;
    HKEY registryRoot = HKEY_LOCAL_MACHINE;
    std::wstring applicationKeyPath;
    std::wstring controllerKeyPath;
    std::wstring providerKeyPath;
    std::wstring loggingKeyPath;
};

}  // namespace ETWLogging::internal
