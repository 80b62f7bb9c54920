#include "msgbus/dll/TvQELMsgBusImpl.h"

#include "msgbus/MessageBusClient.h"

bool TvQELMsgBusImpl::Publish(const wchar_t* alias, const wchar_t* name, const wchar_t* data) {
    if (!m_client) return false;
    try {
        // Null texts break the caller's contract; they are sent as empty rather than crash the caller.
        Kelto::MessagePtr message =
            Kelto::createMessage(name ? name : L"", alias ? alias : L"", data ? data : L"");
        return m_client->publish(std::move(message)) == Kelto::MODULE_STATUS_SUCCESS;
    } catch (...) {
        return false;
    }
}

ITvQELMsgBusInstance* TvQELMsgBusCreateInstance() {
    try {
        auto instance = std::make_unique<TvQELMsgBusImpl>();
        instance->setClient(Kelto::MessageBusClient::create(false));
        if (!instance->hasClient()) return nullptr;
        return instance.release();
    } catch (...) {
        return nullptr;
    }
}

void TvQELMsgBusDestroyInstance(ITvQELMsgBusInstance* instance) {
    if (!instance) return;
    // Only objects this library made are ended here.
    auto* own = dynamic_cast<TvQELMsgBusImpl*>(instance);
    if (!own) return;
    try {
        delete own;
    } catch (...) {
    }
}
