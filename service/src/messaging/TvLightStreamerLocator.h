// Asks the Lightstreamer name service which streaming servers this device may use.
#pragma once

#include "base/JsonUtils.h"
#include "runtime/TvComponent.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvLightStreamerLocator : public TvComponent {
public:
    CTvLightStreamerLocator();

    // The base URLs of the streaming servers, each ending in "/"; empty when anything fails. Only
    // https servers are taken: the session request carries the device's tokens.
    std::vector<std::wstring> Execute(const std::wstring& nameServiceBase);
    // The answer's root is the array of server URLs.
    void Serialize(jsonutils::Direction direction, jsonutils::Value& value, jsonutils::Allocator& allocator);

private:
    std::vector<std::wstring> m_servers;
};

}  // namespace Torvan::TVQEL
