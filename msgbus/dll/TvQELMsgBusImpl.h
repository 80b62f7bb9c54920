// The one object the message-bus library hands the service: publishes through its own bus
// client, and ends only through DestroyInstance.
#pragma once

#include "msgbus/ITvQELMsgBusInstance.h"
#include "msgbus/MessageBus.h"

#include <memory>

class TvQELMsgBusImpl : public ITvQELMsgBusInstance {
public:
    explicit TvQELMsgBusImpl(std::unique_ptr<Kelto::MessageBus> client = {}) : m_client(std::move(client)) {}
    virtual ~TvQELMsgBusImpl() = default;
    TvQELMsgBusImpl(const TvQELMsgBusImpl&) = delete;
    TvQELMsgBusImpl& operator=(const TvQELMsgBusImpl&) = delete;

    // True exactly when the bus took the message (status 0). Never throws; logs nothing itself.
    bool Publish(const wchar_t* alias, const wchar_t* name, const wchar_t* data) override;

    void setClient(std::unique_ptr<Kelto::MessageBus> client) { m_client = std::move(client); }
    bool hasClient() const { return m_client != nullptr; }

private:
    std::unique_ptr<Kelto::MessageBus> m_client;
};

// The bodies of the two exports, also used by the tests in process.
ITvQELMsgBusInstance* TvQELMsgBusCreateInstance();
void TvQELMsgBusDestroyInstance(ITvQELMsgBusInstance* instance);
