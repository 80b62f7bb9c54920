// The store table the library carries, written at build time from the settings
// QEL_VALIDATION_TORVAN_TRUST_CERTS and QEL_VALIDATION_ZOV_TRUST_CERTS: "Torvan Trust" first,
// then "ZOV Trust", in the layout of EmbeddedStoreTable.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace validation {

constexpr uint32_t kTorvanTrustFlags = 0x1;
constexpr uint32_t kZovTrustFlags = 0x9;

const uint8_t* EmbeddedStoreTable(size_t* size);

}  // namespace validation
