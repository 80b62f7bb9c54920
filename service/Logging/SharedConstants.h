// The product's registry locations and the service's ETW logging defaults, in one process-wide
// object read by the install-folder lookup and the ETW set-up.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace Torvan::TVQEL {

class CSharedConstants {
public:
    CSharedConstants();
    virtual ~CSharedConstants() = default;

    // The one instance of the process, built when the library is loaded.
    static const std::shared_ptr<const CSharedConstants>& Instance();

    const std::wstring ProductName;
    const HKEY RootKey;
    const std::wstring ProductKeyPath;
    const std::wstring InstallDirValueName;
    const std::wstring LoggingKeyPath;
    const std::wstring LogPathValueName;
    const std::wstring DefaultLogPath;
    const std::wstring EtlPathValueName;
    const std::wstring DefaultEtlPath;
    const DWORD EtwBufferSize;
    const DWORD EtwMaxBuffers;
    const DWORD EtwMinBuffers;
    const DWORD EtwFlushTimer;
    const DWORD EtwFileSize;
    const std::wstring ProviderKeyPath;
    const std::wstring ProviderGuidValueName;
    const std::wstring ProviderGuid;
    const std::wstring SessionKeyPath;
    const std::wstring SessionIdGuidValueName;
    const std::wstring SessionIdGuid;
    const std::wstring SessionNameValueName;
    const std::wstring SessionName;
    const std::wstring ControllerKeyPath;
    const std::wstring ControllerFileName;
    const std::wstring ControllerPathValueName;
    const std::wstring OwnerMutexNameValueName;
    const std::wstring OwnerMutexName;
    const std::wstring ApplicationName;
};

}  // namespace Torvan::TVQEL
