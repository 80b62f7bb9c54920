/*
 * Loads the catalog cache from disk and runs its lock as a critical section inside storage the
 * cache owns. LoadCatalogCache resolves the path and passes it to LoadCatalogCacheFile, which
 * opens the file, takes its size and lets LoadCatalogCacheFrom pull the bytes through
 * ReadFileSource. InitCacheLock must run before the first EnterCacheLock.
 */
#include "validation/platform/CatalogCacheFile.h"

#include <windows.h>

#include <new>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/PathRoutines.h"

namespace validation {

// The lock functions cast the storage bytes to a CRITICAL_SECTION, so smaller storage would be
// written past its end.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CacheLockStorage));

void InitCacheLock(CacheLockStorage* lock)
{
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock->bytes));
}

void DeleteCacheLock(CacheLockStorage* lock)
{
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock->bytes));
}

void EnterCacheLock(CacheLockStorage* lock)
{
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock->bytes));
}

void LeaveCacheLock(CacheLockStorage* lock)
{
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(lock->bytes));
}

bool LoadCatalogCacheFile(CatalogCache* cache, const wchar_t* path)
{
    // Share mode 0 keeps other openers out while the cache is read; the open fails if someone
    // already has the file open.
    const OwnedHandle file(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        Trace(TraceLevel::Info, L"catalog cache: %s not opened (%u)", path, GetLastError());
        return false;
    }
    uint64_t size = 0;
    return NT_SUCCESS(GetFileSizeByHandle(file.Get(), &size)) &&
           LoadCatalogCacheFrom(cache, ReadFileSource, file.Get(), size);
}

bool LoadCatalogCache(CatalogCache* cache)
{
    wchar_t path[MAX_PATH];
    if (!GetMirrowInstallDir(0, kCatalogCacheFileName, path, MAX_PATH)) {
        Trace(TraceLevel::Info, L"catalog cache: no install folder");
        return false;
    }
    return LoadCatalogCacheFile(cache, path);
}

}  // namespace validation
