// Turns each shim operation into one call of the outside library's function table, and turns
// the library's calls back into messages for the client's functions.
#pragma once

#include "msgbus/MessageBusFunctions.h"
#include "msgbus/MessageBusShim.h"

namespace Kelto {

class MessageBusShimImpl : public MessageBusShim {
public:
    // Throws ModuleException when either is null.
    MessageBusShimImpl(BusHandle handle, const MessageBusFunctions* functions);
    ~MessageBusShimImpl() override;
    MessageBusShimImpl(const MessageBusShimImpl&) = delete;
    MessageBusShimImpl& operator=(const MessageBusShimImpl&) = delete;

    ModuleStatus publish(const MessagePtr& message, bool variant) override;
    ModuleStatus request(const MessagePtr& message, std::uint64_t index, ReplyFunction* reply, std::uint64_t timeout,
                         bool variant) override;
    void releaseReplyCallback() override;
    std::uint32_t subscribe(const std::wstring& name, MessageFunction* function) override;
    std::uint32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) override;
    void unsubscribe(std::uint32_t id) override;

    // The callbacks handed to the table; each runs guarded on the outside library's thread.
    static std::uint32_t __cdecl messageCallback(void* context, const MessageHeader* header, const wchar_t* name,
                                                 const wchar_t* alias, const wchar_t* data);
    static std::uint32_t __cdecl replyCallback(void* context, std::uint64_t index, const MessageHeader* header,
                                               const wchar_t* name, const wchar_t* alias, const wchar_t* data,
                                               std::uint32_t status);

private:
    BusHandle m_handle;
    const MessageBusFunctions* m_functions;
};

}  // namespace Kelto
