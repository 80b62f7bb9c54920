// What the home-network worker's event sink hands on: every event the product reports.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

namespace Torvan::TVQEL {

class ILumoListener {
public:
    // `data` is a one-dimensional array of VARIANT owned by the caller for the call's length;
    // the listener copies what it keeps. May be called on several COM threads at once.
    virtual void OnEvent(std::int32_t type, SAFEARRAY* data) = 0;

protected:
    ~ILumoListener() = default;
};

}  // namespace Torvan::TVQEL
