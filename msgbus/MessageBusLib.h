// The shim the bus client is built with: finds, vets and loads the outside bus library, opens
// a bus handle through its function table and forwards every operation to the inner shim.
#pragma once

#include "msgbus/MessageBusFunctions.h"
#include "msgbus/MessageBusShim.h"
#include "msgbus/SharedLibrary.h"

#include <memory>

namespace Kelto {

class MessageBusLib : public MessageBusShim {
public:
    // Either may be empty: the library then comes from the default location, the inner shim is
    // made over the opened handle. Throws ModuleException on any failure.
    explicit MessageBusLib(std::shared_ptr<SharedLibrary> library = {}, std::shared_ptr<MessageBusShim> shim = {});
    ~MessageBusLib() override;
    MessageBusLib(const MessageBusLib&) = delete;
    MessageBusLib& operator=(const MessageBusLib&) = delete;

    // "Postway.dll" in the module-core install folder named by the registry.
    static LibraryLocation loadFromRegistry();

    ModuleStatus publish(const MessagePtr& message, bool variant) override;
    ModuleStatus request(const MessagePtr& message, std::uint64_t index, ReplyFunction* reply, std::uint64_t timeout,
                         bool variant) override;
    void releaseReplyCallback() override;
    std::uint32_t subscribe(const std::wstring& name, MessageFunction* function) override;
    std::uint32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) override;
    void unsubscribe(std::uint32_t id) override;

    BusHandle handle() const { return m_handle; }

private:
    std::shared_ptr<SharedLibrary> m_library;
    std::shared_ptr<MessageBusShim> m_shim;
    BusHandle m_handle = nullptr;
    const MessageBusFunctions* m_functions = nullptr;
};

}  // namespace Kelto
