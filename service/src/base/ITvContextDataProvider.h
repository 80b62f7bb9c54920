// The device-data cache as the SDKs ask it for named device items (hardware and software ids,
// the context-enrollment items).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

// Owned by the service object for its whole life; holders never delete it.
class ITvContextDataProvider {
public:
    // Adds to `items` the value of every name that is cached or could be collected; true
    // when `items` is not empty afterwards.
    virtual bool Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& items) = 0;
    // Context enrollment hands over the current network id; the device data does not depend on it.
    virtual int SetNetworkId(std::wstring networkId) = 0;
    // Kept for the slot layout; nothing calls them.
    virtual bool Reserved1() = 0;
    virtual bool Reserved2() = 0;

protected:
    ~ITvContextDataProvider() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
