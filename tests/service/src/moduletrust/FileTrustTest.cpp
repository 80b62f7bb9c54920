// Every check that hands a file to the platform's trust provider takes a signed file whose
// certificate entry is not PKCS #7 signed data of a known revision for unsigned, without the
// provider ever seeing it, and still passes the file as signed.
#include "TrustTestSupport.h"

#include "etwlogging/ControllerSignerCheck.h"
#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/FileTrust.h"
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/NotComDllLoader.h"
#include "moduletrust/ProcessImage.h"
#include "moduletrust/SignerCheck.h"
#include "moduletrust/TrustHandles.h"
#include <qel/BuildConfig.h>

#include <softpub.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace trusttest;
using Bytes = std::vector<std::uint8_t>;

// The patching helpers below index into the returned bytes without bounds checks, so a caller has
// to know the file was read before changing it.
Bytes ReadBytes(const std::wstring& path)
{
    const std::string text = ReadText(path);
    return Bytes(text.begin(), text.end());
}

void WriteBytes(const std::wstring& path, const Bytes& bytes)
{
    WriteText(path, std::string(bytes.begin(), bytes.end()));
}

// Reads little-endian, and `at + 3` must lie inside the bytes. The top byte is cast before its
// shift because a byte promotes to a signed int, which 0x80 or more shifted by 24 would not fit.
std::uint32_t Load32(const Bytes& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void Store16(Bytes& bytes, size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The low half goes first, so 0xFFFFFFF0 is stored as F0 FF FF FF and Load32 reads the same value
// back.
void Store32(Bytes& bytes, size_t at, std::uint32_t value)
{
    Store16(bytes, at, static_cast<std::uint16_t>(value));
    Store16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Where the security directory's entry (table offset, then size) lies in a PE image, either layout.
size_t SecuritySlot(const Bytes& image)
{
    // The DOS header keeps the offset of the PE signature at 0x3C. The optional header starts 24
    // bytes after it, past the 4-byte signature and the 20-byte file header, and its magic is
    // 0x010B for PE32.
    const size_t nt = Load32(image, 0x3C);
    const bool pe32 = image[nt + 24] == 0x0B && image[nt + 25] == 0x01;
    // The data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one.
    // Security is index 4 at 8 bytes each, so the slot is nt + 152 or nt + 168.
    return nt + 24 + (pe32 ? 96 : 112) + 4 * 8;
}

// A copy of a signed image whose first certificate entry announces `revision` and `type`.
Bytes WithFirstEntry(Bytes image, std::uint16_t revision, std::uint16_t type)
{
    // Unlike the other directories, this one holds a file offset rather than a virtual address, so
    // it indexes the raw bytes directly. Revision and type sit at 4 and 6 in the entry, after its
    // 4-byte length. Authenticode's digest leaves out the certificate table, so the signed content
    // still matches its signature.
    const std::uint32_t table = Load32(image, SecuritySlot(image));
    Store16(image, table + 4, revision);
    Store16(image, table + 6, type);
    return image;
}

// A copy of a signed image with one more certificate entry of `type`, eight bytes of content,
// after the table it had (the table lies at the end of the file, padded to eight bytes).
Bytes WithSecondEntry(Bytes image, std::uint16_t type)
{
    const size_t slot = SecuritySlot(image);
    const std::uint32_t table = Load32(image, slot);
    const std::uint32_t size = Load32(image, slot + 4);
    // 8 bytes of header and 8 of content make a length of 16, a multiple of eight as entries need.
    Bytes entry(16, 0x30);
    Store32(entry, 0, 16);
    Store16(entry, 4, 0x0200);
    Store16(entry, 6, type);
    // Cutting the image at the table's announced end makes the new entry start exactly where a
    // walk over the old entries stops.
    image.resize(table + size);
    image.insert(image.end(), entry.begin(), entry.end());
    // Without the larger directory size the added entry would lie outside the announced table and
    // not count as part of it.
    Store32(image, slot + 4, size + 16);
    return image;
}

struct Entry {
    const char* label;
    std::uint16_t revision;
    std::uint16_t type;
};
// Each row departs from the accepted pair, revision 0x0200 with type 2, in one value only, so a
// refusal shows that this value is judged by itself.
const Entry kOtherEntries[] = {
    {"an X.509 entry", 0x0200, 1},
    {"a reserved entry", 0x0200, 3},
    {"an unknown revision", 0x0300, 2},
};

// Sharing only reads means the open fails while someone still holds the file for writing, and
// nobody can change it while the handle is open. Callers assert the result before using it.
ModuleTrust::UniqueFile OpenForReading(const std::wstring& path)
{
    return ModuleTrust::UniqueFile(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Puts the checks that answer with a bool on the same scale as those returning a code, where 0 is
// accepted.
LONG Verdict(bool accepted)
{
    return accepted ? 0 : static_cast<LONG>(ERROR_ACCESS_DENIED);
}

// One check that reaches the trust provider: the files it judges, signed and unsigned, and its
// verdict on a file (0 accepted).
struct TrustCheck {
    const char* name;
    std::wstring signedFile;
    std::wstring unsignedFile;
    // Ending for the names of the changed copies, matching the kind of file the check takes.
    const wchar_t* extension;
    // Has to give a repeatable code for a refusal, because the verdict on a changed file is
    // compared with the one on the unsigned file and not just with 0.
    std::function<LONG(const std::wstring&)> verdict;
};

// The lambdas run after this function has returned. One of them captures `lists` by reference, so
// the object behind it must outlive the returned vector.
std::vector<TrustCheck> EveryTrustCheck()
{
    const ModuleTrust::BuiltInLists& lists = ModuleTrust::GetBuiltInLists();
    const auto publishers = Torvan::TVQEL::BuildConfig::kLogControllerPublishers;
    const std::wstring library = Fixture(L"trusted.dll");
    const std::wstring unsignedLibrary = Fixture(L"unsigned.dll");
    return {
        {"the provider's verdict", library, unsignedLibrary, L".dll",
         [](const std::wstring& path) { return ModuleTrust::VerifyFileTrust(path.c_str(), 0); }},
        {"a component library's load", library, unsignedLibrary, L".dll",
         [](const std::wstring& path) {
             NotComDllLoader loader(path.c_str(), nullptr);
             return static_cast<LONG>(loader.Load());
         }},
        {"the signer check against given lists", library, unsignedLibrary, L".dll",
         [&lists](const std::wstring& path) {
             return Verdict(ModuleTrust::VerifyAuthenticodeSigner(path.c_str(), lists.names, lists.roots,
                                                                  lists.rootCount, lists.serials));
         }},
        {"the signer check with the built-in or trusted lists", library, unsignedLibrary, L".dll",
         [](const std::wstring& path) { return Verdict(ModuleTrust::CheckBuiltInSigner(path.c_str())); }},
        {"the trusted list's signer", library, unsignedLibrary, L".dll",
         [](const std::wstring& path) { return Verdict(ModuleTrust::VerifyListSignature(path.c_str())); }},
        {"a file's verdict", library, unsignedLibrary, L".dll",
         [](const std::wstring& path) { return static_cast<LONG>(ModuleTrust::IsFileTrusted(path.c_str())); }},
        {"a running program's image", ProgramPath(), FixturesDir() + L"\\build\\trust_idle_program.exe", L".exe",
         [](const std::wstring& path) {
             // Here the verdict is on the image of a process started from the path. If none
             // starts, the last error becomes the verdict, read before the process object is
             // destroyed, as its cleanup could overwrite it.
             SuspendedProcess process(path);
             if (!process.Handle()) return static_cast<LONG>(GetLastError());
             return static_cast<LONG>(ModuleTrust::IsProcessImageTrusted(process.Handle()));
         }},
        {"a log controller's signer", library, unsignedLibrary, L".dll",
         [publishers](const std::wstring& path) {
             const auto roots = ETWLogging::ParseThumbprints(Torvan::TVQEL::BuildConfig::kTrustedRootThumbprints);
             return Verdict(ETWLogging::IsSignedBy(path, publishers, roots));
         }},
    };
}

TEST(FileTrust, EveryCheckTakesACertificateEntryOtherThanSignedDataForUnsigned)
{
    TempFolder folder;
    // Counts across all checks, not per check: eight checks with three entries each make 24 files,
    // the seventh check's being changed19.exe to changed21.exe.
    int made = 0;
    for (const TrustCheck& check : EveryTrustCheck()) {
        SCOPED_TRACE(check.name);
        EXPECT_EQ(check.verdict(check.signedFile), 0) << "a signed file passes";
        // Refusal codes differ between checks, so each one supplies its own reference. Requiring
        // it to be non-zero keeps the comparison below from being met by an accepted file.
        const LONG unsignedVerdict = check.verdict(check.unsignedFile);
        EXPECT_NE(unsignedVerdict, 0);
        const Bytes image = ReadBytes(check.signedFile);
        ASSERT_FALSE(image.empty());
        for (const Entry& entry : kOtherEntries) {
            SCOPED_TRACE(entry.label);
            // A new file each time: no verdict kept for an earlier one answers for it.
            const std::wstring path = folder.File(L"changed" + std::to_wstring(++made) + check.extension);
            WriteBytes(path, WithFirstEntry(image, entry.revision, entry.type));
            EXPECT_EQ(check.verdict(path), unsignedVerdict) << "refused as the unsigned file is";
        }
    }
}

TEST(FileTrust, TheProviderIsNotAskedAboutOtherEntries)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"changed.dll");
    WriteBytes(path, WithFirstEntry(ReadBytes(Fixture(L"trusted.dll")), 0x0200, 1));
    const ModuleTrust::UniqueFile file = OpenForReading(path);
    ASSERT_TRUE(file);
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof(info);
    info.pcwszFilePath = path.c_str();
    info.hFile = file.Get();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    // With this action the provider leaves a state handle in `hWVTStateData` that must be closed
    // later, so a handle still null after the call shows that the provider did not run.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(ModuleTrust::VerifyOpenFileTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), action, data),
              static_cast<LONG>(TRUST_E_NOSIGNATURE));
    EXPECT_EQ(data.hWVTStateData, nullptr) << "no provider state to close";
    // The path stays set, so this also shows that the check does not fall back to opening the file
    // by name.
    info.hFile = nullptr;
    EXPECT_EQ(ModuleTrust::VerifyOpenFileTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), action, data), E_INVALIDARG)
        << "only an open file is judged";
}

// The table is found in both image layouts (the 32-bit build judges the same files) and every
// entry it announces is judged; what the file does not hold is left alone.
TEST(FileTrust, EveryAnnouncedEntryOfEitherLayoutIsJudged)
{
    TempFolder folder;
    const Bytes pe64 = ReadBytes(Fixture(L"trusted.dll"));
    const Bytes pe32 = ReadBytes(Fixture(L"zkr-x86\\tvnzkra.dll"));
    ASSERT_FALSE(pe64.empty());
    ASSERT_FALSE(pe32.empty());
    Bytes beyondTheEnd = pe64;
    // Offset plus size no longer fits 32 bits: a table at 0x1000 would end at 0x100000FF0, which
    // wraps to 0xFF0. The real entry is still inside the file and is signed data.
    Store32(beyondTheEnd, SecuritySlot(beyondTheEnd) + 4, 0xFFFFFFF0);
    Bytes elsewhere = pe64;
    Store32(elsewhere, SecuritySlot(elsewhere), 0xFFFFFFF0);
    Bytes noTable = pe64;
    Store32(noTable, SecuritySlot(noTable) + 4, 0);
    Bytes manyEntries = pe64;
    {
        // The signature's own entry cut to 8 bytes, then 8-byte entries filling the rest.
        const size_t slot = SecuritySlot(manyEntries);
        const std::uint32_t table = Load32(manyEntries, slot);
        // The step equals the length written into each header, so a walk by announced lengths
        // meets every one of them.
        for (std::uint32_t at = table; at + 8 <= manyEntries.size(); at += 8) {
            Store32(manyEntries, at, 8);
            Store16(manyEntries, at + 4, 0x0200);
            Store16(manyEntries, at + 6, 2);
        }
    }
    // Only the last header differs, so a walk that gave up after some number of entries would
    // wrongly answer true.
    Bytes manyEntriesLastOther = manyEntries;
    {
        const size_t slot = SecuritySlot(manyEntriesLastOther);
        // Rounds the size down to whole headers and steps back one: a table at 0x1000 with size
        // 0x1F8C gives 0x1000 + 0x1F88 - 8 = 0x2F80.
        const std::uint32_t last = Load32(manyEntriesLastOther, slot) + (Load32(manyEntriesLastOther, slot + 4) & ~7u) - 8;
        Store16(manyEntriesLastOther, last + 6, 1);
    }
    // True does not mean signed, only that no entry of another kind was found. Files without a
    // readable table therefore expect true as well.
    const struct {
        const char* label;
        Bytes file;
        bool onlySignedData;
    } cases[] = {
        {"PE32+", pe64, true},
        {"PE32", pe32, true},
        {"PE32+, an X.509 entry", WithFirstEntry(pe64, 0x0200, 1), false},
        {"PE32, an X.509 entry", WithFirstEntry(pe32, 0x0200, 1), false},
        {"PE32, an unknown revision", WithFirstEntry(pe32, 0x0300, 2), false},
        {"revision 1.0", WithFirstEntry(pe64, 0x0100, 2), true},
        {"a second entry of signed data", WithSecondEntry(pe64, 2), true},
        {"a second entry of X.509", WithSecondEntry(pe64, 1), false},
        {"a size beyond the end of the file", beyondTheEnd, true},
        {"a table beyond the end of the file", elsewhere, true},
        {"no table", noTable, true},
        {"eight-byte entries throughout", manyEntries, true},
        {"eight-byte entries, the last X.509", manyEntriesLastOther, false},
        {"not an image", Bytes(4096, 0x4D), true},
        {"an empty file", Bytes{}, true},
    };
    int made = 0;
    for (const auto& c : cases) {
        const std::wstring path = folder.File(L"case" + std::to_wstring(++made) + L".dll");
        WriteBytes(path, c.file);
        const ModuleTrust::UniqueFile file = OpenForReading(path);
        ASSERT_TRUE(file) << c.label;
        EXPECT_EQ(ModuleTrust::HoldsOnlySignedData(file.Get()), c.onlySignedData) << c.label;
    }
    // A handle that cannot be read counts like a file without a table: nothing of another kind was
    // found.
    EXPECT_TRUE(ModuleTrust::HoldsOnlySignedData(INVALID_HANDLE_VALUE));
}

}  // namespace
