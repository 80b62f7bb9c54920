// The fuzz tree's platform side: trace texts are rendered (so the formatter runs too) and
// dropped; the catalog cache's lock does nothing, since every target runs on one thread.
#include "validation/core/CatalogCache.h"
#include "validation/core/ValidationTrace.h"

namespace validation {

void WriteTraceText(TraceLevel, const wchar_t*) {}

void InitCacheLock(CacheLockStorage*) {}
void DeleteCacheLock(CacheLockStorage*) {}
void EnterCacheLock(CacheLockStorage*) {}
void LeaveCacheLock(CacheLockStorage*) {}

}  // namespace validation
