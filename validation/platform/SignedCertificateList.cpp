/*
 * Loads a signed XML list of certificates and hands each one with its privileges to the engine.
 * Lists from a file and from a text in memory meet in ParseCertificateListText, which limits the
 * size, reads the XML, checks the signature and only then reads the certificates. Trust runs in
 * two steps: the printed Certificates element must match the digest inside SignedInfo, and the
 * printed SignedInfo must match the signature, checked through the driver or else locally.
 * UploadAndFree then passes the items on and releases their memory. The folder to search is kept
 * in the registry.
 */
#include "validation/platform/SignedCertificateList.h"

#include <cstring>

#include "qel/BuildConfig.h"

#include "validation/core/Base64Decoder.h"
#include "validation/core/BoundedText.h"
#include "validation/core/TextFormatter.h"
#include "validation/core/ValidationRecords.h"
#include "validation/core/ValidationTrace.h"
#include "validation/core/XmlPrinter.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/DetachedSignature.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/PathRoutines.h"
#include "validation/platform/RegistryHelpers.h"
#include "validation/platform/XmlDocumentReader.h"

namespace validation {
namespace {

constexpr wchar_t kCertsKey[] = L"Software\\Torvan\\Certs";
constexpr wchar_t kSearchPathValue[] = L"SearchPath";
constexpr wchar_t kListFileName[] = L"TorvanCerts.xml";
constexpr uint32_t kSha256 = 0x20000;
constexpr size_t kDigestBytes = 32;
// The item array never grows past this.
constexpr size_t kListArrayBytes = 0x1000000;
// A list text or file is read whole; one larger than this is no list, and never reaches the XML
// reader.
constexpr size_t kListMaxBytes = Torvan::TVQEL::BuildConfig::kCertificateListMaxBytes;

// Called with the open key by GetCertificateSearchPath; null means no call.
CertificateKeyObserverFn g_keyObserver = nullptr;

// The thread's last error after a failed call, never success.
DWORD FailureCode(DWORD fallback)
{
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : fallback;
}

// The printed text of `length` bytes widened one unit per byte by the wide formatter, so a byte
// above 0x7F becomes 0xFFFF. Null without memory; FreeMemory.
wchar_t* Widen(const char* printed, size_t length)
{
    // Bounds the length so that the units with their terminator, counted in bytes, stay below
    // kNoBound.
    if (length >= kNoBound / sizeof(wchar_t) - 1)
        return nullptr;
    wchar_t* wide = nullptr;
    if (!AllocText(&wide, length + 1))
        return nullptr;
    FormatWide(wide, length + 1, L"%S", SafeText(printed));
    return wide;
}

void TraceDigest(const wchar_t* what, const uint8_t* digest)
{
    // Two digits per byte and one terminator: 65 units for 32 bytes. Each step writes two digits
    // and a terminator that the next step overwrites, so the text is ended after the last one.
    wchar_t hex[kDigestBytes * 2 + 1];
    for (size_t i = 0; i < kDigestBytes; ++i)
        FormatWide(hex + 2 * i, 3, L"%02x", digest[i]);
    Trace(TraceLevel::Warning, L"certificate list: %s digest %s", what, hex);
}

// Decoded Base64 on the heap (FreeMemory); null without memory.
uint8_t* DecodeBase64(const char* text, uint32_t* size)
{
    const size_t length = TextLength(text);
    *size = 0;
    if (length >= kBase64Terminated)
        return nullptr;
    // Three bytes per four characters, rounded up: the decoder never writes more.
    const uint32_t capacity = static_cast<uint32_t>(length / 4 * 3 + 3);
    auto* bytes = static_cast<uint8_t*>(AllocMemory(capacity));
    if (!bytes)
        return nullptr;
    *size = Base64Decode(text, static_cast<uint32_t>(length), bytes, capacity, nullptr, nullptr);
    return bytes;
}

// Appends one item, doubling the capacity when it is full; false when the array would pass its
// bound or memory runs out (the item is then the caller's).
bool AppendItem(ListedCertificates* list, const ListedCertificate& item)
{
    if (list->count == list->capacity) {
        size_t grown = list->capacity == 0 ? 4 : static_cast<size_t>(list->capacity) * 2;
        // Capacity goes 4, 8, 16 and so on. At the bound it is cut to what fits in
        // kListArrayBytes, and once that many items are held the grown size no longer exceeds the
        // count and the append fails.
        if (grown * sizeof(ListedCertificate) > kListArrayBytes)
            grown = kListArrayBytes / sizeof(ListedCertificate);
        if (grown <= list->count)
            return false;
        auto* items = static_cast<ListedCertificate*>(AllocMemory(grown * sizeof(ListedCertificate)));
        if (!items)
            return false;
        if (list->count != 0)
            std::memcpy(items, list->items, list->count * sizeof(ListedCertificate));
        FreeMemory(list->items);
        list->items = items;
        list->capacity = static_cast<uint32_t>(grown);
    }
    list->items[list->count++] = item;
    return true;
}

// Whether a text of the list reads as `word` once the white space its digest leaves out is left
// out here too: the signature covers the text only so, and a blank added after signing must not
// change what the text grants.
bool ReadsAs(const char* text, const char* word)
{
    // Blanks are skipped only in the text, so the words compared against must hold none.
    // "PRIVILEGE_NONE" with a blank before or after it still matches, while "PRIVILEGE_NONE2"
    // fails where the word ends and the text does not.
    for (;; ++text, ++word) {
        while (IsHashedWhiteSpace(static_cast<unsigned char>(*text)))
            ++text;
        if (*text != *word)
            return false;
        if (*text == 0)
            return true;
    }
}

wchar_t* WideCopy(const char* utf8)
{
    // The length -1 makes the count include the terminator, so "ab" gives 3 units and the second
    // call ends the text itself.
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (units <= 0)
        return nullptr;
    wchar_t* wide = nullptr;
    if (!AllocText(&wide, static_cast<size_t>(units)))
        return nullptr;
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, units);
    return wide;
}

// The list file's bytes on the heap (FreeMemory); 2 when there is no such file, 13 when it
// cannot be read.
DWORD ReadListFile(const wchar_t* path, char** text, size_t* length)
{
    *text = nullptr;
    *length = 0;
    bool isFolder = false;
    // Tested before opening, so that a missing file and a folder give 2, and a failed open after
    // that gives 13.
    if (!PathExists(path, &isFolder) || isFolder)
        return ERROR_FILE_NOT_FOUND;
    // Sharing for reading only keeps others from opening the file for writing while it is measured
    // and read; if a writer already has it open, this open fails.
    const OwnedHandle file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return ERROR_INVALID_DATA;
    DWORD code = ERROR_INVALID_DATA;
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(file.Get(), &size) != FALSE;
    if (sized && static_cast<uint64_t>(size.QuadPart) > kListMaxBytes) {
        Trace(TraceLevel::Warning, L"certificate list: a file of %llu bytes refused",
              static_cast<unsigned long long>(size.QuadPart));
    } else if (sized) {
        // An empty file passes: one byte is allocated, the read of 0 bytes succeeds, and the
        // caller gets length 0.
        const auto bytes = static_cast<DWORD>(size.QuadPart);
        *text = static_cast<char*>(AllocMemory(bytes + 1));
        DWORD read = 0;
        if (!*text)
            code = ERROR_NOT_ENOUGH_MEMORY;
        else if (ReadFile(file.Get(), *text, bytes, &read, nullptr) && read == bytes)
            code = ERROR_SUCCESS;
        *length = read;
    }
    if (code != ERROR_SUCCESS) {
        FreeMemory(*text);
        *text = nullptr;
        *length = 0;
    }
    return code;
}

// Uploads the list when it was built, frees it, and traces the outcome.
DWORD UploadAndFree(const CertificateListContext& context, DWORD code, ListedCertificates* list)
{
    // The list is freed whether it was built, uploaded or neither, so callers must not use its
    // items afterwards.
    if (code == ERROR_SUCCESS)
        code = UploadCertificateList(context, *list);
    FreeListedCertificates(list);
    if (code == ERROR_SUCCESS)
        Trace(TraceLevel::Info, L"certificate list: SUCCESS");
    else
        Trace(TraceLevel::Warning, L"certificate list: FAILED (%u)", code);
    return code;
}

}  // namespace

// Frees the name and data of each item before the array that points to them, and leaves an empty
// list. A second call then has nothing left to free, which matters when ParseCertificateList frees
// a failed list and UploadAndFree frees it again.
void FreeListedCertificates(ListedCertificates* list)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        FreeMemory(list->items[i].name);
        FreeMemory(list->items[i].der);
    }
    FreeMemory(list->items);
    *list = ListedCertificates{};
}

// Checks a detached signature with the local engine's trust table, taking the same arguments that
// VerifySignedInfo passes to context.localCheck. If the engine cannot be made ready it returns 13
// without writing status or privileges, so they may be read only after success.
DWORD LocalEngineDetachedCheck(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes, DWORD signatureSize,
                               const BYTE* signature, uint32_t* status, uint32_t* privileges)
{
    // The hold initialises the engine when the host has not, and keeps a cleanup on another
    // thread from freeing the trust table while the check uses it.
    EngineHold hold;
    if (!hold.Ready()) {
        Trace(TraceLevel::Warning, L"certificate list: the local engine cannot be initialised");
        return ERROR_INVALID_DATA;
    }
    LocalEngine& engine = Engine();
    return VerifyDetachedSignature(*engine.trust, partCount, parts, partSizes, signatureSize, signature, status,
                                   privileges, engine.cache);
}

DWORD LoadCertificateListFile(const CertificateListContext& context, const wchar_t* folder)
{
    ListedCertificates list;
    return UploadAndFree(context, LoadCertificateList(context, folder, &list), &list);
}

DWORD LoadCertificateList(const CertificateListContext& context, const wchar_t* folder, ListedCertificates* list)
{
    // The folder as given, else the search path, else the current directory; a path that does
    // not fit is not cut but has no list.
    wchar_t directory[kListPathUnits] = {};
    // Each later step runs only while this is still success, so the first failure is the one
    // returned, and the text is freed at a single place.
    DWORD code = ERROR_SUCCESS;
    if (folder && *folder) {
        if (BoundedLength(folder, kListPathUnits) >= kListPathUnits)
            code = ERROR_FILE_NOT_FOUND;
        else
            CopyBounded(directory, kListPathUnits, folder);
    } else if (GetCertificateSearchPath(directory, kListPathUnits) != ERROR_SUCCESS || directory[0] == 0) {
        // GetCurrentDirectoryW returns 0 on failure and the size it needs when the buffer is too
        // small, so both ends are refused.
        const DWORD units = GetCurrentDirectoryW(kListPathUnits, directory);
        if (units == 0 || units >= kListPathUnits)
            code = ERROR_FILE_NOT_FOUND;
    }
    wchar_t path[kListPathUnits] = {};
    if (code == ERROR_SUCCESS && !JoinPath(directory, kListFileName, path, kListPathUnits))
        code = ERROR_FILE_NOT_FOUND;
    char* text = nullptr;
    size_t length = 0;
    if (code == ERROR_SUCCESS)
        code = ReadListFile(path, &text, &length);
    if (code == ERROR_SUCCESS)
        code = ParseCertificateListText(context, text, length, list);
    FreeMemory(text);
    return code;
}

DWORD LoadCertificateListText(const CertificateListContext& context, const char* text)
{
    ListedCertificates list;
    const DWORD code =
        text ? ParseCertificateListText(context, text, TextLength(text), &list) : ERROR_INVALID_PARAMETER;
    return UploadAndFree(context, code, &list);
}

DWORD ParseCertificateListText(const CertificateListContext& context, const char* text, size_t length,
                               ListedCertificates* list)
{
    if (length > kListMaxBytes) {
        Trace(TraceLevel::Warning, L"certificate list: a text of %llu bytes refused",
              static_cast<unsigned long long>(length));
        return ERROR_INVALID_DATA;
    }
    XmlTree document;
    DWORD code = ReadXmlDocument(text, length, &document);
    // Only lack of memory and a bad parameter keep their own code; any other reading failure
    // becomes 13.
    if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_INVALID_PARAMETER)
        return code;
    if (code != ERROR_SUCCESS)
        return ERROR_INVALID_DATA;
    // The order matters: nothing is taken from the document into the list until its signature has
    // been accepted.
    code = VerifyListSignature(context, document);
    if (code == ERROR_SUCCESS)
        code = ParseCertificateList(document, list);
    // The tree can go here because the list holds converted and decoded copies, not pointers into
    // the document.
    XmlFreeTree(&document);
    return code;
}

DWORD VerifyListSignature(const CertificateListContext& context, const XmlTree& document)
{
    const uint32_t package = XmlFirstChildElement(document, kXmlDocument);
    if (!XmlIsElement(document, package, "Package"))
        return ERROR_INVALID_DATA;
    // One "Certificates" and one "Signature": with two, the digest could cover one element and
    // the certificates come from the other.
    const uint32_t certificates = XmlFirstChildElement(document, package, "Certificates");
    const uint32_t signature = XmlFirstChildElement(document, package, "Signature");
    if (certificates == kXmlNone || signature == kXmlNone ||
        XmlNextSiblingElement(document, certificates, "Certificates") != kXmlNone ||
        XmlNextSiblingElement(document, signature, "Signature") != kXmlNone) {
        Trace(TraceLevel::Warning, L"certificate list: not one Certificates and one Signature element");
        return ERROR_INVALID_DATA;
    }
    const uint32_t signedInfo = XmlFirstChildElement(document, signature, "SignedInfo");
    const uint32_t reference = XmlFirstChildElement(document, signedInfo);
    const uint32_t digestValue = XmlFirstChildElement(document, reference);
    // The digest sits in the sha256 attribute of DigestValue, under the first child of SignedInfo.
    // A wrong element on the way down yields null, and the test below refuses the list.
    const char* digest = XmlIsElement(document, reference, "Reference") &&
                                 XmlIsElement(document, digestValue, "DigestValue")
                             ? XmlAttributeValue(document, digestValue, "sha256")
                             : nullptr;
    const uint32_t signatureValue = XmlFirstChildElement(document, signature, "SignatureValue");
    const char* signatureText = XmlElementText(document, signatureValue);
    if (!digest || !signatureText) {
        Trace(TraceLevel::Warning, L"certificate list: incomplete Signature element");
        return ERROR_INVALID_DATA;
    }

    // One buffer serves both prints, so the digest of Certificates must be checked before
    // SignedInfo is printed into it. SignedInfo contains that digest, and thus its signature also
    // covers the certificates.
    XmlPrintBuffer printed;
    if (!XmlPrintElement(document, certificates, &printed))
        return ERROR_NOT_ENOUGH_MEMORY;
    DWORD code = VerifyListDigest(printed.text, digest);
    if (code == ERROR_SUCCESS) {
        if (XmlPrintElement(document, signedInfo, &printed))
            code = VerifySignedInfo(context, signatureText, printed.text);
        else
            code = ERROR_NOT_ENOUGH_MEMORY;
    }
    XmlFreePrintBuffer(&printed);
    return code;
}

// Hashes the printed element with its white space left out, so that indenting it differently does
// not change the digest, and compares the result with the listed hex digits.
DWORD VerifyListDigest(const char* printedCertificates, const char* hexDigest)
{
    wchar_t* wide = Widen(printedCertificates, TextLength(printedCertificates));
    uint8_t actual[kDigestBytes] = {};
    const BOOL hashed = wide && HashBuffer(kSha256 | kHashWithoutWhiteSpace, wide, 0, actual, kDigestBytes);
    FreeMemory(wide);
    if (!hashed)
        return ERROR_INVALID_DATA;

    const size_t digits = TextLength(hexDigest);
    if (digits % 2 != 0)
        return ERROR_INVALID_DATA;
    uint8_t expected[kDigestBytes] = {};
    // More than 64 digits would run past the 32-byte buffer, so the loop is skipped and the
    // mismatch code returned; a character that is not a hex digit gives 13 instead.
    bool matches = digits <= kDigestBytes * 2;
    for (size_t i = 0; matches && i < digits; i += 2) {
        const int high = HexDigit(static_cast<unsigned char>(hexDigest[i]));
        const int low = HexDigit(static_cast<unsigned char>(hexDigest[i + 1]));
        if (high < 0 || low < 0)
            return ERROR_INVALID_DATA;
        expected[i / 2] = static_cast<uint8_t>(high * 16 + low);
    }
    if (matches && std::memcmp(actual, expected, kDigestBytes) == 0)
        return ERROR_SUCCESS;
    TraceDigest(L"computed", actual);
    TraceDigest(L"listed", expected);
    return kListDigestMismatch;
}

DWORD VerifySignedInfo(const CertificateListContext& context, const char* base64Signature,
                       const char* printedSignedInfo)
{
    uint32_t signatureSize = 0;
    uint8_t* signature = DecodeBase64(base64Signature, &signatureSize);
    const size_t length = TextLength(printedSignedInfo);
    wchar_t* wide = Widen(printedSignedInfo, length);
    // Either allocation may have failed without the other, so both are freed. The length limit
    // keeps the size in bytes at or below 0x7FFFFFFF, so the cast to DWORD loses nothing.
    if (!signature || !wide || length > 0x7FFFFFFF / sizeof(wchar_t)) {
        FreeMemory(signature);
        FreeMemory(wide);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const BYTE* parts[1] = {reinterpret_cast<const BYTE*>(wide)};
    // The size is in bytes and leaves out the terminator: 100 characters give 200.
    const DWORD sizes[1] = {static_cast<DWORD>(length * sizeof(wchar_t))};

    // This code is the sign to use the local check. It is also the starting value, so a context
    // without an engine goes the same way as a driver call that returns it. Any other driver code
    // is final: a refusal is not tried again locally.
    DWORD code = ERROR_NO_SYSTEM_RESOURCES;
    if (context.engine)
        code = context.engine->VerifyDetachedThroughDriver(1, parts, sizes, signatureSize, signature);
    if (code == ERROR_NO_SYSTEM_RESOURCES) {
        uint32_t status = 0;
        uint32_t privileges = 0;
        code = context.localCheck ? context.localCheck(1, parts, sizes, signatureSize, signature, &status, &privileges)
                                  : ERROR_INVALID_DATA;
        // Success alone is not enough from the local check: the status must carry kStatusVerified
        // and the privileges must include kListPrivilegeIoctl; otherwise the result becomes 13.
        if (code == ERROR_SUCCESS && (!(status & kStatusVerified) || !HoldsPrivilege(privileges, kListPrivilegeIoctl)))
            code = ERROR_INVALID_DATA;
    }
    FreeMemory(signature);
    FreeMemory(wide);
    Trace(code == ERROR_SUCCESS ? TraceLevel::Info : TraceLevel::Warning,
          code == ERROR_SUCCESS ? L"certificate list: Signature is Valid" : L"certificate list: Invalid Signature!");
    return code;
}

DWORD ParseCertificateList(const XmlTree& document, ListedCertificates* list)
{
    const uint32_t package = XmlFirstChildElement(document, kXmlDocument);
    // Certificates must be the first element in Package here, while VerifyListSignature finds it
    // by name; a package with Signature first can pass there and is still refused here.
    const uint32_t certificates = XmlFirstChildElement(document, package);
    if (!XmlIsElement(document, package, "Package") || !XmlIsElement(document, certificates, "Certificates"))
        return ERROR_INVALID_DATA;
    for (uint32_t certificate = XmlFirstChildElement(document, certificates, "Certificate"); certificate != kXmlNone;
         certificate = XmlNextSiblingElement(document, certificate, "Certificate")) {
        const char* name = XmlAttributeValue(document, certificate, "Name");
        if (!name) {
            FreeListedCertificates(list);
            return ERROR_INVALID_DATA;
        }
        ListedCertificate item{};
        for (uint32_t child = XmlFirstChildElement(document, certificate); child != kXmlNone;
             child = XmlNextSiblingElement(document, child)) {
            const char* text = XmlElementText(document, child);
            if (XmlIsElement(document, child, "Privilege") && text) {
                // Privileges add up in document order, and PRIVILEGE_NONE clears what came before:
                // IOCTL then NONE gives 0, NONE then IOCTL gives the ioctl bit. Unknown words
                // leave the mask as it is.
                if (ReadsAs(text, "PRIVILEGE_NONE"))
                    item.privilegeMask = 0;
                else if (ReadsAs(text, "PRIVILEGE_IOCTL"))
                    item.privilegeMask |= kListPrivilegeIoctl;
                else if (ReadsAs(text, "PRIVILEGE_ZOV"))
                    item.privilegeMask |= kListPrivilegeZov;
            } else if (XmlIsElement(document, child, "Data") && text) {
                // A later "Data" replaces an earlier one.
                FreeMemory(item.der);
                item.der = DecodeBase64(text, &item.derSize);
                if (!item.der) {
                    FreeListedCertificates(list);
                    return ERROR_NOT_ENOUGH_MEMORY;
                }
            }
        }
        // After a successful append the list owns name and data; if the name cannot be made or the
        // append fails, they still belong to this loop and are freed here. The loop goes on, so
        // one dropped item does not fail the list.
        item.name = WideCopy(name);
        if (!item.name || !AppendItem(list, item)) {
            Trace(TraceLevel::Warning, L"certificate list: an item was dropped");
            FreeMemory(item.name);
            FreeMemory(item.der);
        }
    }
    return ERROR_SUCCESS;
}

// Stops at the first failure. Items before it have already been passed to the engine, and nothing
// here takes them back.
DWORD UploadCertificateList(const CertificateListContext& context, const ListedCertificates& list)
{
    CryptMessageApi& api = CryptMessages();
    // The functions are loaded on first need; an empty list uses none of them and succeeds without
    // loading.
    if (list.count != 0 && !api.CertSerializeCertificateStoreElement && !api.Load())
        return api.LastError() != 0 ? api.LastError() : ERROR_PROC_NOT_FOUND;
    for (uint32_t i = 0; i < list.count; ++i) {
        const ListedCertificate& item = list.items[i];
        PCCERT_CONTEXT certificate = api.CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                      item.der, item.derSize);
        if (!certificate)
            return FailureCode(ERROR_INVALID_DATA);
        // The size is asked first: some CRYPT32 versions leave it unchanged when writing into a
        // larger buffer.
        BYTE element[kListElementBytes] = {};
        DWORD size = 0;
        DWORD code = ERROR_SUCCESS;
        // The failure code is read in these branches, before the context is freed below, since
        // that call could change the thread's last error.
        if (!api.CertSerializeCertificateStoreElement(certificate, 0, nullptr, &size))
            code = FailureCode(ERROR_INVALID_DATA);
        else if (size > sizeof(element))
            code = ERROR_MORE_DATA;
        else if (!api.CertSerializeCertificateStoreElement(certificate, 0, element, &size))
            code = FailureCode(ERROR_MORE_DATA);
        else if (!context.engine)
            code = ERROR_INVALID_DATA;
        else
            code = context.engine->AddCertificateElement(size, element, item.privilegeMask);
        api.CertFreeCertificateContext(certificate);
        if (code != ERROR_SUCCESS)
            return code;
    }
    return ERROR_SUCCESS;
}

DWORD SetCertificateSearchPath(const wchar_t* path)
{
    if (!path)
        return ERROR_INVALID_PARAMETER;
    HKEY key = CreateKeyForWrite(HKEY_LOCAL_MACHINE, kCertsKey);
    if (!key)
        return GetLastError();
    // A REG_SZ size counts bytes with the terminator: 10 characters give 22. The next check keeps
    // the cast to DWORD from cutting a larger size.
    const size_t bytes = (TextLength(path) + 1) * sizeof(wchar_t);
    const BOOL written =
        bytes <= 0xFFFFFFFF && SetRegistryValue(key, kSearchPathValue, REG_SZ, path, static_cast<DWORD>(bytes));
    CloseRegistryKey(key);
    return written ? ERROR_SUCCESS : kSearchPathWriteFailed;
}

// A key that cannot be opened is success with an empty path, while a key without a readable value
// is ERROR_FILE_NOT_FOUND. LoadCertificateList treats both alike and turns to the current
// directory.
DWORD GetCertificateSearchPath(wchar_t* buffer, DWORD capacity)
{
    if (!buffer)
        return ERROR_INVALID_PARAMETER;
    if (capacity != 0)
        buffer[0] = 0;
    // Reading needs no more than read access; with more, a caller allowed only to read would get
    // no path at all.
    HKEY key = OpenKeyForRead(HKEY_LOCAL_MACHINE, kCertsKey);
    if (!key)
        return ERROR_SUCCESS;
    if (g_keyObserver)
        g_keyObserver(key);
    wchar_t value[kListPathUnits - 1] = {};
    const bool read = ReadRegistryString(key, kSearchPathValue, value, kListPathUnits - 1);
    CloseRegistryKey(key);
    if (!read)
        return ERROR_FILE_NOT_FOUND;
    CopyBounded(buffer, capacity, value);
    return ERROR_SUCCESS;
}

void SetCertificateKeyObserver(CertificateKeyObserverFn observer)
{
    g_keyObserver = observer;
}

}  // namespace validation
