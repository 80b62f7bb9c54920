/*
 * Decides whether a file may be used, by asking the product's validation library first and the
 * built-in signer list second, and remembers the answer. Checks that start from a code address or
 * a COM object are reduced to a module path and end in the same Verifier, one per process. Its
 * cache and product version share one mutex, which is not held while a file is being judged.
 * QueryValidationControl depends on the version that GetValidationControl stored, so the two run
 * in that order. Secure object creation runs the object check on the class factory before asking
 * it for an instance.
 */
#include "moduletrust/ModuleTrust.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/NotComDllLoader.h"
#include "moduletrust/TrustHandles.h"

#include "Logging/LocalPath.h"

#include <psapi.h>

#include <cwchar>
#include <iterator>
#include <memory>
#include <new>

namespace ModuleTrust {

namespace {

constexpr DWORD kDefaultValidationVersion = 1504;
constexpr DWORD kModulePathCapacity = 260;
constexpr DWORD kMaxModules = 4096;

}  // namespace

bool Verifier::FileIdentity::operator==(const FileIdentity& other) const
{
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow &&
           sizeHigh == other.sizeHigh && sizeLow == other.sizeLow &&
           CompareFileTime(&lastWrite, &other.lastWrite) == 0;
}

// Asks for attributes alone and shares all access, so a file that others hold open for writing can
// still be identified. On false, the identity must not be compared or cached.
bool Verifier::ReadIdentity(const wchar_t* path, FileIdentity& identity)
{
    UniqueFile file(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.Get(), &info)) return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.indexHigh = info.nFileIndexHigh;
    identity.indexLow = info.nFileIndexLow;
    identity.sizeHigh = info.nFileSizeHigh;
    identity.sizeLow = info.nFileSizeLow;
    identity.lastWrite = info.ftLastWriteTime;
    return true;
}

DWORD Verifier::IsTrusted(const wchar_t* path)
{
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    try {
        // Callers hand in paths that clients chose (their image, their callback library): a file
        // anywhere but on a local fixed drive is never opened to be judged, and so never trusted.
        std::wstring local;
        if (Ostrel::ResolveLocalDrivePath(path, local) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
        FileIdentity before;
        // Without an identity the file is still judged, but the verdict is neither looked up nor
        // stored.
        const bool identified = ReadIdentity(path, before);
        if (identified) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_cache.find(path);
            // The key is the path text as given, so two spellings of one path get separate
            // entries. An entry with an outdated identity is skipped here and overwritten below.
            if (found != m_cache.end() && found->second.identity == before) return found->second.result;
        }

        // The lock is free by now, so two threads may judge the same new file at once; each stores
        // its own verdict and the later one stays.
        ZkrValidationControl* control = GetValidationControl();
        DWORD result = QueryValidationControl(path, control);
        // Either source is enough for trust. A missing control object counts as a refusal by the
        // library, which leaves the decision to the signer list.
        if (result != ERROR_SUCCESS) result = CheckBuiltInSigner(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;

        // A file that changed while it was judged keeps no verdict: the next check judges it again.
        FileIdentity after;
        if (identified && ReadIdentity(path, after) && after == before) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cache[path] = Verdict{before, result};
        }
        if (control) control->Release();
        return result;
    } catch (const std::bad_alloc&) {
        return ERROR_ACCESS_DENIED;
    }
}

// Returns a reference that the caller must release, or null. It runs again for each verdict not
// found in the cache, so a changed product version is picked up then.
ZkrValidationControl* Verifier::GetValidationControl()
{
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Mirrow", 0, KEY_READ | KEY_WOW64_32KEY, key.Put()) !=
        ERROR_SUCCESS)
        return nullptr;

    DWORD version = kDefaultValidationVersion;
    wchar_t text[65] = {};
    DWORD type = 0;
    // 128 bytes are 64 characters, one less than the array holds. Registry strings need not be
    // terminated, so the terminator goes to index 64 at the furthest.
    DWORD bytes = 128;
    if (RegQueryValueExW(key.Get(), L"mirrow_version", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        text[bytes / sizeof(wchar_t)] = L'\0';
        unsigned long major = 0, minor = 0;
        // Major and minor become one number: "15.5" gives 15 * 100 + 5 = 1505. Text that does not
        // parse keeps the default 1504.
        if (swscanf(text, L"%lu.%lu", &major, &minor) == 2 && major >= 15 && minor >= 4)
            version = static_cast<DWORD>(major * 100 + minor);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_validationVersion = version;
    }
    key.Reset();

    // The current name first, then the older one, from one load and check of the library.
    static const char* const kInterfaceNames[] = {"ZkrValidationControl2", "ZkrValidationControl"};
    void* control = nullptr;
    if (NotComDllGetFirstInterfaceFromFile(L"tvnzkra.dll", kInterfaceNames, std::size(kInterfaceNames), &control,
                                           nullptr) != ERROR_SUCCESS)
        return nullptr;
    return static_cast<ZkrValidationControl*>(control);
}

DWORD Verifier::QueryValidationControl(const wchar_t* path, ZkrValidationControl* control)
{
    if (!control) return ERROR_ACCESS_DENIED;
    DWORD version;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        version = m_validationVersion;
    }
    // Version 1505 switches both the request flag and the trust bit, and they must change
    // together. An answer of {0x2, 0x8} means trusted at 1505 but refused at 1504, where bit 0x1
    // is tested.
    const bool current = version >= 1505;
    // Starts at zero, so a query that fills in nothing reads as a refusal.
    DWORD words[2] = {0, 0};
    control->QueryFile(path, current ? 0x200 : 0x4, words);
    const DWORD trustBit = current ? 0x8 : 0x1;
    return (words[0] & 0x2) && (words[1] & trustBit) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Verifier& GetVerifier()
{
    // Built on the first call, once even when threads race for it, and shared by all callers from
    // then on.
    static Verifier verifier;
    return verifier;
}

void TouchVerifier()
{
    (void)GetVerifier();
}

DWORD IsFileTrusted(const wchar_t* path)
{
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    return GetVerifier().IsTrusted(path);
}

DWORD GetModulePathForAddress(const void* address, wchar_t* buffer)
{
    if (!address || !buffer) return ERROR_INVALID_PARAMETER;
    UniqueKernelHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
    if (!process) return GetLastError();
    std::unique_ptr<HMODULE[]> modules(new (std::nothrow) HMODULE[kMaxModules]);
    if (!modules) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD needed = 0;
    if (!EnumProcessModules(process.Get(), modules.get(), kMaxModules * sizeof(HMODULE), &needed))
        return GetLastError();
    // The system reports the size needed for all modules, which can exceed the array, so the count
    // is capped at what was really filled in.
    const DWORD count = needed / sizeof(HMODULE) < kMaxModules ? needed / sizeof(HMODULE) : kMaxModules;
    const auto target = reinterpret_cast<ULONG_PTR>(address);
    for (DWORD i = 0; i < count; ++i) {
        MODULEINFO info{};
        if (!GetModuleInformation(process.Get(), modules[i], &info, sizeof(info))) continue;
        const auto base = reinterpret_cast<ULONG_PTR>(info.lpBaseOfDll);
        // The lower bound is tested first because the subtraction is unsigned and would wrap. With
        // base 0x10000 and size 0x3000, 0x12FFF is inside and 0x13000 is not.
        if (target < base || target - base >= info.SizeOfImage) continue;
        const DWORD length = GetModuleFileNameExW(process.Get(), modules[i], buffer, kModulePathCapacity);
        // A name that filled the buffer may have been cut: it would name another file.
        if (length == 0 || length >= kModulePathCapacity - 1) {
            buffer[0] = L'\0';
            return ERROR_ACCESS_DENIED;
        }
        buffer[length] = L'\0';
        return ERROR_SUCCESS;
    }
    return ERROR_ACCESS_DENIED;
}

DWORD IsModuleAtAddressTrusted(const void* address)
{
    // Zeroed so that a failed lookup leaves an empty path, which IsFileTrusted refuses with 87.
    // The lookup's own error code is not passed on.
    wchar_t path[kModulePathCapacity + 4] = {};
    GetModulePathForAddress(address, path);
    return IsFileTrusted(path);
}

DWORD IsObjectModuleTrusted(IUnknown* object)
{
    const void* address = nullptr;
    if (object) {
        // A COM object begins with the pointer to its function table, and entry 0 is the code
        // address of QueryInterface. The object is only read here, none of its methods is called.
        void* const* table = *reinterpret_cast<void* const* const*>(object);
        if (table) address = table[0];
    }
    return IsModuleAtAddressTrusted(address);
}

HRESULT SecureCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object, bool secure,
                             REFIID preferredFactory)
{
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!secure) return CoCreateInstance(clsid, outer, context, iid, object);

    ISecureClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, preferredFactory, reinterpret_cast<void**>(&factory));
    // Any failure leads to the older interface, not just a missing one. If that attempt succeeds
    // but yields a null factory, the result becomes E_NOINTERFACE so that the caller never sees
    // success without an object.
    if (FAILED(hr) || !factory) {
        factory = nullptr;
        hr = CoGetClassObject(clsid, context, nullptr, kPreComponentizationFactoryIid,
                              reinterpret_cast<void**>(&factory));
        if (FAILED(hr) || !factory) return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    if (IsObjectModuleTrusted(factory) != ERROR_SUCCESS) {
        factory->Release();
        return E_ACCESSDENIED;
    }
    // No outer object: aggregation is not offered on the secure path.
    hr = factory->CreateInstance(iid, object);
    factory->Release();
    return hr;
}

}  // namespace ModuleTrust
