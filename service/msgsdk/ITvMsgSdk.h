// The messaging SDK as the service's client shim reaches it: registrations of a library callback
// for server commands, new messages to the cloud and status reports of received commands.
#pragma once

#include "base/TvBase.h"
#include "base/TvSdkError.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class ITvMsgSdk : public ITvBase {
public:
    virtual bool Register(const std::wstring& registrationJson, TvSdkError& error) = 0;
    virtual bool Unregister(const std::wstring& appId, TvSdkError& error) = 0;
    virtual bool SendEvent(const std::wstring& messageJson, TvSdkError& error) = 0;
    virtual bool UpdateEvent(const std::wstring& statusJson, int internalFlag, TvSdkError& error) = 0;
    // Only with the pull-by-client messaging type.
    virtual bool GetPendingCommands(std::vector<std::wstring>& commands) = 0;

protected:
    virtual ~ITvMsgSdk() = default;
};

}  // namespace Torvan::TVQEL
