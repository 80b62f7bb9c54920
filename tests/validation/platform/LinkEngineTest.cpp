// Covers the driver-link engines against the stand-in link: opening the link and its information
// text, the request records byte for byte, reply growth, malformed replies, notifications and
// the release that lets the link library go.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/validation/platform/LinkStandIn.h"
#include "validation/platform/LinkEngine.h"
#include "validation/core/BoundedText.h"
#include "validation/platform/LinkReplies.h"
#include "validation/platform/PathRoutines.h"

namespace validation::testing {
namespace {

// Lets a smart pointer give up its reference through Release instead of deleting the object, so an
// engine is let go on each way out of a test, including a failed ASSERT that returns early.
struct EngineRelease {
    void operator()(IVldTrustControl* engine) const
    {
        if (engine)
            engine->Release();
    }
};
using EnginePtr = std::unique_ptr<IVldTrustControl, EngineRelease>;

// Builds an information reply: two 32-bit words at bytes 0 and 4, then the text from byte 30,
// without its terminator. The text ends unterminated when the cut falls right behind it: "ABCD"
// takes 8 bytes, so a size of 38 leaves no zero unit, while "Link 7" cut at 44 keeps one.
Bytes Information(int32_t first, int32_t second, const std::wstring& text, size_t returned)
{
    // Filled at 500 bytes or more and cut afterwards, so the copy of the text stays in bounds even
    // for a 31-byte reply, where "A" would end at byte 32.
    Bytes reply(returned < 500 ? 500 : returned);
    std::memcpy(reply.data(), &first, 4);
    std::memcpy(reply.data() + 4, &second, 4);
    std::memcpy(reply.data() + 30, text.c_str(), text.size() * sizeof(wchar_t));
    reply.resize(returned);
    return reply;
}

class LinkEngine : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a link
    // that did not load.
    void SetUp() override { ASSERT_TRUE(link.Loaded()); }

    // Creates an engine through the newer or the older factory. Creation itself sends the
    // information request, so tests that count requests take their starting count after this call.
    EnginePtr Open(bool newer = true)
    {
        // Starts at a value other than 0, so a factory that forgets to write the code on success
        // is noticed.
        DWORD code = 99;
        EnginePtr engine(newer ? CreateVldTrustControl2(&code) : CreateVldTrustControl(&code));
        EXPECT_EQ(code, 0u);
        return engine;
    }

    StandInLink link;
};

TEST_F(LinkEngine, OpensTheNamedLinkAndReadsTheInformationTextWithinTheReply)
{
    // One reply to the information request and the text the engine should then offer. An unusable
    // reply costs only the text: Open still expects an engine and code 0 in each case.
    struct Case {
        const char* label;
        Bytes reply;
        DWORD code;
        const wchar_t* text;  // null: no text
    };
    Bytes unterminated = Information(1, 1, L"ABCD", 38);
    // The refused replies sit just outside a limit: 31 bytes against a minimum of 32, 501 against
    // the 500 offered, a first word of 0 and a second word of 2. The last one is well formed but
    // comes with link error 5, so its content must be ignored.
    const Case cases[] = {
        {"text", Information(1, 0, L"Link 7", 44), 0, L"Link 7"},
        {"ends at the returned size", unterminated, 0, L"ABCD"},
        {"shorter than 32 bytes", Information(1, 1, L"A", 31), 0, nullptr},
        {"first word below 1", Information(0, 1, L"A", 40), 0, nullptr},
        {"second word above 1", Information(1, 2, L"A", 40), 0, nullptr},
        {"more than the buffer", Information(1, 1, L"A", 501), 0, nullptr},
        {"link error", Information(1, 1, L"A", 40), 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Queued before the engine exists, because the factory is what consumes this reply.
        link.Queue(c.code, static_cast<DWORD>(c.reply.size()), c.reply);
        EnginePtr engine = Open();
        ASSERT_TRUE(engine);
        EXPECT_EQ(link.OpenedName(), L"tvnzkr");
        const RecordedRequest first = link.LastRequest();
        EXPECT_EQ(first.code, 0u);
        EXPECT_TRUE(first.input.empty());
        EXPECT_EQ(first.outputSize, 500u);
        // The text must stop where the returned bytes stop. In the 38-byte case there is no
        // terminator in the reply, so the engine has to supply one.
        if (c.text)
            EXPECT_STREQ(engine->GetLinkInfoText(), c.text);
        else
            EXPECT_EQ(engine->GetLinkInfoText(), nullptr);
    }
}

TEST_F(LinkEngine, TheInformationObjectReadsTheTextOnly)
{
    link.Queue(0, 40, Information(1, 1, L"Link", 40));
    DWORD code = 99;
    IVldTrustQuery* query = CreateVldTrustQuery(&code);
    ASSERT_EQ(code, 0u);
    EXPECT_STREQ(query->GetLinkInfoText(), L"Link");
    // The information request is the only one this object makes; reading the text answers from
    // what was fetched at creation.
    EXPECT_EQ(link.RequestCount(), 1u);
    query->Release();
}

// The name is resolved to a process id on the caller's side. A name that matches no process fails
// before the driver is asked, which the unchanged request count shows.
TEST_F(LinkEngine, QueriesAProcessByItsExactName)
{
    EnginePtr engine = Open();
    IValidationResultList* list = nullptr;
    const DWORD before = link.RequestCount();
    EXPECT_EQ(engine->QueryProcessByName(L"no-such-program.exe", &list), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(link.RequestCount(), before);

    wchar_t own[MAX_PATH];
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    // The test's own program is the one process certain to be running, so its file name, the part
    // behind the last backslash, is the name to look up.
    const std::wstring name = wcsrchr(own, L'\\') + 1;
    link.QueueReply(DriverRecord({{own}}));
    ASSERT_EQ(engine->QueryProcessByName(name.c_str(), &list), 0u);
    // The process id stands at byte 32 of the request, the same place the process record has it
    // when the id is given directly.
    EXPECT_EQ(Load32(link.LastRequest().input, 32), GetCurrentProcessId());
    list->Release();
}

// When the link refuses to open, both factories return null and hand on the link's own code, and
// no link object may be left behind.
TEST_F(LinkEngine, FactoriesFailWithTheLinkOpenCode)
{
    link.SetOpenResult(ERROR_ACCESS_DENIED);
    DWORD code = 0;
    EXPECT_EQ(CreateVldTrustControl(&code), nullptr);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateVldTrustQuery(&code), nullptr);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(link.LiveObjects(), 0);
}

TEST(LinkEngineWithoutLink, FactoriesFailWithTheLoadersCode)
{
    struct Case {
        const wchar_t* folder;
        bool missing;
    };
    for (const Case c : {Case{L"vesmar-none", true}, Case{L"vesmar-unsigned", false}}) {
        StandInLink link(c.folder);
        DWORD code = 0;
        EXPECT_EQ(CreateVldTrustControl2(&code), nullptr);
        // Only the missing library has one fixed code. For the other folder the test asks just for
        // a code other than 0.
        if (c.missing)
            EXPECT_EQ(code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        else
            EXPECT_NE(code, 0u);
        EXPECT_EQ(CreateVldTrustQuery(&code), nullptr);
        EXPECT_NE(code, 0u);
    }
}

// The records as the driver must receive them, built here field by field.
Bytes QueryHeader(uint32_t total, uint32_t kind, uint32_t second)
{
    // Starts as zeros, so each field that is not stored here or by a caller is expected to reach
    // the driver as 0.
    Bytes record(total);
    Store32(record, 0, 4);
    Store32(record, 4, total);
    // The tag belongs to the calling thread. The expected record matches only because it is built
    // on the same thread that later sends the request.
    Store64(record, 8, ThisThreadTag());
    Store32(record, 16, kind);
    Store32(record, 20, second);
    return record;
}

// Here the unit count includes the terminator and the text starts at byte 56. "C:\a.dll" has 8
// characters, so units is 9 and the record is 56 + 18 = 74 bytes.
Bytes FileRecord(uint32_t kind, const std::wstring& path, uint32_t flags)
{
    const uint32_t units = static_cast<uint32_t>(path.size() + 1);
    Bytes record = QueryHeader(56 + 2 * units, kind, 1);
    Store32(record, 24, flags);
    Store32(record, 40, units);
    std::memcpy(record.data() + 56, path.c_str(), 2 * units);
    return record;
}

// This record has a fixed size of 2096 bytes: 48 before the data and room for 2048 bytes of it,
// whatever the real length. The data must not be longer than that, as the copy does not check.
Bytes CertificateRecord(uint32_t first, uint32_t kind, uint32_t word40, const Bytes& data)
{
    Bytes record = QueryHeader(2096, kind, 1);
    // Replaces the 4 that QueryHeader stored, since a query for short entries carries 3 in this
    // place.
    Store32(record, 0, first);
    Store32(record, 40, word40);
    Store32(record, 44, static_cast<uint32_t>(data.size()));
    std::memcpy(record.data() + 48, data.data(), data.size());
    return record;
}

Bytes HashRecord(const std::wstring& path, uint32_t kind, uint32_t flagsWord)
{
    const uint32_t units = static_cast<uint32_t>(path.size());
    Bytes record(26 + 2 * units);
    Store32(record, 0, static_cast<uint32_t>(record.size()));
    Store32(record, 4, 4);
    Store32(record, 8, kind);
    Store32(record, 12, flagsWord);
    Store32(record, 16, units);
    Store32(record, 20, 24);
    std::memcpy(record.data() + 24, path.c_str(), 2 * units);
    return record;
}

// Two variable parts follow a 32-byte header, the query first and the path behind it, each
// described by a length and an offset. A 12-byte query and a 12-character path put the path at 44
// and make 34 + 12 + 24 = 70 bytes, the last two being zero.
Bytes VersionRecord(const std::wstring& path, uint32_t kind, const Bytes& query)
{
    const uint32_t units = static_cast<uint32_t>(path.size());
    const uint32_t length = static_cast<uint32_t>(query.size());
    Bytes record(34 + length + 2 * units);
    Store32(record, 0, static_cast<uint32_t>(record.size()));
    Store32(record, 4, 4);
    Store32(record, 12, kind);
    Store32(record, 16, length);
    Store32(record, 20, 32);
    Store32(record, 24, units);
    Store32(record, 28, 32 + length);
    std::memcpy(record.data() + 32, query.data(), length);
    std::memcpy(record.data() + 32 + length, path.c_str(), 2 * units);
    return record;
}

// Compares what each engine method sends with a record built independently by the helpers above.
// Only the request is checked; the results of the calls are not looked at.
TEST_F(LinkEngine, SendsEachRequestRecordByteForByte)
{
    EnginePtr engine = Open();
    const Bytes certificate = {0x30, 0x82, 0x01};
    const Bytes query = {1, 0, 0, 0, 9, 4, 0, 0, 'V', 0, 'e', 0};
    // A process request is the 24-byte header and a 64-bit process id at byte 32, 40 bytes in all.
    Bytes process = QueryHeader(40, 1, 0);
    Store64(process, 32, 4321);
    // A Win32 path travels in the NT form the library's path routine gives it.
    wchar_t* converted = ToNtPath(L"C:\\a.dll");
    ASSERT_NE(converted, nullptr);
    const std::wstring ntPath = converted;
    // The converted text is released with the library's own routine, after it has been copied into
    // ntPath for the expected record.
    FreeMemory(converted);
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas cannot capture anything; that is why they
        // repeat the certificate and query bytes declared above.
        void (*send)(IVldTrustControl*);
        DWORD code;
        Bytes input;
        DWORD outputSize;
    };
    // The reply sizes follow from a 40-byte header and entries of 6232 bytes: a file query offers
    // room for one, 40 + 6232 = 6272, and a process query for 120, 40 + 120 * 6232 = 747880.
    const Case cases[] = {
        {"process", [](IVldTrustControl* e) { IValidationResultList* l; e->QueryProcess(4321, &l); }, 1, process,
         747880},
        {"file", [](IVldTrustControl* e) { IValidationResultList* l; e->QueryFile(L"C:\\a.dll", &l, 0x204); }, 1,
         FileRecord(2, L"C:\\a.dll", 0x204), 6272},
        {"file default", [](IVldTrustControl* e) { IValidationResultList* l; e->QueryFileDefault(L"C:\\b", &l); },
         1, FileRecord(2, L"C:\\b", 1), 6272},
        {"file chains", [](IVldTrustControl* e) { IChainResult* c; e->QueryFileChains(L"C:\\a.dll", 3, &c); }, 1,
         FileRecord(7, L"C:\\a.dll", 3), 98360},
        {"add certificate",
         [](IVldTrustControl* e) {
             const BYTE data[] = {0x30, 0x82, 0x01};
             e->AddCertificateElement(3, data, 9);
         },
         2, CertificateRecord(4, 3, 9, certificate), 0},
        {"certificate, full entries",
         [](IVldTrustControl* e) {
             // The size of the caller's buffer chooses the entry form. 6272 bytes ask for a full
             // entry and put 4 in the first word of the request.
             const BYTE data[] = {0x30, 0x82, 0x01};
             static BYTE out[6272];
             e->QueryCertificate(1, data, 3, 6272, out);
         },
         3, CertificateRecord(4, 4, 1, certificate), 6272},
        {"certificate, short entries",
         [](IVldTrustControl* e) {
             // 4224 bytes are the header and one short entry of 4184, so the request's first word
             // becomes 3. The first argument travels whole, high bits included, in the word at 40.
             const BYTE data[] = {0x30, 0x82, 0x01};
             static BYTE out[4224];
             e->QueryCertificate(0x10001, data, 3, 4224, out);
         },
         3, CertificateRecord(3, 4, 0x10001, certificate), 4224},
        {"empty", [](IVldTrustControl* e) { e->SendEmptyRequest(); }, 4, {}, 0},
        {"hash, kind 1",
         [](IVldTrustControl* e) {
             BYTE out[64];
             e->HashFile(L"\\??\\C:\\a.dll", 1, 64, out, 0x30);
         },
         5, HashRecord(L"\\??\\C:\\a.dll", 1, 0x30), 84},
        {"hash, other kind",
         [](IVldTrustControl* e) {
             // For this kind the flag word is sent with 2 added, 0x30 becoming 0x32, while kind 1
             // sends the caller's flags unchanged.
             BYTE out[64];
             e->HashFile(L"\\??\\C:\\a.dll", 2, 64, out, 0x30);
         },
         5, HashRecord(L"\\??\\C:\\a.dll", 2, 0x32), 84},
        {"hash of a Win32 path",
         [](IVldTrustControl* e) {
             BYTE out[64];
             e->HashFile(L"C:\\a.dll", 1, 64, out, 0);
         },
         5, HashRecord(ntPath, 1, 0), 84},
        {"version",
         [](IVldTrustControl* e) {
             const BYTE q[] = {1, 0, 0, 0, 9, 4, 0, 0, 'V', 0, 'e', 0};
             IResultBlob* blob;
             e->GetVersionString(L"\\??\\C:\\a.dll", 16, sizeof q, q, &blob, 0);
         },
         6, VersionRecord(L"\\??\\C:\\a.dll", 16, query), 1036},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DWORD before = link.RequestCount();
        c.send(engine.get());
        // Stops here if nothing was sent, because LastRequest would then show the record of an
        // earlier case.
        ASSERT_EQ(link.RequestCount(), before + 1);
        const RecordedRequest request = link.LastRequest();
        EXPECT_EQ(request.code, c.code);
        EXPECT_EQ(request.input, c.input);
        EXPECT_EQ(request.outputSize, c.outputSize);
    }
}

TEST_F(LinkEngine, AProcessOfMoreThan120ModulesGrowsOnce)
{
    EnginePtr engine = Open();
    // One entry more than the first reply buffer can hold.
    std::vector<DriverEntry> entries(121);
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].path = L"C:\\m" + std::to_wstring(i) + L".dll";
    const Bytes reply = DriverRecord(entries);
    // The link's answer to the first request carries no data, only error 234 and the size needed.
    // The second request must offer exactly that size.
    link.Queue(ERROR_MORE_DATA, static_cast<DWORD>(reply.size()));
    link.QueueReply(reply);
    const DWORD before = link.RequestCount();
    IValidationResultList* list = nullptr;
    ASSERT_EQ(engine->QueryProcess(77, &list), 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), 121u);
    ASSERT_EQ(link.RequestCount(), before + 2);
    EXPECT_EQ(link.Request(before).outputSize, 747880u);
    EXPECT_EQ(link.Request(before + 1).outputSize, reply.size());
    // Indexes start at 0, so 120 is the last entry and lies beyond what the first buffer could
    // have held.
    DWORD index = 120;
    const wchar_t* path = nullptr;
    ASSERT_TRUE(list->Next(&index, &path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(path, L"C:\\m120.dll");
    list->Release();
}

// A 234 answer is followed only while it asks for more than was offered, stays within 64 MiB and
// the number of attempts is limited. Otherwise the caller gets ERROR_INTERNAL_ERROR and no list.
TEST_F(LinkEngine, GrowthThatNeverFitsIsRefused)
{
    EnginePtr engine = Open();
    struct Case {
        const char* label;
        std::vector<DWORD> sizes;  // one 234 reply each
        DWORD requests;
    };
    // The last case queues nine sizes, each larger than the one before, so only the limit on
    // attempts can end it. The engine gives up after eight requests and leaves the ninth size
    // unused.
    const Case cases[] = {
        {"a smaller size", {1000}, 1},
        {"the size just offered", {747880}, 1},
        {"4 GiB", {0xFFFFFFFF}, 1},
        {"above 64 MiB", {64u * 1024 * 1024 + 1}, 1},
        {"for ever", {800000, 900000, 1000000, 1100000, 1200000, 1300000, 1400000, 1500000, 1600000}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (DWORD size : c.sizes)
            link.Queue(ERROR_MORE_DATA, size);
        const DWORD before = link.RequestCount();
        IValidationResultList* list = nullptr;
        EXPECT_EQ(engine->QueryProcess(77, &list), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(link.RequestCount(), before + c.requests);
        link.Reset();
    }
}

// Link errors reach the caller with their own code, and the list pointer stays null through all of
// them.
TEST_F(LinkEngine, PassesTheLinksErrorsThrough)
{
    EnginePtr engine = Open();
    IValidationResultList* list = nullptr;
    link.Queue(ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(engine->QueryProcess(1, &list), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    link.Queue(1450, 0);
    EXPECT_EQ(engine->QueryFile(L"C:\\a", &list, 1), 1450u);
    // The file query does not grow.
    link.Queue(ERROR_MORE_DATA, 100000);
    EXPECT_EQ(engine->QueryFile(L"C:\\a", &list, 1), static_cast<DWORD>(ERROR_MORE_DATA));
    link.Queue(31, 0);
    EXPECT_EQ(engine->SendEmptyRequest(), 31u);
    EXPECT_EQ(list, nullptr);
}

// A reply reported as successful is still checked against its own size before a list is made from
// it. Byte 0 holds the record kind and byte 36 the entry count.
TEST_F(LinkEngine, RefusesResultsThatDoNotFitTheReply)
{
    EnginePtr engine = Open();
    const Bytes one = DriverRecord({{L"C:\\a.dll"}});
    Bytes countTooLarge = one;
    // Two full entries would need 40 + 2 * 6232 = 12504 bytes, but the reply holds one.
    Store32(countTooLarge, 36, 2);
    Bytes countHuge = one;
    // Multiplied by the entry size, this count does not fit in 32 bits, so the check must not rely
    // on a 32-bit product.
    Store32(countHuge, 36, 0xFFFFFFFF);
    Bytes otherKind = one;
    Store32(otherKind, 0, 5);
    // Entries of kind 3 are shorter, so the check has to use their own size: two need 40 + 2 *
    // 4184 = 8408 bytes.
    Bytes shortKind = DriverRecord({{L"C:\\a.dll"}}, 3);
    Store32(shortKind, 36, 2);
    struct Case {
        const char* label;
        Bytes data;
        DWORD returned;
    };
    const Case cases[] = {
        {"entry count larger than the reply", countTooLarge, static_cast<DWORD>(countTooLarge.size())},
        {"entry count of 4 G", countHuge, static_cast<DWORD>(countHuge.size())},
        {"another record kind", otherKind, static_cast<DWORD>(otherKind.size())},
        {"short entries counted past the end", shortKind, static_cast<DWORD>(shortKind.size())},
        {"shorter than the header", one, 39},
        {"returned more than offered", one, 6273},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IValidationResultList* list = nullptr;
        link.Queue(0, c.returned, c.data);
        EXPECT_EQ(engine->QueryFile(L"C:\\a.dll", &list, 1), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
        EXPECT_EQ(list, nullptr);
        // The case with 6273 bytes is wrong only for the file query, which offers 6272. A process
        // query offers 747880, so that size is no fault there.
        if (c.returned <= 6272) {
            link.Queue(0, c.returned, c.data);
            EXPECT_EQ(engine->QueryProcess(4, &list), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
            EXPECT_EQ(list, nullptr);
        }
    }
}

TEST_F(LinkEngine, EndsEntryTextsWithinTheirFields)
{
    EnginePtr engine = Open();
    Bytes record = DriverRecord({{L""}});
    // Path, subject and issuer filled to the last unit, without a terminator.
    for (size_t field : {size_t{40}, size_t{40 + 2088}, size_t{40 + 4184}})
        for (size_t unit = 0; unit < 1024; ++unit) {
            record[field + unit * 2] = 'x';
            record[field + unit * 2 + 1] = 0;
        }
    Store32(record, 40 + 2084, kStatusVerified);
    link.QueueReply(record);
    IValidationResultList* list = nullptr;
    ASSERT_EQ(engine->QueryFile(L"C:\\a.dll", &list, 1), 0u);
    ValidationEntryView view{};
    ASSERT_TRUE(list->GetEntry(&view));
    // Each field has 1024 units and the last one must become the terminator, which leaves 1023
    // characters.
    EXPECT_EQ(wcslen(view.path), 1023u);
    EXPECT_EQ(wcslen(view.subject), 1023u);
    EXPECT_EQ(wcslen(view.issuer), 1023u);
    list->Release();
}

// Certificate data may have 2048 bytes at most, and the output size has to match one of the entry
// forms; 5000 matches neither 4224 nor 6272. The request count proves the refusal happens before
// sending.
TEST_F(LinkEngine, CertificateLimitsAreCheckedBeforeAnythingIsSent)
{
    EnginePtr engine = Open();
    const DWORD before = link.RequestCount();
    std::vector<BYTE> data(2049);
    EXPECT_EQ(engine->AddCertificateElement(2049, data.data(), 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::vector<BYTE> out(6272);
    EXPECT_EQ(engine->QueryCertificate(1, data.data(), 100, 5000, out.data()),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(engine->QueryCertificate(1, data.data(), 2049, 6272, out.data()),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(link.RequestCount(), before);
    // The largest length allowed, 2048, goes through, which fixes the limit from the other side.
    link.Queue(0, 0);
    EXPECT_EQ(engine->AddCertificateElement(2048, data.data(), 1), 0u);
    EXPECT_EQ(link.RequestCount(), before + 1);
}

// The same reply gives different paths depending on the factory: an engine from the older one
// returns the path in upper case, the newer one returns it as the driver wrote it.
TEST_F(LinkEngine, TheOlderProtocolUpperCasesTheFilePath)
{
    for (const bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "newer" : "older");
        EnginePtr engine = Open(newer);
        link.QueueReply(DriverRecord({{L"C:\\Windows\\System32\\kernel32.dll"}}));
        IValidationResultList* list = nullptr;
        ASSERT_EQ(engine->QueryFile(L"C:\\a.dll", &list, 1), 0u);
        DWORD index = 0;
        const wchar_t* path = nullptr;
        ASSERT_TRUE(list->Next(&index, &path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_STREQ(path, newer ? L"C:\\Windows\\System32\\kernel32.dll" : L"C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL");
        list->Release();
    }
}

// A chain reply without entries and with no chain data, padded to `size` bytes.
Bytes ChainReplyOfSize(size_t size)
{
    Bytes reply = DriverRecord({});
    reply.resize(size);
    return reply;
}

// Builds a hash reply whose stated total and offset may disagree with its real size. The copy is
// cut to the room behind the offset, so false figures can be built without writing past the reply.
// The offset must not exceed the size, as the subtraction is unsigned.
Bytes HashReply(uint32_t total, uint32_t offset, const Bytes& hash, size_t size)
{
    Bytes reply(size);
    Store32(reply, 0, total);
    Store32(reply, 8, offset);
    std::memcpy(reply.data() + offset, hash.data(), hash.size() <= size - offset ? hash.size() : size - offset);
    return reply;
}

TEST_F(LinkEngine, HashFileCopiesOnlyAHashThatFitsTheReplyAndTheBuffer)
{
    EnginePtr engine = Open();
    const Bytes hash(32, 0xAB);
    struct Case {
        const char* label;
        Bytes reply;
        DWORD returned;
        DWORD bufferSize;
        bool copied;
    };
    // The hash length is the stated total less a 12-byte header: 44 gives 32. With the offset at
    // 40 those 32 bytes would end at 72, past the 44 received. The false total of 80 is paired
    // with an 80-byte buffer, so only the reply can be the reason for refusal.
    const Case cases[] = {
        {"fits", HashReply(44, 12, hash, 44), 44, 32, true},
        {"buffer one byte short", HashReply(44, 12, hash, 44), 44, 31, false},
        {"offset past the reply", HashReply(44, 40, {}, 44), 44, 32, false},
        {"total size past the reply", HashReply(80, 12, hash, 44), 44, 80, false},
        {"total size below the header", HashReply(8, 12, {}, 44), 44, 32, false},
        {"reply shorter than its header", HashReply(8, 0, {}, 8), 8, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        link.Queue(0, c.returned, c.reply);
        // The fill pattern reveals a partial copy: after a refusal all 80 bytes must still be
        // 0x11.
        std::vector<BYTE> buffer(80, 0x11);
        const BOOL result = engine->HashFile(L"\\??\\C:\\a.dll", 2, c.bufferSize, buffer.data(), 0);
        EXPECT_EQ(result != FALSE, c.copied);
        if (c.copied)
            EXPECT_TRUE(std::equal(hash.begin(), hash.end(), buffer.begin()));
        else
            EXPECT_EQ(buffer, std::vector<BYTE>(80, 0x11));
    }
}

// The three kinds of request that grow besides the process query. Each gets 234 with a size first
// and must then ask again with just that size.
TEST_F(LinkEngine, ChainHashAndVersionRepliesGrowOn234)
{
    EnginePtr engine = Open();
    const DWORD before = link.RequestCount();

    link.Queue(ERROR_MORE_DATA, 200000);
    link.QueueReply(ChainReplyOfSize(200000));
    IChainResult* chains = nullptr;
    EXPECT_EQ(engine->QueryFileChains(L"C:\\a.dll", 0, &chains), 0u);
    engine->FreeChainResult(chains);

    link.Queue(ERROR_MORE_DATA, 300);
    link.QueueReply(HashReply(44, 12, Bytes(32, 1), 300));
    BYTE digest[32];
    EXPECT_TRUE(engine->HashFile(L"\\??\\C:\\a.dll", 2, sizeof digest, digest, 0));

    Bytes version(2000);
    Store32(version, 4, 4);
    // Puts the 4-byte payload at 1990, beyond the 1036 bytes of the first offer but inside the
    // 2000 of the second, so it can only be reached in the grown reply.
    Store32(version, 8, 1990);
    link.Queue(ERROR_MORE_DATA, 2000);
    link.QueueReply(version);
    IResultBlob* blob = nullptr;
    const BYTE query[] = {1, 0, 0, 0, 9, 4, 0, 0, 'V', 0, 'e', 0};
    EXPECT_TRUE(engine->GetVersionString(L"\\??\\C:\\a.dll", 16, sizeof query, query, &blob, 0));
    ASSERT_NE(blob, nullptr);
    blob->Release();

    // In pairs for chains, hash and version: the first offer, then the size the link asked for.
    const DWORD offered[] = {98360, 200000, 84, 300, 1036, 2000};
    ASSERT_EQ(link.RequestCount(), before + 6);
    for (DWORD i = 0; i < 6; ++i)
        EXPECT_EQ(link.Request(before + i).outputSize, offered[i]);
}

// A record states its size in 32 bits: a query too long for one is refused before a byte of it is
// read, and nothing is sent. The query ends at an inaccessible page.
TEST_F(LinkEngine, AVersionQueryNoRecordCanCarryIsRefusedUnread)
{
    EnginePtr engine = Open();
    const BytesBeforeNoAccessPage guarded(16);
    const BYTE* query = guarded.data();
    ASSERT_NE(query, nullptr);
    const DWORD before = link.RequestCount();
    for (DWORD length : {0xFFFFFFFFu, 0xFFFFFFFFu - 40, 0xFFFFFFFFu - 100}) {
        IResultBlob* blob = nullptr;
        // With this 12-character path the record needs 58 bytes besides the query. In 32 bits a
        // length of 0xFFFFFFFF would wrap to a total of 57, and one 40 lower to 17, so a sum taken
        // without care would look small enough to allocate and send.
        EXPECT_FALSE(engine->GetVersionString(L"\\??\\C:\\a.dll", 16, length, query, &blob, 0)) << length;
        EXPECT_EQ(blob, nullptr);
    }
    EXPECT_EQ(link.RequestCount(), before);
}

TEST_F(LinkEngine, GetVersionStringHandsOutOnlyAPayloadInsideTheReply)
{
    EnginePtr engine = Open();
    struct Case {
        const char* label;
        uint32_t length;
        uint32_t offset;
        bool copied;
    };
    // The reply has 24 bytes and the payload starts at 16, so 8 bytes just fit and 20 would end at
    // 36. A length of 0xFFFFFFFF plus 16 wraps to 15 in 32 bits and would pass a plain comparison
    // of the sum with the size.
    const Case cases[] = {
        {"inside", 8, 16, true},
        {"offset past the reply", 4, 100, false},
        {"length past the reply", 20, 16, false},
        {"length of 4 G", 0xFFFFFFFF, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes reply(24);
        Store32(reply, 4, c.length);
        Store32(reply, 8, c.offset);
        std::memcpy(reply.data() + 16, "1.2.3.4", 8);
        link.QueueReply(reply);
        IResultBlob* blob = nullptr;
        const BYTE query[] = {1, 0, 0, 0, 9, 4, 0, 0, 'V', 0, 'e', 0};
        EXPECT_EQ(engine->GetVersionString(L"\\??\\C:\\a.dll", 16, sizeof query, query, &blob, 0) != FALSE,
                  c.copied);
        if (c.copied) {
            ASSERT_NE(blob, nullptr);
            DWORD length = 0;
            EXPECT_STREQ(reinterpret_cast<const char*>(blob->GetData(&length)), "1.2.3.4");
            // The length counts the terminator that the reply carries: seven characters and a zero
            // byte.
            EXPECT_EQ(length, 8u);
            blob->Release();
        } else {
            EXPECT_EQ(blob, nullptr);
        }
    }
}

// A chain reply: results with `entries` entries, then the chain data.
Bytes ChainReply(uint32_t entries, const Bytes& chainData)
{
    Bytes reply = DriverRecord(std::vector<DriverEntry>(entries, DriverEntry{L"C:\\a.dll"}));
    reply.insert(reply.end(), chainData.begin(), chainData.end());
    return reply;
}

// Puts a 16-byte header before the chain records. The stated size covers header and records, so it
// is stored only after the records have been added; the count is the caller's and need not match
// them.
Bytes ChainData(uint32_t chainCount, uint32_t second, const std::vector<Bytes>& records)
{
    Bytes data(16);
    for (const Bytes& record : records)
        data.insert(data.end(), record.begin(), record.end());
    Store32(data, 0, 5);
    Store32(data, 4, static_cast<uint32_t>(data.size()));
    Store32(data, 8, chainCount);
    Store32(data, 12, second);
    return data;
}

// An element is a 12-byte header and its payload, and the size at byte 4 includes the header.
Bytes Element(uint32_t kind, uint32_t first, const Bytes& payload)
{
    Bytes element(12);
    Store32(element, 0, kind);
    Store32(element, 4, static_cast<uint32_t>(12 + payload.size()));
    Store32(element, 8, first);
    element.insert(element.end(), payload.begin(), payload.end());
    return element;
}

// Lays out a chain record as a 32-byte header, the elements, then the data, whose offset is
// counted from the start of the record. With payloads of 5 and 1 bytes the elements take 17 and
// 13, so the data starts at 62.
Bytes ChainRecordBytes(uint32_t first, const Bytes& data, const std::vector<Bytes>& elements)
{
    Bytes record(32);
    for (const Bytes& element : elements)
        record.insert(record.end(), element.begin(), element.end());
    const uint32_t dataOffset = static_cast<uint32_t>(record.size());
    record.insert(record.end(), data.begin(), data.end());
    Store32(record, 0, 6);
    Store32(record, 4, static_cast<uint32_t>(record.size()));
    Store32(record, 8, first);
    // The kind of the data is 2, or 0 when there is none; the walk below has to pass the same 2 to
    // GetData.
    Store32(record, 12, data.empty() ? 0 : 2);
    Store32(record, 16, dataOffset);
    Store32(record, 20, static_cast<uint32_t>(data.size()));
    return record;
}

TEST_F(LinkEngine, WalksTheChainsOfAFile)
{
    EnginePtr engine = Open();
    const Bytes certificate = {0x30, 0x03, 0x02, 0x01, 0x07};
    const Bytes chain = ChainRecordBytes(77, {9, 8, 7}, {Element(6, 1, certificate), Element(6, 2, {1})});
    const Bytes reply = ChainReply(1, ChainData(1, 42, {chain}));
    link.QueueReply(reply);
    IChainResult* result = nullptr;
    ASSERT_EQ(engine->QueryFileChains(L"C:\\a.dll", 0, &result), 0u);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetCount(), 1u);
    EXPECT_EQ(result->GetSecondWord(), 42u);
    IChainRecord* record = result->NextChain(nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetFirstWord(), 77u);
    BYTE data[8] = {};
    DWORD size = sizeof data;
    EXPECT_TRUE(record->GetData(2, &size, data));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[0], 9);
    // A buffer that is too small makes the call fail, but the size comes back as the 3 bytes
    // needed, so a caller can try again.
    size = 2;
    EXPECT_FALSE(record->GetData(2, &size, data));
    EXPECT_EQ(size, 3u);
    IChainElement* element = record->NextElement(nullptr);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->GetFirstWord(), 1u);
    size = 64;
    BYTE der[64] = {};
    EXPECT_TRUE(element->GetData(1, &size, der));
    // The size handed back is that of the whole element, 12 + 5 = 17, although the copied bytes
    // begin with the payload. It must not be taken for the length of the certificate.
    EXPECT_EQ(size, 17u);
    EXPECT_TRUE(std::equal(certificate.begin(), certificate.end(), der));
    element = record->NextElement(element);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->GetFirstWord(), 2u);
    // Null marks the end of a walk, for elements and for chains alike, and passing null starts
    // one.
    EXPECT_EQ(record->NextElement(element), nullptr);
    EXPECT_EQ(result->NextChain(record), nullptr);
    engine->FreeChainResult(result);
}

// Two levels of checking: a false entry count or chain data size fails the whole query, while a
// bad record or element inside sound chain data only ends the walk.
TEST_F(LinkEngine, RefusesChainsThatDoNotFitTheReply)
{
    EnginePtr engine = Open();
    const Bytes chain = ChainRecordBytes(1, {}, {Element(6, 1, {1, 2})});
    Bytes sizePastEnd = ChainData(1, 0, {chain});
    Store32(sizePastEnd, 4, static_cast<uint32_t>(sizePastEnd.size() + 1));
    struct Case {
        const char* label;
        Bytes reply;
        // Tells whether the chain data is already false. When it is not, the entry count is
        // altered instead; all the cases expect the same error.
        bool refused;
    };
    const Case cases[] = {
        {"entries past the reply", ChainReply(0, Bytes(16)), false},
        {"chain data size past the reply", ChainReply(0, sizePastEnd), true},
        {"chain data below its header", ChainReply(0, [] {
             Bytes d = ChainData(0, 0, {});
             // A stated size of 8 is less than the 16 bytes of the chain data's own header.
             Store32(d, 4, 8);
             return d;
         }()),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes reply = c.reply;
        if (!c.refused)
            Store32(reply, 36, 3);  // three entries counted, none there
        link.QueueReply(reply);
        IChainResult* result = nullptr;
        EXPECT_EQ(engine->QueryFileChains(L"C:\\a.dll", 0, &result), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
        EXPECT_EQ(result, nullptr);
    }

    // Records and elements that leave their container end the walk.
    Bytes recordPastEnd = chain;
    // States four bytes more than the record has, and as the record is the last one, its end falls
    // outside the chain data.
    Store32(recordPastEnd, 4, static_cast<uint32_t>(chain.size() + 4));
    Bytes smallElement = chain;
    // The first element begins at 32 and its size is at 36; 11 is one less than an element's
    // header. A size that small must not be used to step forward.
    Store32(smallElement, 32 + 4, 11);
    Bytes lowKind = chain;
    Store32(lowKind, 0, 4);
    for (const Bytes& record : {recordPastEnd, smallElement, lowKind}) {
        link.QueueReply(ChainReply(0, ChainData(1, 0, {record})));
        IChainResult* result = nullptr;
        ASSERT_EQ(engine->QueryFileChains(L"C:\\a.dll", 0, &result), 0u);
        ASSERT_NE(result, nullptr);
        IChainRecord* walked = result->NextChain(nullptr);
        // Either outcome is accepted: the record may be refused outright, or be returned with no
        // elements to walk.
        if (walked) {
            EXPECT_EQ(walked->NextElement(nullptr), nullptr);
            walked->Release();
        }
        engine->FreeChainResult(result);
    }
    // A reply too short for chain data leaves no result.
    link.QueueReply(Bytes(40 + 15));
    // Starts as a value other than null, so the check below shows that the query itself cleared
    // the pointer. The 55-byte reply is one short of the 40-byte header plus the 16 of the chain
    // data, and still counts as success.
    IChainResult* result = reinterpret_cast<IChainResult*>(1);
    EXPECT_EQ(engine->QueryFileChains(L"C:\\a.dll", 0, &result), 0u);
    EXPECT_EQ(result, nullptr);
}

// Records what arrives and answers 77, a value that shows up again as the link's answer and so
// proves that the sink's return value is passed back.
class CountingSink final : public INotificationSink {
public:
    DWORD STDMETHODCALLTYPE Deliver(IValidationResultList* list) override
    {
        ++deliveries;
        count = list->GetCount();
        return 77;
    }
    int deliveries = 0;
    DWORD count = 0;
};

// Covers the path from the link to the sink: the flags are handed on at registration, and a
// notification is delivered only if it is of kind 1 and its entries fit its bytes.
TEST_F(LinkEngine, PresentsOnlyResultNotificationsThatFit)
{
    EnginePtr engine = Open();
    CountingSink sink;
    ASSERT_EQ(engine->SetNotificationSink(&sink, 0x5), 0u);
    DWORD flags = 0;
    BOOL registered = FALSE;
    link.SinkState(&flags, &registered);
    EXPECT_TRUE(registered);
    EXPECT_EQ(flags, 0x5u);

    const Bytes two = DriverRecord({{L"C:\\a"}, {L"C:\\b"}});
    Bytes countTooLarge = two;
    Store32(countTooLarge, 36, 3);
    struct Case {
        const char* label;
        DWORD kind;
        Bytes record;
        DWORD answer;
        bool delivered;
    };
    // An unknown kind is answered with ERROR_CALL_NOT_IMPLEMENTED and a damaged record with 1. 30
    // bytes are less than the 40-byte header, and a count of 3 exceeds the two entries present.
    const Case cases[] = {
        {"results", 1, two, 77, true},
        {"another kind", 2, two, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), false},
        {"30 bytes", 1, Bytes(two.begin(), two.begin() + 30), 1, false},
        {"more entries than bytes", 1, countTooLarge, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int before = sink.deliveries;
        EXPECT_EQ(link.Notify(c.kind, c.record), c.answer);
        EXPECT_EQ(sink.deliveries, before + (c.delivered ? 1 : 0));
    }
    EXPECT_EQ(sink.count, 2u);

    // Passing null withdraws the sink. This has to come before the test ends, because the sink is
    // destroyed before the engine, which was declared first.
    ASSERT_EQ(engine->SetNotificationSink(nullptr, 0), 0u);
    link.SinkState(nullptr, &registered);
    EXPECT_FALSE(registered);
}

// A notification the link delivers while the engine's last release withdraws its sink finds the
// count at 0: it must reach no sink and leave the engine to be destroyed once, by that release.
TEST_F(LinkEngine, ANotificationDuringTheLastReleaseDoesNotReviveTheEngine)
{
    // Any delivery is a failure here. The object is declared before the engine, so it is still
    // alive while the engine is being released.
    class RefusingSink final : public INotificationSink {
    public:
        DWORD STDMETHODCALLTYPE Deliver(IValidationResultList*) override
        {
            ADD_FAILURE() << "delivered by an engine whose last release is under way";
            return 77;
        }
    } sink;
    const LONG liveBefore = link.LiveObjects();
    EnginePtr engine = Open();
    ASSERT_EQ(engine->SetNotificationSink(&sink, 1), 0u);
    // Arranges for the link to send a notification from inside the unregister call, which the
    // engine makes during its last release.
    link.CallBackOnUnregister(1, DriverRecord({{L"C:\\a"}}));
    engine.reset();
    // The answer is 0 and not the sink's 77, so the notification did not get through.
    EXPECT_EQ(link.UnregisterResult(), 0u) << "answered as an engine without a sink";
    EXPECT_EQ(link.LiveObjects(), liveBefore) << "the link was released once";
}

TEST_F(LinkEngine, ReleaseLetsTheLinkLibraryGo)
{
    {
        // Lives in an inner block so that its release happens before the final check on the
        // library.
        EnginePtr engine = Open();
        DWORD code = 1;
        IVldTrustQuery* query = CreateVldTrustQuery(&code);
        ASSERT_EQ(code, 0u);
        // Gives up the fixture's own hold on the library. From here only the engine and the
        // information object keep it loaded, and each must do so by itself until it is released.
        link.DropOwnHold();
        EXPECT_TRUE(link.StillLoaded());
        query->Release();
        EXPECT_TRUE(link.StillLoaded());
    }
    EXPECT_FALSE(link.StillLoaded());
}

// A factory that loads the library and then fails to open the link must undo the loading, as the
// caller gets no object to release.
TEST_F(LinkEngine, AFailedOpenLetsTheLinkLibraryGoToo)
{
    link.SetOpenResult(ERROR_ACCESS_DENIED);
    DWORD code = 0;
    EXPECT_EQ(CreateVldTrustControl(&code), nullptr);
    link.DropOwnHold();
    EXPECT_FALSE(link.StillLoaded());
}

}  // namespace
}  // namespace validation::testing
