// The exports of TvQELMsgBusDLL.dll, bound by name by the service's message-bus publisher.
#include "msgbus/dll/TvQELMsgBusImpl.h"

extern "C" {

ITvQELMsgBusInstance* __cdecl CreateInstance() { return TvQELMsgBusCreateInstance(); }

void __cdecl DestroyInstance(ITvQELMsgBusInstance* instance) { TvQELMsgBusDestroyInstance(instance); }

}  // extern "C"
