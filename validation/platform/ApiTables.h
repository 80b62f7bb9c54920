// The library's run-time bound entry points, one DynamicApiTable instance per module and user:
// ntdll (three instances), the kernel32 SRW lock functions (with do-nothing defaults), sfc.dll,
// the shared trust cache "common-cache.dll" (by full path), CNG, CRYPT32's message calls and XmlLite.
#pragma once

#include <windows.h>

#include <bcrypt.h>
#include <objidl.h>
#include <wincrypt.h>
#include <winternl.h>

#include "validation/platform/DynamicApiTable.h"

namespace validation {

using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtSetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using RtlInitUnicodeStringFn = VOID(NTAPI*)(PUNICODE_STRING, PCWSTR);
using RtlFreeUnicodeStringFn = VOID(NTAPI*)(PUNICODE_STRING);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);
using RtlDosPathNameToNtPathNameFn = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PWSTR*, PVOID);
using RtlGetVersionFn = NTSTATUS(NTAPI*)(PRTL_OSVERSIONINFOW);
using NtReadFileFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                      PLARGE_INTEGER, PULONG);
using NtQueryDirectoryFileFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                                ULONG, ULONG, BOOLEAN, PUNICODE_STRING, BOOLEAN);
using RtlCompareUnicodeStringFn = LONG(NTAPI*)(PCUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
using RtlUpcaseUnicodeStringFn = NTSTATUS(NTAPI*)(PUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);

class NtdllApi : public DynamicApiTable {
public:
    NtdllApi();

    NtCreateFileFn NtCreateFile = nullptr;
    NtQueryInformationFileFn NtQueryInformationFile = nullptr;
    NtSetInformationFileFn NtSetInformationFile = nullptr;
    RtlInitUnicodeStringFn RtlInitUnicodeString = nullptr;
    RtlFreeUnicodeStringFn RtlFreeUnicodeString = nullptr;
    RtlNtStatusToDosErrorFn RtlNtStatusToDosError = nullptr;
    RtlDosPathNameToNtPathNameFn RtlDosPathNameToNtPathName_U = nullptr;
    RtlGetVersionFn RtlGetVersion = nullptr;
    NtReadFileFn NtReadFile = nullptr;
    NtQueryDirectoryFileFn NtQueryDirectoryFile = nullptr;
    RtlCompareUnicodeStringFn RtlCompareUnicodeString = nullptr;
    RtlUpcaseUnicodeStringFn RtlUpcaseUnicodeString = nullptr;

private:
    Entry entries_[12];
};

// The three ntdll instances: the driver link's file query, the engine's file reads and hashing,
// and the engine's version and path helpers.
NtdllApi& DriverLinkNtdll();
NtdllApi& FileNtdll();
NtdllApi& SystemNtdll();

using SrwLockFn = VOID(WINAPI*)(PSRWLOCK);

// One per shared-cache client; until bound, every lock operation does nothing.
class Kernel32SrwApi : public DynamicApiTable {
public:
    Kernel32SrwApi();

    SrwLockFn InitializeSRWLock;
    SrwLockFn AcquireSRWLockExclusive;
    SrwLockFn ReleaseSRWLockExclusive;
    SrwLockFn AcquireSRWLockShared;
    SrwLockFn ReleaseSRWLockShared;

private:
    Entry entries_[5];
};

using SfcIsFileProtectedFn = BOOL(WINAPI*)(HANDLE, LPCWSTR);

class SfcApi : public DynamicApiTable {
public:
    SfcApi();

    SfcIsFileProtectedFn SfcIsFileProtected = nullptr;

private:
    Entry entries_[1];
};

SfcApi& Sfc();

struct SharedCacheKey;

// The shared trust cache's entry points as the library calls them. Its handle and its query
// results are the component's own objects; a result stays the component's until it is freed.
using SharedCacheNotifyFn = int(__cdecl*)(int kind);
using SharedCacheInitFn = int(__cdecl*)(SharedCacheNotifyFn notify, void** handle);
using SharedCacheReleaseFn = int(__cdecl*)(void* handle);
using SharedCacheQueryFn = int(__cdecl*)(void* handle, const SharedCacheKey* key, int keyVersion, int kind,
                                         void** result, int resultVersion);
using SharedCacheFreeQueryFn = int(__cdecl*)(void* handle, void* result);
using SharedCacheWriteFn = int(__cdecl*)(void* handle, const SharedCacheKey* key, int keyVersion,
                                         const void* record);
using SharedCacheErrorToStringFn = int(__cdecl*)(int code, int capacity, wchar_t* buffer);

// The shared trust cache's entry points; the library that uses it gives the full path to Load.
class SharedCacheApi : public DynamicApiTable {
public:
    SharedCacheApi();

    SharedCacheInitFn SharedCacheInit = nullptr;
    SharedCacheReleaseFn SharedCacheRelease = nullptr;
    SharedCacheQueryFn SharedCacheQuery = nullptr;
    SharedCacheFreeQueryFn SharedCacheFreeQuery = nullptr;
    SharedCacheWriteFn SharedCacheWrite = nullptr;
    SharedCacheErrorToStringFn SharedCacheErrorToString = nullptr;

private:
    Entry entries_[6];
};

using BCryptOpenAlgorithmProviderFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using BCryptCloseAlgorithmProviderFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, ULONG);
using BCryptCreateHashFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG,
                                             ULONG);
using BCryptHashDataFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using BCryptFinishHashFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using BCryptDestroyHashFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);

// CNG, for the library's digests.
class BcryptApi : public DynamicApiTable {
public:
    BcryptApi();

    BCryptOpenAlgorithmProviderFn BCryptOpenAlgorithmProvider = nullptr;
    BCryptCloseAlgorithmProviderFn BCryptCloseAlgorithmProvider = nullptr;
    BCryptCreateHashFn BCryptCreateHash = nullptr;
    BCryptHashDataFn BCryptHashData = nullptr;
    BCryptFinishHashFn BCryptFinishHash = nullptr;
    BCryptDestroyHashFn BCryptDestroyHash = nullptr;

private:
    Entry entries_[6];
};

BcryptApi& Bcrypt();

// The CRYPT32 message, decoding and store calls the trust API table does not carry.
class CryptMessageApi : public DynamicApiTable {
public:
    CryptMessageApi();

    decltype(&::CryptVerifyDetachedMessageSignature) CryptVerifyDetachedMessageSignature = nullptr;
    decltype(&::CryptVerifyMessageSignature) CryptVerifyMessageSignature = nullptr;
    decltype(&::CryptDecodeObjectEx) CryptDecodeObjectEx = nullptr;
    decltype(&::CertAddEncodedCertificateToStore) CertAddEncodedCertificateToStore = nullptr;
    decltype(&::CertCreateCertificateContext) CertCreateCertificateContext = nullptr;
    decltype(&::CertSerializeCertificateStoreElement) CertSerializeCertificateStoreElement = nullptr;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;

private:
    Entry entries_[7];
};

CryptMessageApi& CryptMessages();

// XmlLite's reader factory (the IXmlReader interface comes from the system's headers).
using CreateXmlReaderFn = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

class XmlLiteApi : public DynamicApiTable {
public:
    XmlLiteApi();

    CreateXmlReaderFn CreateXmlReader = nullptr;

private:
    Entry entries_[1];
};

XmlLiteApi& XmlLite();

}  // namespace validation
