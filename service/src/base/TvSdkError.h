// Error out-parameter of the SDK objects' request operations. The COM shims turn a failure
// into the HRESULT 0x80040000 | (code + 0x300) (low 32 bits of the code) with the message as
// the error description.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan {
namespace TVQEL {

// The caller passes it zeroed; an operation writes both fields only when it fails.
struct TvSdkError {
    std::int64_t code = 0;  // 0: no error
    std::wstring message;
};

}  // namespace TVQEL
}  // namespace Torvan
