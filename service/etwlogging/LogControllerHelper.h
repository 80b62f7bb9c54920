// Finds the log-controller library for an application and checks its signer: next to the
// process's executable first, then where the application's ETW settings say, and without
// settings in the shared service-host folder.
#pragma once

#include "etwlogging/ETWAppProperties.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Ostrel {
class CRegKey;
class ShlObjAPI;
}

namespace ETWLogging {

class LogControllerHelper {
public:
    LogControllerHelper(std::unique_ptr<Ostrel::ShlObjAPI> knownFolders, std::unique_ptr<Ostrel::CRegKey> key,
                        std::unique_ptr<internal::ETWAppProperties> properties);
    virtual ~LogControllerHelper();

    virtual bool GetSharedHostPath(std::wstring& out);
    virtual bool IsTrusted(const std::wstring& path);
    virtual bool TryOwnFolder(std::wstring& out);
    virtual bool TrySharedHost(std::wstring& out);
    // False with an empty path when no candidate passes.
    virtual bool Locate(const wchar_t* appId, std::wstring& out);

    // The publisher names and pinned roots the check accepts (build settings).
    static std::span<const std::wstring_view> TrustedPublishers();

private:
    std::unique_ptr<Ostrel::ShlObjAPI> m_knownFolders;
    std::unique_ptr<Ostrel::CRegKey> m_key;
    std::unique_ptr<internal::ETWAppProperties> m_properties;
};

}  // namespace ETWLogging
