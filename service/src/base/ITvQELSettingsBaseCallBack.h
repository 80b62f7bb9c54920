// The service settings that the SDKs read through the service object rather than from the
// registry themselves: the partner values of an application.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Torvan {
namespace TVQEL {

class ITvQELSettingsBaseCallBack {
public:
    virtual ~ITvQELSettingsBaseCallBack() = default;
    // Fills the (name, value) pairs in the order in which the settings first list each name;
    // true when they could be read.
    virtual bool GetPartnerValues(const std::wstring& appId,
                                  std::vector<std::pair<std::wstring, std::wstring>>& values) = 0;
};

}  // namespace TVQEL
}  // namespace Torvan
