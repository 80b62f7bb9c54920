// The document of one device upload: the devices (remote ones first, this machine last) and the
// networks with their sightings.
#pragma once

#include "cdc/CdcRecords.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct CdcUploadRequest {
    std::vector<CdcDeviceRecord> devices;
    std::vector<CdcNetworkRecord> networks;

    // Indented JSON; false (and `text` empty) when it could not be written.
    bool ToJson(std::wstring& text) const;
};

}  // namespace Torvan::TVQEL
