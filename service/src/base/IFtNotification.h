// What the device-data worker reports once it has collected the silent enrollment's items.
#pragma once

#include <map>
#include <string>

namespace Torvan::TVQEL {

class IFtNotification {
public:
    virtual void OnDeviceDataCollected(const std::map<std::wstring, std::wstring>& items) = 0;

protected:
    ~IFtNotification() = default;
};

}  // namespace Torvan::TVQEL
