// The function table the outside bus library "Postway.dll" hands out through its export
// CreateObject, and the two callbacks this library hands back to it. C calling convention,
// NUL-terminated UTF-16 texts, the 108-byte header by address, 32-bit statuses.
#pragma once

#include "msgbus/message/Message.h"

#include <cstdint>

namespace Kelto {

using BusHandle = void*;

extern "C" {
// (message context, header, name, alias, data) -> status
typedef std::uint32_t(__cdecl* MessageCallbackFn)(void* context, const MessageHeader* header, const wchar_t* name,
                                                   const wchar_t* alias, const wchar_t* data);
// (reply context, request index, header, name, alias, data, status) -> status
typedef std::uint32_t(__cdecl* ReplyCallbackFn)(void* context, std::uint64_t index, const MessageHeader* header,
                                                 const wchar_t* name, const wchar_t* alias, const wchar_t* data,
                                                 std::uint32_t status);

typedef std::uint32_t(__cdecl* BusOpenFn)(BusHandle* handle);
typedef std::uint32_t(__cdecl* BusCloseFn)(BusHandle handle);
typedef std::uint32_t(__cdecl* BusPublishFn)(BusHandle handle, MessageHeader* header, const wchar_t* name,
                                             const wchar_t* alias, const wchar_t* data);
typedef std::uint32_t(__cdecl* BusRequestFn)(BusHandle handle, std::uint64_t index, void* replyContext,
                                             ReplyCallbackFn replyCallback, MessageHeader* header, const wchar_t* name,
                                             const wchar_t* alias, const wchar_t* data, std::uint64_t timeout);
typedef std::uint32_t(__cdecl* BusSubscribeFn)(BusHandle handle, void* messageContext, MessageCallbackFn callback,
                                               const wchar_t* name);
typedef std::uint32_t(__cdecl* BusUnsubscribeFn)(BusHandle handle, std::uint32_t subscriptionId);
typedef std::uint32_t(__cdecl* BusReleaseReplyCallbackFn)(BusHandle handle, ReplyCallbackFn replyCallback);

// CreateObject(object identifier) -> the table, or null.
typedef void*(__cdecl* CreateObjectFn)(std::uint32_t objectId);
}

// The identifier CreateObject is asked for.
inline constexpr std::uint32_t kMessageBusObjectId = 2001000;

struct MessageBusFunctions {
    BusOpenFn open;                                 // 0
    BusCloseFn close;                               // 1
    BusPublishFn publish;                           // 2
    BusRequestFn request;                           // 3
    BusSubscribeFn subscribe;                       // 4
    BusSubscribeFn subscribeFilter;                 // 5
    BusUnsubscribeFn unsubscribe;                   // 6
    BusReleaseReplyCallbackFn releaseReplyCallback; // 7
    BusPublishFn publishVariant;                    // 8
    BusRequestFn requestVariant;                    // 9
};
static_assert(sizeof(MessageBusFunctions) == 10 * sizeof(void*), "an array of ten entries");

}  // namespace Kelto
