// Registry reads of the message-bus library (HKLM), behind one replaceable object: 0 on
// success, MODULE_STATUS_UNSUCCESSFUL when the key cannot be opened or the value read.
#pragma once

#include "msgbus/message/ModuleStatus.h"

#include <windows.h>

#include <string>

namespace Kelto {

class RegistryAPI {
public:
    virtual ~RegistryAPI() = default;
    // At most 260 characters.
    virtual ModuleStatus readString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value);
    virtual ModuleStatus readDword(const std::wstring& keyPath, const std::wstring& valueName, DWORD& value);
};

}  // namespace Kelto
