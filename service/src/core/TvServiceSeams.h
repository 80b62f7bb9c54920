// The sinks and workers of the device-data collection and the home-network integration, which the
// service object drives but which are not part of this build yet: the service holds them through
// these interfaces and runs without them (a null worker is simply not started).
#pragma once

#include "base/IFtNotification.h"
#include "base/ITvContextDataProvider.h"

#include <map>
#include <string>

namespace Torvan::TVQEL {

// What the home-network worker reports.
class ILumoListener {
public:
    virtual void OnEvent(std::int32_t type, const std::wstring& data) = 0;

protected:
    ~ILumoListener() = default;
};

// A background worker the service starts and stops with itself.
class ITvBackgroundWorker {
public:
    virtual ~ITvBackgroundWorker() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
};

// The device-data cache until the device-data collection exists: it knows no items.
class CTvEmptyContextData final : public ITvContextDataProvider {
public:
    bool Get(const std::vector<std::wstring>&, std::map<std::wstring, std::wstring>& items) override {
        return !items.empty();
    }
    int SetNetworkId(std::wstring) override { return 0; }
    bool Reserved1() override { return false; }
    bool Reserved2() override { return false; }
};

}  // namespace Torvan::TVQEL
