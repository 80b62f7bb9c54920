// A client's subscription callback as the cloud-data object sees it. The service's COM shim wraps
// the client's callback object in one; tests use in-process ones.
#pragma once

#include <string>

namespace Torvan::TVQEL {

class ITvCdcCallback {
public:
    virtual ~ITvCdcCallback() = default;
    // True when the data was delivered; false when the subscriber is gone.
    virtual bool OnData(const std::wstring& data) = 0;
};

}  // namespace Torvan::TVQEL
