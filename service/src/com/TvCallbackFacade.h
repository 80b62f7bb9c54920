// The subscription callback the cloud data shim hands to the cloud data SDK: it calls the
// client's script function with the service's new data, from whichever SDK thread delivers it.
#pragma once

#include "base/TvJSFunction.h"
#include "cdc/ITvCdcCallback.h"

#include <memory>
#include <string>

namespace Torvan::TVQEL::ComServer {

class CTvCallbackFacade : public ITvCdcCallback {
public:
    explicit CTvCallbackFacade(std::shared_ptr<CTvJSFunction> function) : m_function(std::move(function)) {}

    // True when the script function was invoked successfully; a failure of any kind is false.
    bool operator()(const std::wstring& data);
    bool OnData(const std::wstring& data) override { return (*this)(data); }

private:
    std::shared_ptr<CTvJSFunction> m_function;
};

}  // namespace Torvan::TVQEL::ComServer
