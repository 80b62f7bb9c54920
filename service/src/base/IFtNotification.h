// What the device-data worker reports once it has collected the silent enrollment's items.
#pragma once

#include <map>
#include <string>

namespace Torvan::TVQEL {

class IFtNotification {
public:
    // False when something the items make had to be stored was refused: the worker hands the same
    // items over again later, until it is stored or the worker stops.
    virtual bool OnDeviceDataCollected(const std::map<std::wstring, std::wstring>& items) = 0;

protected:
    ~IFtNotification() = default;
};

}  // namespace Torvan::TVQEL
