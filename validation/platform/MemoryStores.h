// The library's own certificate stores, built from its embedded store table: each store an
// in-memory store of the table's certificates plus the current user's system store of the same
// name, and the privilege flags a certificate found in it grants. The list is process-wide; its
// head is the store added last.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <cstddef>
#include <cstdint>

#include "validation/platform/TrustApiTable.h"

namespace validation {

// Builds the stores of `table` through `api`, which must outlive them. A second call while the
// stores exist builds nothing and returns TRUE. FALSE when the table is not version 1 or an
// in-memory store cannot be made; then nothing built stays, so a later call starts afresh.
BOOL InitializeMemoryStores(const TrustApiTable& api, const uint8_t* table, size_t size);
void FreeMemoryStores();
bool MemoryStoresExist();

// The OR of the flags of every store holding a certificate whose DER encoding equals
// `certificate`'s (0 when none). Issuer and serial number alone are not a match: a root made to
// copy them would otherwise take the privilege of the one it imitates.
void GetStorePrivileges(PCCERT_CONTEXT certificate, uint32_t* flags);

// The in-memory stores whose flags are not 0, in list order: how many there are, and up to
// `capacity` of them in `stores`. A trust call hands them over as additional stores.
uint32_t GetPrivilegedStores(HCERTSTORE* stores, uint32_t capacity);

}  // namespace validation
