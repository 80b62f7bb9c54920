/*
 * Builds a table of CryptoAPI functions by walking a list of names and writing each address into
 * the slot with the same index. CreateTrustApiTable loads wintrust, crypt32 and the preloaded
 * libraries in turn, and a failed binding sends the partly filled table through FreeTrustApiTable.
 * The table owns its library references, so its functions must not be called once it has been
 * freed.
 */
#include "validation/platform/TrustApiTable.h"

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/SecureLoader.h"

namespace validation {

// The order must match the members of TrustApiTable, since name i fills slot i. A swapped pair
// would still bind but would call a function through the wrong type. The rows follow the
// libraries: 18 names from wintrust, 9 from crypt32 and 1 from ncrypt.
const char* const kTrustTableNames[kTrustTableEntryPoints] = {
    "CryptCATAdminAcquireContext", "CryptCATAdminReleaseContext", "CryptCATAdminReleaseCatalogContext",
    "CryptCATCatalogInfoFromContext", "CryptCATAdminEnumCatalogFromHash", "CryptCATAdminCalcHashFromFileHandle",
    "WinVerifyTrust", "WTHelperGetProvCertFromChain", "WTHelperGetProvSignerFromChain",
    "WTHelperProvDataFromStateData", "CryptCATAdminAddCatalog", "CryptCATOpen", "CryptCATEnumerateMember",
    "CryptCATClose", "CryptCATGetMemberInfo", "CryptCATEnumerateCatAttr", "CryptCATEnumerateAttr",
    "CryptCATAdminRemoveCatalog",
    "CertCloseStore", "CertOpenStore", "CertDeleteCertificateFromStore", "CertCompareCertificate",
    "CertEnumCertificatesInStore", "CertAddSerializedElementToStore", "CertNameToStrW", "CertGetNameStringW",
    "CertFreeCertificateContext",
    "NCryptFreeObject",
};

// Loaded from the system folder now, so the crypto libraries' own later loads find them there.
const wchar_t* const kTrustTablePreloadNames[kTrustTablePreloads] = {
    L"ncrypt.dll", L"rpcrt4.dll", L"cryptsp.dll", L"profapi.dll", L"winsta.dll",
    L"userenv.dll", L"ole32.dll", L"rsaenh.dll", L"bcryptprimitives.dll",
};

namespace {

constexpr unsigned kWintrustEntries = 18;
constexpr unsigned kCrypt32Entries = 9;

// The table's entry points in slot order, viewed as untyped slots.
void** Slots(TrustApiTable* table)
{
    // This checks that exactly 28 pointer-sized slots precede the module handles; it cannot check
    // their order.
    static_assert(offsetof(TrustApiTable, modules) == kTrustTableEntryPoints * sizeof(void*));
    return reinterpret_cast<void**>(table);
}

bool BindRange(TrustApiTable* table, HMODULE module, unsigned first, unsigned count)
{
    // For crypt32, first is 18 and count is 9, so slots 18 to 26 are filled and slot 27 is left
    // for ncrypt.
    for (unsigned i = first; i < first + count; ++i) {
        FARPROC proc = BindEntryPoint(module, kTrustTableNames[i]);
        if (!proc) {
            Trace(TraceLevel::Error, L"trust API table: %S is missing (%u)", kTrustTableNames[i], GetLastError());
            return false;
        }
        Slots(table)[i] = reinterpret_cast<void*>(proc);
    }
    return true;
}

}  // namespace

TrustApiTable* CreateTrustApiTable()
{
    HMODULE wintrust = SecureLoadSystemDLL(L"wintrust.dll");
    if (!wintrust) {
        Trace(TraceLevel::Error, L"trust API table: wintrust.dll not loaded (%u)", GetLastError());
        return nullptr;
    }
    auto* table = static_cast<TrustApiTable*>(AllocMemory(sizeof(TrustApiTable)));
    if (!table) {
        // No table holds the handle yet, so it has to be released by hand; from modules[0] on,
        // FreeTrustApiTable does it.
        FreeLibrary(wintrust);
        return nullptr;
    }
    // Cleanup after a partial build relies on unused module handles being null, and so does a null
    // NCryptFreeObject when ncrypt.dll is absent.
    std::memset(table, 0, sizeof *table);
    table->modules[0] = wintrust;
    bool bound = BindRange(table, wintrust, 0, kWintrustEntries);
    if (bound) {
        table->modules[1] = SecureLoadSystemDLL(L"crypt32.dll");
        bound = table->modules[1] && BindRange(table, table->modules[1], kWintrustEntries, kCrypt32Entries);
    }
    if (bound) {
        // The preloads take modules[2] to modules[10], with ncrypt.dll first. A preload that fails
        // leaves a null handle and does not fail the table.
        for (unsigned i = 0; i < kTrustTablePreloads; ++i)
            table->modules[2 + i] = SecureLoadSystemDLL(kTrustTablePreloadNames[i]);
        // ncrypt.dll may be absent; when present it must have the function.
        if (table->modules[2])
            bound = BindRange(table, table->modules[2], kWintrustEntries + kCrypt32Entries, 1);
    }
    if (!bound) {
        FreeTrustApiTable(table);
        return nullptr;
    }
    return table;
}

void FreeTrustApiTable(TrustApiTable* table)
{
    if (!table)
        return;
    for (HMODULE module : table->modules) {
        if (module)
            FreeLibrary(module);
    }
    FreeMemory(table);
}

}  // namespace validation
