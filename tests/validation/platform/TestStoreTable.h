// The validation tests' store table, written at build time by the library's table tool from the
// test PKI: "Torvan Trust" (0x1) with the root and the code signer, "ZOV Trust" (0x9) with the
// code signer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace validation {

const uint8_t* TestStoreTable(size_t* size);

}  // namespace validation
