/*
 * Carries messages both ways across a table of plain function pointers. Outgoing calls flatten a
 * message into its header and three wide strings; requests and subscriptions also pass a static
 * callback, with the address of the client's function as context. When the library calls back, the
 * strings are copied into a new message and the context leads to the client's function again. The
 * handle and the table are borrowed, so their owner must keep both usable until this object's
 * destructor has run.
 */
#include "msgbus/MessageBusShimImpl.h"

#include "msgbus/ModuleException.h"
#include "msgbus/message/KeltoLog.h"

namespace Kelto {

namespace {

constexpr const wchar_t* kSource = L"msgbus\\MessageBusShimImpl";

// The texts of a delivered message or reply, copied, with the received header rebuilt.
MessagePtr rebuild(const MessageHeader* header, const wchar_t* name, const wchar_t* alias, const wchar_t* data) {
    // A std::wstring cannot be built from a null pointer, so a missing text becomes an empty one.
    MessagePtr message = createMessage(name ? name : L"", alias ? alias : L"", data ? data : L"");
    // If createMessage gives back an empty pointer, the header is skipped and the client's
    // function receives the empty pointer.
    if (message) copyHeader(message->getHeader(), header);
    return message;
}

}  // namespace

MessageBusShimImpl::MessageBusShimImpl(BusHandle handle, const MessageBusFunctions* functions)
    : m_handle(handle), m_functions(functions) {
    // Both pointers are checked once here, which is why the other methods use them without a test.
    if (!m_handle) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusShimImpl::MessageBusShimImpl",
                  L"Invalid message bus handle. Throwing ModuleException.");
        throw ModuleException("Invalid message bus handle");
    }
    if (!m_functions) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusShimImpl::MessageBusShimImpl",
                  L"Invalid message bus functions object. Throwing ModuleException.");
        throw ModuleException("Invalid message bus functions object");
    }
}

MessageBusShimImpl::~MessageBusShimImpl() {
    // Needs a handle that is still open, so the owner must drop this shim before closing it. The
    // guard keeps an exception from leaving the destructor, and its status is ignored.
    guardedCall([&] {
        m_functions->releaseReplyCallback(m_handle, &MessageBusShimImpl::replyCallback);
        return MODULE_STATUS_SUCCESS;
    });
}

ModuleStatus MessageBusShimImpl::publish(const MessagePtr& message, bool variant) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    const BusPublishFn entry = variant ? m_functions->publishVariant : m_functions->publish;
    // The text pointers are certain to last only until this call returns, so the table entry must
    // have used or copied them by then.
    return entry(m_handle, message->getHeader(), message->getName().c_str(), message->getAlias().c_str(),
                 message->getData().c_str());
}

ModuleStatus MessageBusShimImpl::request(const MessagePtr& message, std::uint64_t index, ReplyFunction* reply,
                                         std::uint64_t timeout, bool variant) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    const BusRequestFn entry = variant ? m_functions->requestVariant : m_functions->request;
    // The reply pointer travels as an untyped context, and replyCallback casts it back to
    // ReplyFunction, so the type passed here and the cast there must stay the same. The index is
    // handed to the function with the reply: one ReplyFunction shared by requests 7 and 8 can tell
    // them apart by it.
    return entry(m_handle, index, reply, &MessageBusShimImpl::replyCallback, message->getHeader(),
                 message->getName().c_str(), message->getAlias().c_str(), message->getData().c_str(), timeout);
}

void MessageBusShimImpl::releaseReplyCallback() {
    // Not guarded, unlike the same call in the destructor, so an exception from the table reaches
    // the caller.
    m_functions->releaseReplyCallback(m_handle, &MessageBusShimImpl::replyCallback);
}

std::uint32_t MessageBusShimImpl::subscribe(const std::wstring& name, MessageFunction* function) {
    return m_functions->subscribe(m_handle, function, &MessageBusShimImpl::messageCallback, name.c_str());
}

std::uint32_t MessageBusShimImpl::subscribeFilter(const std::wstring& pattern, MessageFunction* function) {
    // Deliveries arrive through the same messageCallback as those of subscribe; only the table
    // entry differs.
    return m_functions->subscribeFilter(m_handle, function, &MessageBusShimImpl::messageCallback, pattern.c_str());
}

void MessageBusShimImpl::unsubscribe(std::uint32_t id) { m_functions->unsubscribe(m_handle, id); }

std::uint32_t __cdecl MessageBusShimImpl::messageCallback(void* context, const MessageHeader* header,
                                                          const wchar_t* name, const wchar_t* alias,
                                                          const wchar_t* data) {
    // An exception must not unwind into the outside library's code, so a throw from the client's
    // function is turned into a status here.
    return guardedCall([&]() -> ModuleStatus {
        MessagePtr message = rebuild(header, name, alias, data);
        auto* function = static_cast<MessageFunction*>(context);
        // A null context or an empty function object throws, which the guard reports.
        if (!function) throw std::bad_function_call();
        return (*function)(message);
    });
}

std::uint32_t __cdecl MessageBusShimImpl::replyCallback(void* context, std::uint64_t index, const MessageHeader* header,
                                                        const wchar_t* name, const wchar_t* alias, const wchar_t* data,
                                                        std::uint32_t status) {
    return guardedCall([&]() -> ModuleStatus {
        MessagePtr message;
        // The texts are read only on success. For another status the client's function still runs,
        // with the index, an empty message and that status, so it can end the request as failed.
        if (status == MODULE_STATUS_SUCCESS) message = rebuild(header, name, alias, data);
        // A null context is answered with a status, while an empty ReplyFunction throws
        // std::bad_function_call in the next line, inside the guard.
        if (!context) return MODULE_STATUS_INVALID_PARAMETER;
        return (*static_cast<ReplyFunction*>(context))(index, message, status);
    });
}

}  // namespace Kelto
