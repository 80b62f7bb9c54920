// The local engine under test: initialised with the tests' store table and a cache file of the
// test's choosing, its trust table swapped for one whose catalog calls follow a script (admin
// contexts, enumeration per subsystem, catalog information, the catalog choice of WinVerifyTrust,
// the catalog hash), counting every call. Embedded signatures still go to the real provider.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "tests/validation/platform/TestStoreTable.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/LocalEngine.h"

namespace validation::testing {

struct ScriptedCatalog {
    ScriptedCatalog(std::wstring path, LONG result, Bytes hash = {}, std::function<void()> whileVerified = {})
        : path(std::move(path)), result(result), hash(std::move(hash)), whileVerified(std::move(whileVerified))
    {
    }

    std::wstring path;
    LONG result;
    Bytes hash;                          // the one hash it holds; empty: any hash
    std::function<void()> whileVerified;  // runs inside its WinVerifyTrust call
};

struct CatalogScript {
    std::vector<ScriptedCatalog> subsystems[2];
    bool acquireFails[2] = {false, false};
    std::function<void()> whileEnumerating;
    DWORD calcHashError = 0;  // non-zero: the catalog hash fails with it
    bool realCalcHash = true;  // otherwise a fixed 20-byte hash
    bool moveFilePosition = false;  // the embedded-signature call leaves the file's position elsewhere
    TrustApiTable real{};

    // What the engine asked for.
    unsigned acquireCalls[2] = {0, 0};
    unsigned enumCalls[2] = {0, 0};
    unsigned infoCalls = 0;
    unsigned catalogVerifyCalls = 0;
    unsigned catalogCloseCalls = 0;
    unsigned fileVerifyCalls = 0;
    unsigned calcHashCalls = 0;
    unsigned catalogReleases = 0;
    unsigned adminReleases = 0;
    unsigned catalogsHandedOut = 0;
    std::vector<std::wstring> verifiedCatalogs;
    std::vector<std::wstring> memberTags;
    std::vector<GUID> catalogActions;
    std::vector<bool> memberPathGiven;
    std::vector<HANDLE> fileHandles;  // of each embedded-signature call

    unsigned CatalogCalls() const
    {
        return acquireCalls[0] + acquireCalls[1] + enumCalls[0] + enumCalls[1] + infoCalls + catalogVerifyCalls;
    }
};

inline CatalogScript*& Catalogs()
{
    static CatalogScript* script = nullptr;
    return script;
}

inline size_t SubsystemOf(HCATADMIN admin)
{
    return reinterpret_cast<uintptr_t>(admin) - 1;
}

inline BOOL WINAPI ScriptedAcquire(HCATADMIN* admin, const GUID* subsystem, DWORD)
{
    static const GUID kDriver = DRIVER_ACTION_VERIFY;
    size_t index = IsEqualGUID(*subsystem, kDriver) ? 0 : 1;
    CatalogScript& s = *Catalogs();
    ++s.acquireCalls[index];
    if (s.acquireFails[index])
        return FALSE;
    *admin = reinterpret_cast<HCATADMIN>(index + 1);
    return TRUE;
}

inline BOOL WINAPI ScriptedReleaseAdmin(HCATADMIN, DWORD)
{
    ++Catalogs()->adminReleases;
    return TRUE;
}

inline BOOL WINAPI ScriptedReleaseCatalog(HCATADMIN, HCATINFO, DWORD)
{
    ++Catalogs()->catalogReleases;
    return TRUE;
}

// Like the system's: the catalog before is released, the next one holding the hash comes back.
inline HCATINFO WINAPI ScriptedEnum(HCATADMIN admin, BYTE* hash, DWORD length, DWORD, HCATINFO* previous)
{
    CatalogScript& s = *Catalogs();
    size_t index = SubsystemOf(admin);
    ++s.enumCalls[index];
    if (s.whileEnumerating)
        s.whileEnumerating();
    std::vector<ScriptedCatalog>& list = s.subsystems[index];
    size_t next = 0;
    if (previous && *previous) {
        next = static_cast<size_t>(reinterpret_cast<ScriptedCatalog*>(*previous) - list.data()) + 1;
        ++s.catalogReleases;
        *previous = nullptr;
    }
    for (; next < list.size(); ++next) {
        const Bytes& held = list[next].hash;
        if (held.empty() || held == Bytes(hash, hash + length)) {
            ++s.catalogsHandedOut;
            return reinterpret_cast<HCATINFO>(&list[next]);
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}

inline BOOL WINAPI ScriptedCatalogInfo(HCATINFO catalog, CATALOG_INFO* info, DWORD)
{
    ++Catalogs()->infoCalls;
    const std::wstring& path = reinterpret_cast<ScriptedCatalog*>(catalog)->path;
    if (path.empty())
        return FALSE;
    wcsncpy(info->wszCatalogFile, path.c_str(), MAX_PATH - 1);
    return TRUE;
}

inline BOOL WINAPI ScriptedCalcHash(HANDLE file, DWORD* size, BYTE* hash, DWORD flags)
{
    CatalogScript& s = *Catalogs();
    ++s.calcHashCalls;
    if (s.calcHashError) {
        SetLastError(s.calcHashError);
        return FALSE;
    }
    if (s.realCalcHash)
        return s.real.CryptCATAdminCalcHashFromFileHandle(file, size, hash, flags);
    if (!hash || *size < 20) {
        *size = 20;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    for (DWORD i = 0; i < 20; ++i)
        hash[i] = static_cast<BYTE>(0xA0 + i);
    *size = 20;
    return TRUE;
}

// The catalog choice follows the script (and the signer script for its provider data); every
// other choice goes to the real provider.
inline LONG WINAPI CatalogWinVerifyTrust(HWND window, GUID* action, LPVOID raw)
{
    CatalogScript& s = *Catalogs();
    auto* data = static_cast<WINTRUST_DATA*>(raw);
    if (data->dwUnionChoice != WTD_CHOICE_CATALOG) {
        if (data->dwStateAction == WTD_STATEACTION_CLOSE)
            return s.real.WinVerifyTrust(window, action, raw);
        ++s.fileVerifyCalls;
        HANDLE file = data->dwUnionChoice == WTD_CHOICE_FILE ? data->pFile->hFile : nullptr;
        s.fileHandles.push_back(file);
        LONG result = s.real.WinVerifyTrust(window, action, raw);
        if (s.moveFilePosition && file)
            SetFilePointer(file, 100, nullptr, FILE_BEGIN);
        return result;
    }
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        ++s.catalogCloseCalls;
        return ScriptedWinVerifyTrust(window, action, raw);
    }
    ++s.catalogVerifyCalls;
    std::wstring path = data->pCatalog->pcwszCatalogFilePath;
    s.verifiedCatalogs.push_back(path);
    s.memberTags.push_back(data->pCatalog->pcwszMemberTag);
    s.catalogActions.push_back(*action);
    s.memberPathGiven.push_back(data->pCatalog->pcwszMemberFilePath != nullptr);
    for (auto& list : s.subsystems) {
        for (ScriptedCatalog& catalog : list) {
            if (catalog.path == path) {
                Script()->result = catalog.result;
                if (catalog.whileVerified)
                    catalog.whileVerified();
            }
        }
    }
    return ScriptedWinVerifyTrust(window, action, raw);
}

// The provider data helpers answer for the script's state and pass real states on.
inline CRYPT_PROVIDER_DATA* WINAPI DispatchProvData(HANDLE state)
{
    if (Script() && state == reinterpret_cast<HANDLE>(&Script()->provider))
        return ScriptedProvData(state);
    return Catalogs()->real.WTHelperProvDataFromStateData(state);
}

inline CRYPT_PROVIDER_SGNR* WINAPI DispatchSigner(CRYPT_PROVIDER_DATA* data, DWORD index, BOOL counter, DWORD at)
{
    if (Script() && data == &Script()->provider)
        return ScriptedSigner(data, index, counter, at);
    return Catalogs()->real.WTHelperGetProvSignerFromChain(data, index, counter, at);
}

inline CRYPT_PROVIDER_CERT* WINAPI DispatchCert(CRYPT_PROVIDER_SGNR* signer, DWORD index)
{
    if (Script()) {
        for (CRYPT_PROVIDER_SGNR& own : Script()->signers) {
            if (signer == &own)
                return ScriptedCert(signer, index);
        }
    }
    return Catalogs()->real.WTHelperGetProvCertFromChain(signer, index);
}

// Windows File Protection as it answers for a file it guards, for Sfc().SfcIsFileProtected.
inline BOOL WINAPI AlwaysProtected(HANDLE, LPCWSTR)
{
    return TRUE;
}

// A temporary file of the test's own, removed at the end.
struct TempFile {
    explicit TempFile(const wchar_t* prefix = L"qe")
    {
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        GetTempFileNameW(folder, prefix, 0, name);
        path = name;
    }
    ~TempFile() { DeleteFileW(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::wstring path;
};

// The engine initialised for one test, with the scripted catalog calls in its trust table.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { StartEngine(); }
    void TearDown() override { StopEngine(); }

    void StartEngine(const wchar_t* cacheFile = nullptr)
    {
        size_t size = 0;
        sources_.storeTable = TestStoreTable(&size);
        sources_.storeTableSize = size;
        sources_.cacheFile = cacheFile ? cacheFile : noCache_.path.c_str();
        DeleteFileW(noCache_.path.c_str());
        SetEngineSources(&sources_);
        ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
        catalogs_.real = *Engine().trust;
        table_ = catalogs_.real;
        table_.CryptCATAdminAcquireContext = ScriptedAcquire;
        table_.CryptCATAdminReleaseContext = ScriptedReleaseAdmin;
        table_.CryptCATAdminReleaseCatalogContext = ScriptedReleaseCatalog;
        table_.CryptCATAdminEnumCatalogFromHash = ScriptedEnum;
        table_.CryptCATCatalogInfoFromContext = ScriptedCatalogInfo;
        table_.CryptCATAdminCalcHashFromFileHandle = ScriptedCalcHash;
        table_.WinVerifyTrust = CatalogWinVerifyTrust;
        table_.WTHelperProvDataFromStateData = DispatchProvData;
        table_.WTHelperGetProvSignerFromChain = DispatchSigner;
        table_.WTHelperGetProvCertFromChain = DispatchCert;
        boundTable_ = Engine().trust;
        Engine().trust = &table_;
        Catalogs() = &catalogs_;
        Script() = &signers_;
        signers_.chains = {{signer_.context, root_.context}};
        savedSfc_ = Sfc().SfcIsFileProtected;
    }

    void StopEngine()
    {
        if (!boundTable_)
            return;
        Sfc().SfcIsFileProtected = savedSfc_;
        Engine().trust = boundTable_;
        boundTable_ = nullptr;
        CleanupEngine();
        SetEngineSources(nullptr);
        Catalogs() = nullptr;
        Script() = nullptr;
    }

    // The catalog hash the real trust provider computes for a file.
    Bytes RealCatalogHash(const std::wstring& path)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        BYTE hash[64];
        DWORD size = sizeof hash;
        BOOL ok = catalogs_.real.CryptCATAdminCalcHashFromFileHandle(file, &size, hash, 0);
        CloseHandle(file);
        return ok ? Bytes(hash, hash + size) : Bytes();
    }

    TempFile noCache_{L"qn"};
    EngineSources sources_{};
    CatalogScript catalogs_;
    ScriptedTrust signers_;
    TrustApiTable table_{};
    TrustApiTable* boundTable_ = nullptr;
    SfcIsFileProtectedFn savedSfc_ = nullptr;
    Certificate root_{PkiCertificate(L"ca.pem")};
    Certificate signer_{PkiCertificate(L"cs.pem")};
};

}  // namespace validation::testing
