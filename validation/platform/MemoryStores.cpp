/*
 * Turns a store table into a process-wide linked list of certificate stores and works out which
 * privilege flags a certificate earns from them. InitializeMemoryStores walks the table with a
 * cursor, opens an in-memory and a system store per entry, fills the first from the table and
 * links the pair at the head of the list. Lookups walk that list under g_lock and reach CryptoAPI
 * through the table kept in g_api. g_lockCreated doubles as the mark that the stores are built, so
 * every public function tests it, and FreeMemoryStores clears it to allow a fresh build.
 */
#include "validation/platform/MemoryStores.h"

#include <cstring>
#include <new>

#include "validation/core/EmbeddedStoreTable.h"
#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

struct MemoryStore {
    MemoryStore* next;
    uint32_t flags;
    HCERTSTORE memory;
    // Null when the user's store could not be opened; lookups then skip it. `memory` is never null
    // in a linked node.
    HCERTSTORE system;
    wchar_t name[kStoreNameUnits + 1];
};

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

CRITICAL_SECTION g_lock;
bool g_lockCreated = false;
MemoryStore* g_stores = nullptr;
const TrustApiTable* g_api = nullptr;

bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    // The lengths are compared first, so memcmp never reads past the shorter encoding.
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// Enumerates the whole store so that every context it hands out is freed by the enumeration.
bool StoreHolds(HCERTSTORE store, PCCERT_CONTEXT certificate)
{
    bool found = false;
    PCCERT_CONTEXT current = nullptr;
    while ((current = g_api->CertEnumCertificatesInStore(store, current)) != nullptr) {
        if (!found && SameEncoding(current, certificate))
            found = true;
    }
    return found;
}

// A certificate that cannot be read or added is logged and skipped, so a store may end up with
// fewer certificates than its table entry while the build still succeeds.
void AddCertificates(HCERTSTORE memory, const StoreTableStore& source)
{
    for (uint32_t i = 0; i < source.certificateCount; ++i) {
        const uint8_t* element = nullptr;
        uint32_t size = 0;
        if (!StoreTableCursor::Certificate(source, i, &element, &size) ||
            !g_api->CertAddSerializedElementToStore(memory, element, size, CERT_STORE_ADD_REPLACE_EXISTING, 0,
                                                    CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, nullptr)) {
            Trace(TraceLevel::Warning, L"memory stores: certificate %u of \"%s\" not added (%u)", i, source.name,
                  GetLastError());
        }
    }
}

}  // namespace

BOOL InitializeMemoryStores(const TrustApiTable& api, const uint8_t* table, size_t size)
{
    if (g_lockCreated)
        return TRUE;
    InitializeCriticalSection(&g_lock);
    // Set before the first step that can fail: FreeMemoryStores returns at once without it, and a
    // failed build would keep its lock and its stores.
    g_lockCreated = true;
    g_api = &api;
    StoreTableCursor cursor;
    if (!cursor.Open(table, size)) {
        Trace(TraceLevel::Error, L"memory stores: the store table is not version %u", kStoreTableVersion);
        FreeMemoryStores();
        return FALSE;
    }
    StoreTableStore source;
    while (cursor.NextStore(&source)) {
        MemoryStore* node = new (std::nothrow) MemoryStore{};
        if (!node) {
            FreeMemoryStores();
            return FALSE;
        }
        std::memcpy(node->name, source.name, sizeof node->name);
        node->flags = source.flags;
        node->system = api.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, node->name);
        node->memory = api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        if (!node->memory) {
            Trace(TraceLevel::Error, L"memory stores: no in-memory store for \"%s\" (%u)", node->name,
                  GetLastError());
            // This node is not in the list yet, so FreeMemoryStores cannot reach it and it has to
            // be undone by hand.
            if (node->system)
                api.CertCloseStore(node->system, CERT_CLOSE_STORE_FORCE_FLAG);
            delete node;
            FreeMemoryStores();
            return FALSE;
        }
        AddCertificates(node->memory, source);
        EnterCriticalSection(&g_lock);
        // Linked only once filled, so a walk of the list never meets a half-built store.
        node->next = g_stores;
        g_stores = node;
        LeaveCriticalSection(&g_lock);
    }
    return TRUE;
}

void FreeMemoryStores()
{
    if (!g_lockCreated)
        return;
    EnterCriticalSection(&g_lock);
    MemoryStore* node = g_stores;
    g_stores = nullptr;
    LeaveCriticalSection(&g_lock);
    while (node) {
        MemoryStore* next = node->next;
        if (node->system)
            g_api->CertCloseStore(node->system, CERT_CLOSE_STORE_FORCE_FLAG);
        g_api->CertCloseStore(node->memory, CERT_CLOSE_STORE_FORCE_FLAG);
        delete node;
        node = next;
    }
    DeleteCriticalSection(&g_lock);
    g_lockCreated = false;
    // Cleared after the loop, because closing the stores still goes through it.
    g_api = nullptr;
}

bool MemoryStoresExist()
{
    return g_lockCreated;
}

void GetStorePrivileges(PCCERT_CONTEXT certificate, uint32_t* flags)
{
    *flags = 0;
    if (!g_lockCreated || !certificate)
        return;
    EnterCriticalSection(&g_lock);
    // After the first system match the remaining system stores are not searched, though their
    // in-memory stores still are. With flags 4 at the head and 1 behind it, a certificate in both
    // system stores and neither in-memory store gets 4, and one in both in-memory stores gets 5.
    bool systemMatched = false;
    for (MemoryStore* node = g_stores; node; node = node->next) {
        if (StoreHolds(node->memory, certificate))
            *flags |= node->flags;
        // One system-store match is enough for the whole call.
        if (!systemMatched && node->system && StoreHolds(node->system, certificate)) {
            *flags |= node->flags;
            systemMatched = true;
        }
    }
    LeaveCriticalSection(&g_lock);
}

uint32_t GetPrivilegedStores(HCERTSTORE* stores, uint32_t capacity)
{
    if (!g_lockCreated)
        return 0;
    uint32_t count = 0;
    EnterCriticalSection(&g_lock);
    for (MemoryStore* node = g_stores; node; node = node->next) {
        if (node->flags == 0)
            continue;
        // Counting goes on past the capacity so the caller learns the full number: with 3
        // privileged stores and room for 2, two handles are written and 3 is returned. The handles
        // are the list's own, not duplicates, so they are good only until FreeMemoryStores and the
        // caller must not close them.
        if (count < capacity)
            stores[count] = node->memory;
        ++count;
    }
    LeaveCriticalSection(&g_lock);
    return count;
}

}  // namespace validation
