// What the message-bus library hands the service: one publishing instance behind two plain C
// exports, "CreateInstance" and "DestroyInstance".
#pragma once

// One operation, no reference count and no virtual destructor: an instance ends only through
// the library's DestroyInstance.
class ITvQELMsgBusInstance {
public:
    // Sender alias, message name and data, each a NUL-terminated wide text the library copies;
    // true when the bus accepted the message.
    virtual bool Publish(const wchar_t* alias, const wchar_t* name, const wchar_t* data) = 0;

protected:
    ~ITvQELMsgBusInstance() = default;
};

// The exports, bound by name. CreateInstance returns null when the library has no bus;
// DestroyInstance ignores null.
using TvQELMsgBusCreateInstanceFn = ITvQELMsgBusInstance*(__cdecl*)();
using TvQELMsgBusDestroyInstanceFn = void(__cdecl*)(ITvQELMsgBusInstance*);
