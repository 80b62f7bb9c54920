// The request record the library's request exports read, built as a caller builds it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "validation/platform/ValidationExports.h"

namespace validation::testing {

// `length` < 0 takes the path's own length for the path length field.
inline std::vector<uint8_t> RequestRecord(const std::wstring& path, uint32_t version = kRequestVersion,
                                          uint32_t options = 0, uint64_t requestTag = 0, uint64_t fileKey = 0,
                                          int64_t length = -1)
{
    std::vector<uint8_t> request(kRequestPathOffset + (path.size() + 1) * sizeof(wchar_t));
    uint32_t units = length < 0 ? static_cast<uint32_t>(path.size()) : static_cast<uint32_t>(length);
    std::memcpy(request.data() + kRequestTagOffset, &requestTag, 8);
    std::memcpy(request.data() + kRequestVersionOffset, &version, 4);
    std::memcpy(request.data() + kRequestOptionsOffset, &options, 4);
    std::memcpy(request.data() + kRequestPathLengthOffset, &units, 4);
    std::memcpy(request.data() + kRequestFileKeyOffset, &fileKey, 8);
    std::memcpy(request.data() + kRequestPathOffset, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return request;
}

}  // namespace validation::testing
