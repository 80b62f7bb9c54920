// A loaded JSON document that answers single values by a dotted, case-insensitive key path, each
// getter insisting on the JSON type it returns. The core API hands one to clients and uses one
// for policy item queries; the smart lookup COM shim wraps one.
#pragma once

#include "base/TvBase.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

class ITvSmartLookup : public ITvBase {
public:
    virtual bool SetData(std::wstring text) = 0;
    virtual bool GetRaw(std::wstring& out) = 0;
    virtual void GetType(std::wstring& out) = 0;
    virtual bool GetString(std::wstring keyPath, std::wstring& out) = 0;
    virtual bool GetNumeric(std::wstring keyPath, std::int32_t& out) = 0;
    virtual bool GetBoolean(std::wstring keyPath, bool& out) = 0;
    virtual bool GetObjectAsString(std::wstring keyPath, std::wstring& out) = 0;
    virtual bool GetDouble(std::wstring keyPath, double& out) = 0;
    virtual bool GetValueAsString(std::wstring keyPath, std::wstring& out) = 0;
    virtual ~ITvSmartLookup() = default;
};

}  // namespace Torvan::TVQEL
