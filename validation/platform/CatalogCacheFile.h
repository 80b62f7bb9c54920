// The catalog cache's platform side: its lock, and loading "zkr_catcache" from the 64-bit install
// folder of the maker's system-core product.
#pragma once

#include "validation/core/CatalogCache.h"

namespace validation {

constexpr wchar_t kCatalogCacheFileName[] = L"zkr_catcache";

// False when the file is missing, of another version, incomplete or damaged (what loaded stays).
bool LoadCatalogCache(CatalogCache* cache);
// The same from a file of the caller's choosing.
bool LoadCatalogCacheFile(CatalogCache* cache, const wchar_t* path);

}  // namespace validation
