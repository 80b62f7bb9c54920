// The messaging SDK object: registrations of application callbacks for server commands, new
// messages and command status reports from applications, and the client-driven pull. It chooses
// the message service by the messaging type and publishes it in the module configuration.
#pragma once

#include "base/ITvMsgService.h"
#include "base/ModuleConfig.h"
#include "msgsdk/ITvMsgSdk.h"
#include "runtime/TvComponent.h"

namespace Torvan::TVQEL {

class msgSdk : public TBase<ITvMsgSdk>, public TvComponent {
public:
    msgSdk();
    ~msgSdk() override;

    bool Init(ModuleConfig& config);
    bool Register(const std::wstring& registrationJson, TvSdkError& error) override;
    // Takes a bare application id or a JSON object naming it ("appid").
    bool Unregister(const std::wstring& appId, TvSdkError& error) override;
    bool SendEvent(const std::wstring& messageJson, TvSdkError& error) override;
    bool UpdateEvent(const std::wstring& statusJson, int internalFlag, TvSdkError& error) override;
    bool GetPendingCommands(std::vector<std::wstring>& commands) override;

    ITvMsgService* MessageService() const { return m_service.Get(); }

private:
    friend bool DestroyMsgSdk(TSafePtr<ITvMsgSdk>& sdk);

    bool m_initialised = false;
    TSafePtr<ITvMsgService> m_service;
};

// The factory pair the module root calls: a new initialised object with one reference in `out`.
bool CreateMsgSdk(ModuleConfig& config, TSafePtr<ITvMsgSdk>& out);
// Stops and releases the object's message service, then the caller's reference.
bool DestroyMsgSdk(TSafePtr<ITvMsgSdk>& sdk);

}  // namespace Torvan::TVQEL
