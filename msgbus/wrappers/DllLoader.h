// Loads, binds and frees libraries for the message-bus library: a module the process already
// holds is reused with its count raised, a new one goes through the trusted load.
#pragma once

#include "msgbus/wrappers/DllAPI.h"

#include <memory>

namespace Kelto {

class DllLoader {
public:
    explicit DllLoader(std::shared_ptr<DllAPI> api = {});
    virtual ~DllLoader() = default;
    virtual bool loadDLL(const wchar_t* path, HMODULE* module);
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    virtual bool freeDLL(HMODULE module);

private:
    std::shared_ptr<DllAPI> m_api;
};

}  // namespace Kelto
