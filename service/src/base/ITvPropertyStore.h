// The process-wide store of named properties (tb_cdcproperties) as the layers below the policy
// subsystem reach it. Held in ModuleConfig.
#pragma once

#include <string>

namespace Torvan {
namespace TVQEL {

// Not owned by its holders.
class ITvPropertyStore {
public:
    // True when the value was found.
    virtual bool Get(const std::wstring& name, std::wstring& value) = 0;
    // True when the value was written; false for an empty name.
    virtual bool Set(const std::wstring& name, const std::wstring& value) = 0;

protected:
    ~ITvPropertyStore() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
