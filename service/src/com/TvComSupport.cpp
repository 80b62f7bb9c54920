/*
 * Supplies the string, error and type library helpers that the COM objects build on, and ties
 * their lifetime to the module's lock count. Type information is loaded on first use into a
 * process-wide cache guarded by a mutex, with GetModulePath locating the library inside this
 * module's own file.
 */
#include "com/TvComSupport.h"

#include "com/TvQELServiceModule.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace Torvan::TVQEL::ComServer {

HRESULT MakeSdkErrorHResult(std::int64_t code)
{
    // Code 5 gives 0x305 and so 0x80040305. Codes from 0 to 0xFCFF stay within the low 16 bits and
    // leave the facility part unchanged.
    return static_cast<HRESULT>(0x80040000u | static_cast<std::uint32_t>(code + 0x300));
}

std::wstring FromBstr(BSTR text)
{
    return text ? std::wstring(text) : std::wstring();
}

bool IsPresent(BSTR text)
{
    return text != nullptr && SysStringLen(text) != 0;
}

BSTR ToBstr(const std::wstring& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

void SetThreadErrorInfo(const std::wstring& description, const wchar_t* source)
{
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create)
        return;
    create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    create->SetSource(const_cast<LPOLESTR>(source));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
        // SetErrorInfo takes its own reference, so ours is released right after.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

void ClearThreadErrorInfo()
{
    SetErrorInfo(0, nullptr);
}

ModuleLockHolder::ModuleLockHolder()
{
    CTvQELServiceModule::Instance().Lock();
}

ModuleLockHolder::~ModuleLockHolder()
{
    CTvQELServiceModule::Instance().Unlock();
}

namespace {

// Kept for the life of the process: dual-interface calls may arrive until the very end.
struct TypeInfoCache {
    std::mutex mutex;
    bool loaded = false;
    ITypeLib* library = nullptr;
    std::vector<std::pair<IID, ITypeInfo*>> infos;
};

TypeInfoCache& Cache()
{
    // Allocated and never deleted, so no static destructor can release the type information while
    // late calls still use it.
    static TypeInfoCache* cache = new TypeInfoCache;
    return *cache;
}

}  // namespace

ITypeInfo* GetModuleTypeInfo(REFIID iid)
{
    TypeInfoCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.loaded) {
        // Set before the attempt, so a failed load is remembered and later calls return null
        // without trying again.
        cache.loaded = true;
        const std::wstring path = GetModulePath();
        if (!path.empty() && FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &cache.library)))
            cache.library = nullptr;
    }
    for (const auto& [known, info] : cache.infos) {
        if (IsEqualIID(known, iid))
            return info;
    }
    if (!cache.library)
        return nullptr;
    ITypeInfo* info = nullptr;
    if (FAILED(cache.library->GetTypeInfoOfGuid(iid, &info)) || !info)
        return nullptr;
    // The cache keeps the reference from GetTypeInfoOfGuid. Callers get a borrowed pointer and
    // must AddRef it before passing it on, as CTvDispatchImpl::GetTypeInfo does.
    cache.infos.emplace_back(iid, info);
    return info;
}

std::wstring GetModulePath()
{
    HMODULE self = nullptr;
    // Looking up by an address inside this code finds the DLL and not the host program. The
    // reference count is left unchanged, so there is no handle to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetModulePath), &self))
        return std::wstring();
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::wstring();
        // A truncated path returns the full buffer size, so only a smaller length is complete. The
        // buffer grows from 260 to 520 characters and so on until the path fits.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace Torvan::TVQEL::ComServer
