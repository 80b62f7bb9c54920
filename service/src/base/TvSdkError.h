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

    // Sets both fields: the one way a failing operation fills the record.
    void Set(std::int64_t failureCode, std::wstring text) {
        code = failureCode;
        message = std::move(text);
    }

    // The HRESULT a COM shim returns for this failure (FACILITY_ITF, severity error).
    std::uint32_t ToHResult() const {
        const std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu);
        return 0x80040000u | (low + 0x300u);
    }
};

}  // namespace TVQEL
}  // namespace Torvan
