// The engine's requests to the validation driver and the steps that use them, against a scripted
// driver behind the request seam: the trust answer and its verdicts, the driver's signature blob
// judged here, the device-path translation, the module's file key, validation by file key, bad
// replies of every kind, the process walk judging a module by the driver's key, the embedded and
// nested chains of the certificate-chain record, and the production path on a handle that is no
// driver.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/validation/RequestRecord.h"
#include "tests/validation/platform/EngineTestSupport.h"
#include "tests/validation/platform/ScriptedDriver.h"
#include "validation/platform/DriverRequests.h"
#include "validation/platform/FileValidation.h"
#include "validation/platform/ProcessModules.h"
#include "validation/platform/ValidationExports.h"

namespace validation {
namespace {

using testing::Always;
using testing::Bytes;
using testing::DriverReply;
using testing::DriverRequest;
using testing::Fitting;
using testing::Get;
using testing::kScriptedDevice;
using testing::PathReply;
using testing::Put;
using testing::ScriptedDriver;
using testing::ScriptedRequest;
using testing::TrustReply;

// Wine's trust provider has no signer choice: the signer checks follow the signer script (the
// build's signer under the build root), everything else goes to the test's table.
LONG WINAPI ScriptedSigners(HWND window, GUID* action, LPVOID raw)
{
    // One table entry serves two scripts, so the choice in the trust data picks between them.
    // Calls that carry a file or a catalog member fall through to the catalog script, whose
    // counters and recorded file handles the tests read.
    if (static_cast<WINTRUST_DATA*>(raw)->dwUnionChoice == WTD_CHOICE_SIGNER)
        return testing::ScriptedWinVerifyTrust(window, action, raw);
    return testing::CatalogWinVerifyTrust(window, action, raw);
}

// Fixture that runs the real validation steps with scripted trust calls and a scripted driver. The
// scripted signer function goes into the table after the base set-up, and the driver scope is the
// last thing installed and the first removed, so the base class starts and ends without it. Tests
// put replies in driver_.replies by request code and read what was sent from driver_.requests, in
// order of arrival.
class DriverRequestsTest : public testing::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        table_.WinVerifyTrust = ScriptedSigners;
        scope_ = std::make_unique<testing::ScriptedDriverScope>(&driver_);
    }
    void TearDown() override
    {
        scope_.reset();
        EngineTest::TearDown();
    }

    // The constant 7 and the default key 9 are markers that the tests look for, or miss, further
    // on: 7 turns up at offset 2056 of a signature blob request, and fileKey at offset 2048 of a
    // trust request.
    BOOL Validate(const std::wstring& path, ValidationEntry* entry, uint32_t options = 0, uint64_t fileKey = 9)
    {
        return ValidateFile(path.c_str(), static_cast<uint32_t>(path.size()), 7, fileKey, entry, options);
    }

    ScriptedDriver driver_;
    std::unique_ptr<testing::ScriptedDriverScope> scope_;
    // The embedded-signature step's calls (the signer checks pass no file).
    size_t FileChecks() const
    {
        // A signer check leaves a null handle in the list, so adding the comparison counts just
        // the calls that named an open file.
        size_t n = 0;
        for (HANDLE file : catalogs_.fileHandles)
            n += file != nullptr;
        return n;
    }

    std::wstring signed_ = testing::FixturePath(L"sha256.dll");
    std::wstring unsigned_ = testing::FixturePath(L"unsigned.dll");
};

// The parts of a validation that must agree between two runs. The path is copied out of the entry,
// so an Answer outlives the entry it was taken from.
struct Answer {
    BOOL result;
    uint32_t status;
    uint32_t privileges;
    int32_t trust;
    std::wstring path;
    bool operator==(const Answer& other) const
    {
        return result == other.result && status == other.status && privileges == other.privileges &&
               trust == other.trust && path == other.path;
    }
};

// Each of the 7 paths is validated with each of the 11 option values in three set-ups: no device
// and no handler, no device with a willing scripted driver, and a device handle that is an
// ordinary file. The first run is the reference, and the other two must equal it in result, flags,
// privileges, trust code and path.
TEST_F(DriverRequestsTest, WithoutADriverEveryOptionGivesTheLocalAnswer)
{
    // A driver that would vouch for anything, which must not be asked without a device handle.
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, L"C:\\x.dll", 0x2, 0x9)});
    driver_.replies[kDriverTranslatePath] = Always({ERROR_SUCCESS, PathReply(signed_)});
    const std::wstring device = L"\\Device\\HarddiskVolume97\\app\\x.dll";
    // The drive letter is taken from the fixture path, which therefore has to be absolute.
    // QueryDosDeviceW turns it into the volume's device name, and joining that to the path without
    // its first two characters gives the device form of a file that does exist.
    wchar_t drive[3] = {signed_[0], L':', 0};
    wchar_t mounted[MAX_PATH] = {};
    ASSERT_NE(QueryDosDeviceW(drive, mounted, MAX_PATH), 0u);
    const std::wstring paths[] = {signed_, unsigned_, L"\"" + signed_ + L"\"", device, L"\"" + device + L"\"",
                                  std::wstring(mounted) + signed_.substr(2), L"C:\\no\\such.dll"};
    // Mostly single bits, then two mixtures: 0x81 is 0x80 with 0x1, and 0x2009 is 0x2000 with 0x8
    // and 0x1.
    const uint32_t options[] = {0, 0x1, 0x2, 0x8, 0x80, 0x100, 0x2000, 0x4000, 0x8000, 0x81, 0x2009};
    testing::TempFile notADriver(L"qd");
    for (const std::wstring& path : paths) {
        for (uint32_t option : options) {
            SCOPED_TRACE(path + L" options " + std::to_wstring(option));
            // Each run starts from a zeroed entry, so a field that one set-up leaves untouched
            // cannot inherit a value from the run before.
            auto run = [&] {
                ValidationEntry entry{};
                BOOL result = Validate(path, &entry, option);
                return Answer{result, entry.statusFlags, entry.privilegeMask, entry.trustResult, entry.path};
            };
            Engine().device = nullptr;
            SetDriverRequestHandler(nullptr);
            Answer local = run();
            SetDriverRequestHandler(ScriptedRequest);
            EXPECT_TRUE(run() == local);
            // The production request path on a handle that is no driver: every request fails.
            HANDLE file = CreateFileW(notADriver.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            Engine().device = file;
            SetDriverRequestHandler(nullptr);
            EXPECT_TRUE(run() == local);
            Engine().device = nullptr;
            // The file was opened with share mode 0. Were this handle left open, the next round's
            // CreateFileW would fail with a sharing violation and stop the test at its assertion.
            CloseHandle(file);
        }
    }
    // The scripted handler was installed only while the device was null, so one recorded request
    // would mean that the device check had been skipped.
    EXPECT_TRUE(driver_.requests.empty());
    // The loop replaced engine-wide state, so the scripted device and handler go back before the
    // fixture is torn down.
    Engine().device = kScriptedDevice;
    SetDriverRequestHandler(ScriptedRequest);
}

TEST_F(DriverRequestsTest, TheProductionPathFailsEachRequestOnAFile)
{
    testing::TempFile notADriver(L"qd");
    HANDLE file = CreateFileW(notADriver.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Engine().device = file;
    SetDriverRequestHandler(nullptr);
    DriverTrustAnswer answer;
    EXPECT_FALSE(QueryDriverTrust(signed_.c_str(), signed_.size(), 1, 0, &answer));
    std::unique_ptr<wchar_t[]> translated;
    // The length counts characters without the terminator: \Device\X is 9 and \a.dll is 6, which
    // makes 15.
    EXPECT_EQ(TranslateDevicePath(L"\\Device\\X\\a.dll", 15, &translated), 0u);
    EXPECT_FALSE(translated);
    EXPECT_EQ(GetModuleFileKey(GetCurrentProcessId(), 0x10000), 0u);
    // The driver gives no blob; the file's own table stands in.
    HANDLE image = CreateFileW(signed_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    SignatureBlob blob;
    EXPECT_TRUE(GetSignatureBlob(image, signed_.c_str(), signed_.size(), 1, 0, false, &blob));
    EXPECT_EQ(Bytes(blob.bytes.get(), blob.bytes.get() + blob.size),
              testing::CertificateTable(testing::ReadWholeFile(signed_)));
    CloseHandle(image);
    // The engine gets its scripted device back before the file is closed, so it does not keep a
    // closed handle.
    Engine().device = kScriptedDevice;
    CloseHandle(file);
}

// Follows a trust answer through ValidateFile: a verdict that settles the file, a rejection, a
// verdict that option 0x1 has judged again, an answer that the file was not found, and the cases
// where the driver is not asked.
TEST_F(DriverRequestsTest, TheDriversVerdict)
{
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, L"C:\\drv\\a.dll", 0x2, 0x9)});
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(unsigned_, &entry, 0x4000, 0x55));
    // The reply's 0x2 comes back with 0x20 added, and the rejection further down turns 0x1 into
    // 0x21 in the same way. The extra bit marks a verdict that came from the driver.
    EXPECT_EQ(entry.statusFlags, 0x22u);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    // The key in the entry is the one in the reply and replaces the 0x55 that was passed in. This
    // key, the trust code and the signer key are not arguments of TrustReply here, so they are
    // values the helper fills in itself.
    EXPECT_EQ(entry.fileKey, 0x77u);
    EXPECT_EQ(entry.trustResult, 0x1234);
    EXPECT_EQ(entry.signerKey[0], 0xB0);
    EXPECT_EQ(std::wstring(entry.path), L"C:\\drv\\a.dll");
    // No catalog call, file check or hash calculation took place, so the driver's verdict alone
    // made this unsigned file pass.
    EXPECT_EQ(catalogs_.CatalogCalls() + catalogs_.fileVerifyCalls, 0u);
    EXPECT_EQ(catalogs_.calcHashCalls, 0u);
    ASSERT_EQ(driver_.requests.size(), 1u);
    const DriverRequest& sent = driver_.requests[0];
    ASSERT_EQ(sent.input.size(), kDriverTrustRequestBytes);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(sent.input.data())), unsigned_);
    // The key starts at byte 2048, so the path before it has room for 1024 two-byte units
    // including the terminator. The longest path that fits is 1023 characters, which is why the
    // 1024 'a's at the end of this test cannot be sent.
    EXPECT_EQ(Get<uint64_t>(sent.input, 2048), 0x55u);
    EXPECT_EQ(Get<uint32_t>(sent.input, 2064), 0x4000u);
    EXPECT_EQ(sent.offered, kDriverTrustReplyBytes);

    // A rejection ends the check with or without option 0x1.
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, L"C:\\drv\\b.dll", 0x1, 0)});
    for (uint32_t options : {0u, 0x1u}) {
        ValidationEntry rejected{};
        EXPECT_FALSE(Validate(unsigned_, &rejected, options));
        EXPECT_EQ(rejected.statusFlags, 0x21u);
        EXPECT_EQ(std::wstring(rejected.path), L"C:\\drv\\b.dll");
    }
    // With option 0x1 a verified file is judged again and stays TRUE.
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, signed_, 0x2, 0x9)});
    ValidationEntry again{};
    EXPECT_TRUE(Validate(signed_, &again, 0x1));
    // The request list has not been cleared since the test began. A count of one therefore also
    // shows that the earlier verdict and the two rejections ended without asking for a signature
    // blob.
    EXPECT_EQ(driver_.Count(kDriverSignatureBlob), 1u);

    // Not found: the driver's path and key stand, its verdict words do not; the file is judged here.
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(kDriverFileNotFound, signed_, 0x2, 0x9)});
    ValidationEntry notFound{};
    // The requested path plays no part in the local judgement: the reply names the signed fixture,
    // and that file is what gets judged and passes.
    EXPECT_TRUE(Validate(L"C:\\elsewhere.dll", &notFound));
    EXPECT_EQ(std::wstring(notFound.path), signed_);
    EXPECT_EQ(notFound.fileKey, 0x77u);
    EXPECT_EQ(notFound.statusFlags & kStatusFromDriver, 0u);

    // Options 0x2 and 0x8 keep the driver out; a path of 1024 characters is never sent.
    driver_.requests.clear();
    ValidationEntry skipped{};
    Validate(unsigned_, &skipped, 0x2);
    Validate(unsigned_, &skipped, 0x8);
    Validate(std::wstring(1024, L'a'), &skipped);
    EXPECT_EQ(driver_.Count(kDriverQueryTrust), 0u);
}

// A trust reply that cannot be used must leave the same result as having no answer: the signed
// file is judged locally and passes. The size in the "more data" case is 2^32, whose low 32 bits
// are zero, so code that cut it to 32 bits would see a size of 0.
TEST_F(DriverRequestsTest, BadTrustReplies)
{
    struct Case {
        const char* name;
        DriverReply reply;
    } cases[] = {
        {"failed", {ERROR_GEN_FAILURE, {}}},
        {"short", {ERROR_SUCCESS, Bytes(kDriverTrustReplyBytes - 1, 0)}},
        {"more data", {ERROR_MORE_DATA, {}, 0x100000000ull}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.replies[kDriverQueryTrust] = Always(c.reply);
        ValidationEntry entry{};
        EXPECT_TRUE(Validate(signed_, &entry));
        EXPECT_EQ(entry.statusFlags, kStatusVerified | kStatusChainTrusted);
        // Validate passes key 9, yet the entry holds 0. The caller's key is not copied into the
        // result, and a failed reply must not supply one either.
        EXPECT_EQ(entry.fileKey, 0u);
    }
    // A path that fills its field without a terminator is not taken.
    Bytes unterminated = TrustReply(0, L"", 0x2, 0x9);
    // The path field starts at byte 4, after a 32-bit word, and holds kDriverPathUnits two-byte
    // units. Filling every unit leaves no zero inside the field, so a reader that trusted it to be
    // terminated would run on into the fields behind it.
    for (size_t i = 0; i < kDriverPathUnits; ++i)
        Put<uint16_t>(unterminated, 4 + 2 * i, L'A');
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, unterminated});
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(signed_, &entry));
    EXPECT_EQ(std::wstring(entry.path), signed_);
}

// The trust reply carries verdict 0, which decides nothing, so the engine goes on to ask for the
// signature blob and checks its signer itself. The file validated is the unsigned fixture, while
// the blob is the signed fixture's table, so a pass can only come from the blob.
TEST_F(DriverRequestsTest, TheDriversBlobIsJudgedHere)
{
    Bytes accepted = testing::CertificateTable(testing::ReadWholeFile(signed_));
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, L"", 0, 0)});

    // An accepted signer ends the check verified, without the embedded step or the catalogs.
    driver_.replies[kDriverSignatureBlob] = Always({ERROR_SUCCESS, accepted});
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(unsigned_, &entry, 0, 0x31));
    EXPECT_TRUE(entry.statusFlags & kStatusVerified);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    EXPECT_EQ(FileChecks() + catalogs_.CatalogCalls(), 0u);
    ASSERT_EQ(driver_.Count(kDriverSignatureBlob), 1u);
    const DriverRequest& sent = driver_.requests.back();
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(sent.input.data())), unsigned_);
    // The blob request carries the key from the trust reply, 0x77, and not the 0x31 given to
    // Validate. The trust request must therefore come first, and its answer must be kept for this
    // one.
    EXPECT_EQ(Get<uint64_t>(sent.input, 2048), 0x77u);
    EXPECT_EQ(Get<uint64_t>(sent.input, 2056), 7u);
    EXPECT_EQ(sent.offered, 30720u);

    // A signer of no privilege ends the check only when the driver found the file; otherwise the
    // catalogs still run, and the result stays TRUE.
    testing::Certificate other(testing::FixtureCertificate(L"keys\\other.pem"));
    // The signer check still succeeds, but its chain now holds a single certificate that earns no
    // privilege, which separates an accepted signer from a privileged one.
    signers_.chains = {{other.context}};
    struct Case {
        uint32_t status;
        unsigned catalogSearches;
    } unprivileged[] = {{0, 0}, {kDriverFileNotFound, 1}};
    for (const Case& c : unprivileged) {
        SCOPED_TRACE(c.status);
        driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(c.status, L"", 0, 0)});
        // The catalog counter runs for the whole test, so each case compares it with its value
        // just before the call.
        unsigned searchesBefore = catalogs_.enumCalls[0];
        ValidationEntry noPrivilege{};
        EXPECT_TRUE(Validate(unsigned_, &noPrivilege));
        EXPECT_EQ(noPrivilege.privilegeMask, 0u);
        EXPECT_EQ(catalogs_.enumCalls[0] - searchesBefore, c.catalogSearches);
    }
    // The privileged chain returns, so that in the next step the refusal comes from the signer
    // result and not from the certificate.
    signers_.chains = {{signer_.context, root_.context}};
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, L"", 0, 0)});

    // A rejected signer leaves the result FALSE and the file to the catalogs.
    signers_.result = TRUST_E_EXPLICIT_DISTRUST;
    ValidationEntry refused{};
    EXPECT_FALSE(Validate(unsigned_, &refused));
    EXPECT_TRUE(refused.statusFlags & kStatusNotTrusted);
    EXPECT_EQ(refused.privilegeMask, 0u);
    EXPECT_EQ(refused.trustResult, TRUST_E_EXPLICIT_DISTRUST);
    // The total since the start of the test: none for the accepted signer, none for the
    // unprivileged signer of a found file, one for the file not found, and one for this refusal.
    EXPECT_EQ(catalogs_.enumCalls[0], 2u);
    EXPECT_EQ(FileChecks(), 0u);
}

// Checks how the blob buffer grows, where growth stops, and when the file's own certificate table
// takes the place of the driver's answer. The seventh argument is the file mode: true reads the
// file at once, false asks the driver first.
TEST_F(DriverRequestsTest, SignatureBlobGrowthAndFileMode)
{
    Bytes table = testing::CertificateTable(testing::ReadWholeFile(signed_));
    HANDLE image = CreateFileW(signed_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(image, INVALID_HANDLE_VALUE);
    Bytes driverTable = table;
    // The padded table is larger than the first buffer of 30720 bytes, which forces one round of
    // growth. The zeros stay in the result, so the blob is compared with the padded copy and not
    // with the file's table.
    driverTable.resize(40000, 0);
    driver_.replies[kDriverSignatureBlob] = [&](const DriverRequest& r) {
        return r.offered < 40000 ? DriverReply{ERROR_MORE_DATA, {}, 40000} : DriverReply{ERROR_SUCCESS, driverTable};
    };
    SignatureBlob blob;
    // The file handle is null here, so there is no table to fall back to and success must come
    // from the driver.
    ASSERT_TRUE(GetSignatureBlob(nullptr, signed_.c_str(), signed_.size(), 1, 2, false, &blob));
    EXPECT_EQ(Bytes(blob.bytes.get(), blob.bytes.get() + blob.size), driverTable);
    ASSERT_EQ(driver_.requests.size(), 2u);
    EXPECT_EQ(driver_.requests[0].offered, 30720u);
    EXPECT_EQ(driver_.requests[1].offered, 40000u);

    // File mode reads the file's own table and asks nothing.
    driver_.requests.clear();
    ASSERT_TRUE(GetSignatureBlob(image, signed_.c_str(), signed_.size(), 1, 2, true, &blob));
    EXPECT_EQ(Bytes(blob.bytes.get(), blob.bytes.get() + blob.size), table);
    EXPECT_TRUE(driver_.requests.empty());

    // Bad growth ends within its bounds and falls back to the file.
    struct Case {
        const char* name;
        std::function<DriverReply(const DriverRequest&)> reply;
        size_t maxRequests;
    } cases[] = {
        {"more data for ever", [](const DriverRequest& r) { return DriverReply{ERROR_MORE_DATA, {}, r.offered + 1ull}; },
         8},
        {"smaller size", Always({ERROR_MORE_DATA, {}, 100}), 1},
        {"no memory every time", Always({ERROR_NOT_ENOUGH_MEMORY, {}}), 1},
        {"no resources every time", Always({ERROR_NO_SYSTEM_RESOURCES, {}}), 1},
        {"4 GiB", Always({ERROR_MORE_DATA, {}, 0x100000000ull}), 1},
        {"over 64 MiB", Always({ERROR_MORE_DATA, {}, 64ull * 1024 * 1024 + 1}), 1},
        {"over 16 MiB returned",
         [](const DriverRequest& r) {
             // 17 MiB lies between two limits: it is below the 64 MiB that a buffer may grow to,
             // but above the 16 MiB allowed for a returned blob. The first request is told to
             // grow, the second is answered in full, and that answer is then turned down.
             return r.offered < 17 * 1024 * 1024 ? DriverReply{ERROR_MORE_DATA, {}, 17 * 1024 * 1024}
                                                 : DriverReply{ERROR_SUCCESS, Bytes(17 * 1024 * 1024, 0)};
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.requests.clear();
        driver_.replies[kDriverSignatureBlob] = c.reply;
        SignatureBlob fromFile;
        bool got = GetSignatureBlob(image, signed_.c_str(), signed_.size(), 1, 2, false, &fromFile);
        // These are upper bounds on the number of requests. A reply that asks for one byte more
        // each time may cost 8, while a size that shrinks, exceeds 64 MiB or does not fit in 32
        // bits must end the exchange after one.
        EXPECT_LE(driver_.requests.size(), c.maxRequests);
        // The one case without a fallback: the driver did answer, and an oversized answer fails
        // the call although the image handle could have supplied a table.
        if (std::string(c.name) == "over 16 MiB returned") {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(Bytes(fromFile.bytes.get(), fromFile.bytes.get() + fromFile.size), table);
        }
    }
    // A certificate table over 16 MiB is not read from the file either.
    Bytes image17 = testing::ReadWholeFile(signed_);
    uint32_t pe = Get<uint32_t>(image17, 0x3C);
    // Finds the size and place of the certificate table in the PE headers. The optional header
    // starts 24 bytes after the PE signature, its data directories 112 bytes further on for magic
    // 0x20B and 96 otherwise, and the certificate entry is the fifth, at 4 * 8. With pe = 0x80 and
    // a 64-bit image that is 128 + 24 + 112 + 32 = 296.
    size_t directory = pe + 24 + (Get<uint16_t>(image17, pe + 24) == 0x20B ? 112 : 96) + 4 * 8;
    uint32_t tableAt = Get<uint32_t>(image17, directory);
    const uint32_t oversized = 16 * 1024 * 1024 + 8;
    Put<uint32_t>(image17, directory + 4, oversized);
    // This directory entry holds a file offset and not a virtual address, so tableAt can be used
    // directly. The file is extended to contain the whole claimed table, which leaves its size, 8
    // bytes over 16 MiB, as the reason for the refusal.
    image17.resize(size_t{tableAt} + oversized, 0);
    testing::TempFile large(L"qb");
    testing::WriteWholeFile(large.path, image17);
    HANDLE largeFile = CreateFileW(large.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    EXPECT_FALSE(GetSignatureBlob(largeFile, large.path.c_str(), large.path.size(), 1, 2, true, &blob));
    CloseHandle(largeFile);

    // An unsigned file has no table to fall back to; without a device nothing is given.
    HANDLE plain = CreateFileW(unsigned_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(GetSignatureBlob(plain, unsigned_.c_str(), unsigned_.size(), 1, 2, true, &blob));
    CloseHandle(plain);
    // With no device even file mode gives nothing, although the signed file's table could be read
    // a moment ago through the same handle.
    Engine().device = nullptr;
    EXPECT_FALSE(GetSignatureBlob(image, signed_.c_str(), signed_.size(), 1, 2, true, &blob));
    CloseHandle(image);
}

// ResolveFilePath returns an error code and hands over a path separately. Of the failures here,
// 1808 alone is passed on to the caller; the others return 0 with no path, so the caller has to
// look at both results.
TEST_F(DriverRequestsTest, DevicePathTranslation)
{
    const std::wstring device = L"\\Device\\HarddiskVolume9\\app\\a.dll";
    struct Case {
        const char* name;
        std::function<DriverReply(const DriverRequest&)> reply;
        DWORD code;
        const wchar_t* translated;  // null: none
        size_t maxRequests;
    } cases[] = {
        {"translated", Always({ERROR_SUCCESS, PathReply(L"C:\\app\\a.dll")}), 0, L"C:\\app\\a.dll", 1},
        {"grown",
         [](const DriverRequest& r) {
             // The path has 3 + 200 + 6 = 209 characters. With its terminator that is 210 units or
             // 420 bytes, the size that the script demands before it answers.
             std::wstring longer = L"C:\\" + std::wstring(200, L'd') + L"\\a.dll";
             return r.offered < 420 ? DriverReply{ERROR_MORE_DATA, {}, 420} : DriverReply{ERROR_SUCCESS, PathReply(longer)};
         },
         0, nullptr, 2},
        {"refused", Always({1808, {}}), 1808, nullptr, 1},
        {"no memory every time", Always({ERROR_NOT_ENOUGH_MEMORY, {}}), 0, nullptr, 4},
        {"no resources every time", Always({ERROR_NO_SYSTEM_RESOURCES, {}}), 0, nullptr, 4},
        {"more data for ever", [](const DriverRequest& r) { return DriverReply{ERROR_MORE_DATA, {}, r.offered + 2ull}; },
         0, nullptr, 8},
        {"4 GiB", Always({ERROR_MORE_DATA, {}, 0x100000000ull}), 0, nullptr, 1},
        {"unterminated", Always({ERROR_SUCCESS, Bytes(70, 'A')}), 0, nullptr, 1},
        {"other failure", Always({ERROR_ACCESS_DENIED, {}}), 0, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.requests.clear();
        driver_.replies[kDriverTranslatePath] = c.reply;
        std::unique_ptr<wchar_t[]> resolved;
        EXPECT_EQ(ResolveFilePath(device.c_str(), device.size(), &resolved), c.code);
        // The bounds depend on the failure: a shortage of memory or resources may be tried up to 4
        // times, growing replies up to 8, and a 4 GiB demand just once.
        EXPECT_LE(driver_.requests.size(), c.maxRequests);
        ASSERT_FALSE(driver_.requests.empty());
        EXPECT_EQ(Bytes(driver_.requests[0].input.begin(), driver_.requests[0].input.end()), PathReply(device));
        // The first buffer is as large as the input with its terminator. The device path has 33
        // characters, so 68 bytes are offered.
        EXPECT_EQ(driver_.requests[0].offered, 2 * device.size() + 2);
        if (c.translated) {
            ASSERT_TRUE(resolved);
            EXPECT_EQ(std::wstring(resolved.get()), c.translated);
        } else if (std::string(c.name) == "grown") {
            ASSERT_TRUE(resolved);
            EXPECT_EQ(wcslen(resolved.get()), 209u);
        } else {
            EXPECT_FALSE(resolved);
        }
    }
    // Through ValidateFile: the translated path is judged, and 1808 refuses the file.
    driver_.replies[kDriverTranslatePath] = Fitting(PathReply(signed_));
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(device, &entry));
    EXPECT_EQ(std::wstring(entry.path), signed_);
    driver_.replies[kDriverTranslatePath] = Always({1808, {}});
    ValidationEntry refused{};
    EXPECT_FALSE(Validate(device, &refused));
    // The comparison is exact and not a mask: a refusal at translation leaves no other flag set,
    // and the code 1808 itself becomes the trust result.
    EXPECT_EQ(refused.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(refused.trustResult, 1808);
}

// Builds a module key reply: a 48-byte header with a text's offset at 0 and its byte count at 4,
// and the key at 32. The neighbours at 24 and 40 get different values, so reading the wrong field
// shows up as 0x1111 or 0x3333. The size must be at least 48 to hold the last field. textAt and
// textBytes may point outside the reply, which is what several cases need.
Bytes ModuleKeyReply(uint64_t key, uint32_t textAt, uint32_t textBytes, size_t size)
{
    Bytes reply(size, 0);
    Put<uint32_t>(reply, 0, textAt);
    Put<uint32_t>(reply, 4, textBytes);
    Put<uint64_t>(reply, 24, 0x1111);
    Put<uint64_t>(reply, 32, key);
    Put<uint64_t>(reply, 40, 0x3333);
    return reply;
}

// A reply counts only if its text lies behind the header, has an even length and ends inside the
// data. With text at 48, 20 bytes end at 68, which fits a 68-byte reply. Each case lists the exact
// buffer sizes offered, so the test fixes both the key returned and the way the buffer grows, from
// 2048 up to 65536.
TEST_F(DriverRequestsTest, ModuleFileKey)
{
    struct Case {
        const char* name;
        std::function<DriverReply(const DriverRequest&)> reply;
        uint64_t key;
        std::vector<DWORD> offered;
    } cases[] = {
        {"read", Always({ERROR_SUCCESS, ModuleKeyReply(0xABCD, 48, 20, 68)}), 0xABCD, {2048}},
        {"texts past the buffer",
         [](const DriverRequest& r) {
             // The text ends at 48 + 5000 = 5048. Buffers of 2048 and 4096 come back full with the
             // end beyond them, so the size doubles to 8192, where the reply fits. A reply that
             // leaves its buffer partly empty, as in the 100-byte case below, gains nothing from
             // more room and is refused at once.
             return DriverReply{ERROR_SUCCESS, ModuleKeyReply(0xABCD, 48, 5000, r.offered < 5048 ? r.offered : 5048)};
         },
         0xABCD, {2048, 4096, 8192}},
        {"texts past for ever",
         [](const DriverRequest& r) { return DriverReply{ERROR_SUCCESS, ModuleKeyReply(1, 48, 0x7FFFFFF0, r.offered)}; },
         0, {2048, 4096, 8192, 16384, 32768, 65536}},
        {"texts past a short reply", Always({ERROR_SUCCESS, ModuleKeyReply(1, 48, 400, 100)}), 0, {2048}},
        {"text in the header", Always({ERROR_SUCCESS, ModuleKeyReply(1, 8, 4, 68)}), 0, {2048}},
        {"odd text", Always({ERROR_SUCCESS, ModuleKeyReply(1, 48, 3, 68)}), 0, {2048}},
        {"short", Always({ERROR_SUCCESS, Bytes(40, 0)}), 0, {2048}},
        {"grown on more data",
         [](const DriverRequest& r) {
             // Here the driver names the size it needs, and the next buffer is exactly that, 3000
             // and not the doubled 4096. The text then ends at 48 + 2900 = 2948, the full length
             // of the reply.
             return r.offered < 3000 ? DriverReply{ERROR_MORE_DATA, {}, 3000}
                                     : DriverReply{ERROR_SUCCESS, ModuleKeyReply(0x42, 48, 2900, 2948)};
         },
         0x42, {2048, 3000}},
        {"more data for ever", [](const DriverRequest& r) { return DriverReply{ERROR_MORE_DATA, {}, r.offered * 2ull}; },
         0, {2048, 4096, 8192, 16384, 32768, 65536}},
        {"4 GiB", Always({ERROR_MORE_DATA, {}, 0x100000000ull}), 0, {2048}},
        {"no memory every time", Always({ERROR_NOT_ENOUGH_MEMORY, {}}), 0, {2048}},
        {"no resources every time", Always({ERROR_NO_SYSTEM_RESOURCES, {}}), 0, {2048}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.requests.clear();
        driver_.replies[kDriverModuleFileKey] = c.reply;
        EXPECT_EQ(GetModuleFileKey(321, 0x7FF000010000ull), c.key);
        std::vector<DWORD> offered;
        for (const DriverRequest& r : driver_.requests)
            offered.push_back(r.offered);
        EXPECT_EQ(offered, c.offered);
        ASSERT_FALSE(driver_.requests.empty());
        // The request is 16 bytes: the process id in the first four and the module address in the
        // last eight. The address sits at 8, so the four bytes between them are a gap.
        EXPECT_EQ(driver_.requests[0].input.size(), 16u);
        EXPECT_EQ(Get<uint32_t>(driver_.requests[0].input, 0), 321u);
        EXPECT_EQ(Get<uint64_t>(driver_.requests[0].input, 8), 0x7FF000010000ull);
    }
}

// Takes a file's key from its path, turns it back into a path, and validates by the pair. The work
// is done on a temporary copy of the signed fixture, so the key belongs to a file that this test
// owns.
TEST_F(DriverRequestsTest, FileKeysAndValidationById)
{
    testing::TempFile copy(L"qk");
    testing::WriteWholeFile(copy.path, testing::ReadWholeFile(signed_));
    uint64_t key = GetPathFileKey(copy.path.c_str());
    ASSERT_NE(key, 0u);
    RecordProperty("fileKey", std::to_string(key));

    // The driver names the module by the key of the path: consistent; by another key: not.
    driver_.replies[kDriverModuleFileKey] = Always({ERROR_SUCCESS, ModuleKeyReply(key, 0, 0, 48)});
    EXPECT_TRUE(IsModuleFileKeyConsistent(1, 0x10000, copy.path.c_str()));
    driver_.replies[kDriverModuleFileKey] = Always({ERROR_SUCCESS, ModuleKeyReply(key + 1, 0, 0, 48)});
    EXPECT_FALSE(IsModuleFileKeyConsistent(1, 0x10000, copy.path.c_str()));
    // A key of 0 means the driver could not name the file. That is not a contradiction, so the
    // module counts as consistent; only a different, nonzero key makes it inconsistent.
    driver_.replies[kDriverModuleFileKey] = Always({ERROR_SUCCESS, ModuleKeyReply(0, 0, 0, 48)});
    EXPECT_TRUE(IsModuleFileKeyConsistent(1, 0x10000, copy.path.c_str()));

    std::unique_ptr<wchar_t[]> named = GetPathFromFileKey(copy.path.c_str(), key);
    ASSERT_TRUE(named);
    RecordProperty("pathFromFileKey", std::string(named.get(), named.get() + wcslen(named.get())));
    std::wstring name = copy.path.substr(copy.path.find_last_of(L'\\'));
    std::wstring found = named.get();
    // Only the last component is compared, because the path made from a key need not begin in the
    // same form as the path the key was taken from.
    EXPECT_EQ(found.substr(found.size() - name.size()), name);

    ValidationEntry entry{};
    EXPECT_TRUE(ValidateFileById(copy.path.c_str(), static_cast<uint32_t>(copy.path.size()), key, &entry, 0));
    EXPECT_TRUE(entry.statusFlags & kStatusVerified);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    EXPECT_EQ(std::wstring(entry.path), copy.path);
    EXPECT_EQ(catalogs_.CatalogCalls(), 0u);

    testing::TempFile plain(L"qk");
    testing::WriteWholeFile(plain.path, testing::ReadWholeFile(unsigned_));
    // The path is held by reference, so both temporary files must outlive the table. The three
    // rows are an unsigned file with its own key, a signed file under option 0x8, and a signed
    // path paired with a key that is not its own.
    struct Case {
        const std::wstring& path;
        uint64_t key;
        uint32_t options;
    } refused[] = {
        {plain.path, GetPathFileKey(plain.path.c_str()), 0},
        {copy.path, key, 0x8},
        {copy.path, 0x7FFFFFFFFFFFull, 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path);
        ValidationEntry judged{};
        EXPECT_FALSE(ValidateFileById(c.path.c_str(), static_cast<uint32_t>(c.path.size()), c.key, &judged, c.options));
    }
    // A rejected signer is no verdict of trust.
    signers_.result = TRUST_E_EXPLICIT_DISTRUST;
    ValidationEntry rejected{};
    EXPECT_FALSE(ValidateFileById(copy.path.c_str(), static_cast<uint32_t>(copy.path.size()), key, &rejected, 0));
    EXPECT_EQ(rejected.statusFlags, kStatusNotTrusted);
    Engine().device = nullptr;
    ValidationEntry alone{};
    EXPECT_FALSE(ValidateFileById(copy.path.c_str(), static_cast<uint32_t>(copy.path.size()), key, &alone, 0));
}

}  // namespace
}  // namespace validation

namespace validation {
namespace {

// The validator is passed as a plain function pointer and cannot capture anything, so its record
// lives in a static list. The list lasts as long as the process, and a test must clear it before
// use.
std::vector<std::wstring>& JudgedByPath()
{
    static std::vector<std::wstring> paths;
    return paths;
}

// Stands in for path validation during a process walk. It notes the path and approves the module
// without opening the file, so what the test sees is which modules arrive here. The length is
// passed along, so the path need not end in a terminator.
BOOL RecordingValidator(const wchar_t* path, uint32_t length, uint64_t, uint64_t, ValidationEntry* entry, uint32_t)
{
    JudgedByPath().emplace_back(path, length);
    entry->statusFlags = kStatusVerified;
    entry->privilegeMask = 0x9;
    return TRUE;
}

// Walks this test's own process while the driver claims that the main image is a different file.
// That one module must be validated through the key, on the signed copy, while the others go by
// name to the recording validator.
TEST_F(DriverRequestsTest, AModuleTheDriverKnowsAsAnotherFileIsJudgedByItsKey)
{
    wchar_t image[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, image, MAX_PATH), 0u);
    std::wstring folder(image, wcsrchr(image, L'\\') + 1);
    // The file the driver names lies on the image's volume, beside it.
    std::wstring keyed = folder + L"driver-keyed-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    testing::WriteWholeFile(keyed, testing::ReadWholeFile(signed_));
    uint64_t key = GetPathFileKey(keyed.c_str());
    ASSERT_NE(key, 0u);
    uint64_t imageBase = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
    driver_.replies[kDriverModuleFileKey] = [&](const DriverRequest& r) {
        // The module address at offset 8 of the request tells the modules apart. All but the main
        // image get key 0, which counts as consistent and so leaves them on the path route.
        return DriverReply{ERROR_SUCCESS, ModuleKeyReply(Get<uint64_t>(r.input, 8) == imageBase ? key : 0, 0, 0, 48)};
    };
    ProcessWalkCalls calls{};
    calls.validateModule = RecordingValidator;
    SetProcessWalkCalls(&calls);
    JudgedByPath().clear();
    uint32_t privileges = 0;
    uint32_t status = kStatusVerified;
    ValidationResultsHeader* record = nullptr;
    BOOL walked = ValidateProcessModules(GetCurrentProcessId(), &privileges, &status, &record, 0);
    // The hook and the temporary file are removed before the first assertion on the result,
    // because a failed ASSERT returns from the test at once and would leave both behind.
    SetProcessWalkCalls(nullptr);
    DeleteFileW(keyed.c_str());
    ASSERT_TRUE(walked);
    ASSERT_NE(record, nullptr);
    // The caller owns the record and must free it with HeapFree on the process heap. The owner is
    // set up ahead of the remaining checks, so a failed assertion still releases it.
    std::unique_ptr<ValidationResultsHeader, void (*)(ValidationResultsHeader*)> owned(
        record, [](ValidationResultsHeader* r) { HeapFree(GetProcessHeap(), 0, r); });
    const ValidationEntry& main = ResultsEntries(record)[0];
    std::wstring judged = main.path;
    std::wstring name = keyed.substr(keyed.find_last_of(L'\\'));
    RecordProperty("keyedModulePath", std::string(judged.begin(), judged.end()));
    // The sizes are checked first because the subtraction below is unsigned: a shorter path would
    // wrap around and make substr throw.
    ASSERT_GE(judged.size(), name.size());
    EXPECT_EQ(judged.substr(judged.size() - name.size()), name);
    EXPECT_EQ(main.statusFlags & (kStatusVerified | kStatusNotTrusted), kStatusVerified);
    EXPECT_EQ(main.privilegeMask, 0x9u);
    // Every other module went to the validator by its mapped name, the image did not.
    EXPECT_EQ(JudgedByPath().size() + 1, record->entryCount);
    for (const std::wstring& path : JudgedByPath())
        EXPECT_EQ(path.find(L"driver-keyed-"), std::wstring::npos);
}

}  // namespace
}  // namespace validation

namespace validation {
namespace {

// What the test needs from a chain list: the list's flags and, for each chain at the same index,
// its kind and its number of certificates.
struct ChainList {
    uint32_t flags = 0;
    std::vector<uint32_t> kinds;
    std::vector<uint32_t> certificates;
};

// Reads the chain list out of a raw record and copies the values, so the caller may free the
// record afterwards. The list's place depends on the word at 36: if it is 1, a result entry of
// 6232 bytes follows the 40-byte header and the list starts at 6272; otherwise it starts right at
// 40.
ChainList ReadChains(const uint8_t* record)
{
    ChainList list;
    size_t at = Get<uint32_t>(Bytes(record + 36, record + 40), 0) == 1 ? 6272 : 40;
    uint32_t total = 0;
    std::memcpy(&total, record + 4, 4);
    Bytes bytes(record, record + total);
    uint32_t count = Get<uint32_t>(bytes, at + 8);
    list.flags = Get<uint32_t>(bytes, at + 12);
    size_t chain = at + 16;
    for (uint32_t i = 0; i < count; ++i) {
        list.certificates.push_back(Get<uint32_t>(bytes, chain + 8));
        list.kinds.push_back(Get<uint32_t>(bytes, chain + 12));
        // Chains vary in length, and each one gives its own size in bytes at offset 4. The next
        // chain is found by adding that size, so a wrong size in one chain would misplace all that
        // follow.
        chain += Get<uint32_t>(bytes, chain + 4);
    }
    return list;
}

// A refused signer removes the nested chain and sets a flag in the list, but the embedded chain
// stays. Without a device the call still succeeds and returns a record, only with no chains in it.
TEST_F(DriverRequestsTest, EmbeddedAndNestedChainsOfTheCertificateChainRecord)
{
    const std::wstring nested = testing::FixturePath(L"nested.dll");
    Bytes request = testing::RequestRecord(nested, 1, 0, 0x99, 0);
    struct Case {
        const char* name;
        bool device;
        LONG signerResult;
        std::vector<uint32_t> kinds;
        uint32_t flags;
    } cases[] = {
        {"both verified", true, 0, {kChainKindEmbedded, kChainKindNested}, 0},
        {"nested signer refused", true, TRUST_E_EXPLICIT_DISTRUST, {kChainKindEmbedded}, kChainListNestedNotVerified},
        {"without a driver", false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine().device = c.device ? kScriptedDevice : nullptr;
        signers_.result = c.signerResult;
        driver_.requests.clear();
        void* record = nullptr;
        ASSERT_TRUE(ValidateAndGetCertChains(request.data(), &record));
        ASSERT_NE(record, nullptr);
        ChainList list = ReadChains(static_cast<const uint8_t*>(record));
        FreeValidationResults(record);
        EXPECT_EQ(list.kinds, c.kinds);
        EXPECT_EQ(list.flags, c.flags);
        for (uint32_t certificates : list.certificates)
            EXPECT_GE(certificates, 1u);
        // The driver gives no blob: the file's own table stood in.
        EXPECT_EQ(driver_.Count(kDriverSignatureBlob), c.device ? 1u : 0u);
    }
}

}  // namespace
}  // namespace validation
