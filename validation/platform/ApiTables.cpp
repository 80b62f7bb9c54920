/*
 * Describes the system functions that are looked up at run time, one table class per library. Each
 * constructor passes its base a library name and an array of entries that pair an export's name
 * with the member pointer to fill. The accessors at the end hand out shared instances by
 * reference. The entries hold addresses inside their own object, so a copied table would still
 * point at the members of the one it came from.
 */
#include "validation/platform/ApiTables.h"

namespace validation {
namespace {

// Gives the address of a typed function pointer as a plain `void**`, so that members of different
// signatures fit into one entry type.
template <typename Fn>
void** Slot(Fn& member)
{
    return reinterpret_cast<void**>(&member);
}

// Has the signature and calling convention shared by the five SRW lock functions, so it can stand
// in for each of them; the call returns without locking.
VOID WINAPI NoSrwOperation(PSRWLOCK) {}

}  // namespace

// The member's own name becomes the lookup string, so it must match the export letter for letter;
// renaming a member changes what is looked up.
#define QEL_ENTRY(member) Entry{#member, Slot(member), nullptr}
#define QEL_ENTRY_DEFAULT(member, fallback) Entry{#member, Slot(member), reinterpret_cast<void*>(fallback)}

// The base is constructed before `entries_` is filled, so its constructor may keep the address but
// must not read the entries. The count must equal the number of entries listed; adding one means
// changing both.
NtdllApi::NtdllApi()
    : DynamicApiTable(L"ntdll.dll", entries_, 12),
      entries_{QEL_ENTRY(NtCreateFile),
               QEL_ENTRY(NtQueryInformationFile),
               QEL_ENTRY(NtSetInformationFile),
               QEL_ENTRY(RtlInitUnicodeString),
               QEL_ENTRY(RtlFreeUnicodeString),
               QEL_ENTRY(RtlNtStatusToDosError),
               QEL_ENTRY(RtlDosPathNameToNtPathName_U),
               QEL_ENTRY(RtlGetVersion),
               QEL_ENTRY(NtReadFile),
               QEL_ENTRY(NtQueryDirectoryFile),
               QEL_ENTRY(RtlCompareUnicodeString),
               QEL_ENTRY(RtlUpcaseUnicodeString)}
{
}

// The members start out as the stub and the entries name it as fallback as well, so these pointers
// are callable even before the table is loaded.
Kernel32SrwApi::Kernel32SrwApi()
    : DynamicApiTable(L"kernel32.dll", entries_, 5),
      InitializeSRWLock(NoSrwOperation),
      AcquireSRWLockExclusive(NoSrwOperation),
      ReleaseSRWLockExclusive(NoSrwOperation),
      AcquireSRWLockShared(NoSrwOperation),
      ReleaseSRWLockShared(NoSrwOperation),
      entries_{QEL_ENTRY_DEFAULT(InitializeSRWLock, NoSrwOperation),
               QEL_ENTRY_DEFAULT(AcquireSRWLockExclusive, NoSrwOperation),
               QEL_ENTRY_DEFAULT(ReleaseSRWLockExclusive, NoSrwOperation),
               QEL_ENTRY_DEFAULT(AcquireSRWLockShared, NoSrwOperation),
               QEL_ENTRY_DEFAULT(ReleaseSRWLockShared, NoSrwOperation)}
{
}

SfcApi::SfcApi() : DynamicApiTable(L"sfc.dll", entries_, 1), entries_{QEL_ENTRY(SfcIsFileProtected)} {}

SharedCacheApi::SharedCacheApi()
    : DynamicApiTable(L"common-cache.dll", entries_, 6),
      entries_{QEL_ENTRY(SharedCacheInit),
               QEL_ENTRY(SharedCacheRelease),
               QEL_ENTRY(SharedCacheQuery),
               QEL_ENTRY(SharedCacheFreeQuery),
               QEL_ENTRY(SharedCacheWrite),
               QEL_ENTRY(SharedCacheErrorToString)}
{
}

BcryptApi::BcryptApi()
    : DynamicApiTable(L"bcrypt.dll", entries_, 6),
      entries_{QEL_ENTRY(BCryptOpenAlgorithmProvider),
               QEL_ENTRY(BCryptCloseAlgorithmProvider),
               QEL_ENTRY(BCryptCreateHash),
               QEL_ENTRY(BCryptHashData),
               QEL_ENTRY(BCryptFinishHash),
               QEL_ENTRY(BCryptDestroyHash)}
{
}

CryptMessageApi::CryptMessageApi()
    : DynamicApiTable(L"crypt32.dll", entries_, 7),
      entries_{QEL_ENTRY(CryptVerifyDetachedMessageSignature),
               QEL_ENTRY(CryptVerifyMessageSignature),
               QEL_ENTRY(CryptDecodeObjectEx),
               QEL_ENTRY(CertAddEncodedCertificateToStore),
               QEL_ENTRY(CertCreateCertificateContext),
               QEL_ENTRY(CertSerializeCertificateStoreElement),
               QEL_ENTRY(CertFreeCertificateContext)}
{
}

XmlLiteApi::XmlLiteApi() : DynamicApiTable(L"xmllite.dll", entries_, 1), entries_{QEL_ENTRY(CreateXmlReader)} {}

#undef QEL_ENTRY
#undef QEL_ENTRY_DEFAULT

// Function-local instances: each is built on first use and freed at library unload.
NtdllApi& DriverLinkNtdll()
{
    // This instance is separate from those of the other two ntdll accessors: each has its own
    // entries and pointers. C++ makes the first construction of a local static thread-safe.
    static NtdllApi instance;
    return instance;
}

NtdllApi& FileNtdll()
{
    static NtdllApi instance;
    return instance;
}

NtdllApi& SystemNtdll()
{
    static NtdllApi instance;
    return instance;
}

SfcApi& Sfc()
{
    static SfcApi instance;
    return instance;
}

BcryptApi& Bcrypt()
{
    static BcryptApi instance;
    return instance;
}

CryptMessageApi& CryptMessages()
{
    static CryptMessageApi instance;
    return instance;
}

XmlLiteApi& XmlLite()
{
    static XmlLiteApi instance;
    return instance;
}

}  // namespace validation
