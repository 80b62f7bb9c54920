// Benchmark of the catalog step on a small unsigned file: answered from a catalog cache file that
// names the file's catalog hash, against the bare work of a hit (the tag, a locked comparison and
// the copy of the kept names) in the same rounds, against the full step (both catalog subsystems
// and Windows File Protection) with an empty cache, and against the full step with the catalog
// verification when a catalog of the build's signer lists the file (without a cache, which would
// otherwise answer from the second call on). Then the load of cache files of 10,000 to 80,000
// members against a bare read of the same records, and member lookups in the largest against a
// bare hash map. Prints the medians, their ratios, and the catalog and WinVerifyTrust calls each
// path made; any set-up that fails stops it with a message. Run by hand:
//   validation_catalog_benchmark [file] [iterations] [load rounds]
// Not beside the tests: while it runs, the catalog database lists the file it measures.
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "tests/validation/platform/CatalogBuilder.h"
#include "tests/validation/platform/TestStoreTable.h"
#include "validation/platform/CatalogCacheFile.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/LocalEngine.h"

using namespace validation;
using validation::benchmark::RequireOrStop;
using validation::testing::Bytes;

namespace {

// The real entry points behind the counting ones.
TrustApiTable g_real{};
// The counts are plain integers shared by the counting functions below. Measure sets them to zero
// after the engine is initialised, so they cover only the calls of its loop.
unsigned g_catalogCalls = 0;
unsigned g_trustCalls = 0;

// Stands in the engine's trust table while Measure runs and passes its arguments on unchanged. It
// forwards through g_real, so g_real has to be filled before this function is put into a table.
BOOL WINAPI CountAcquire(HCATADMIN* admin, const GUID* subsystem, DWORD flags)
{
    ++g_catalogCalls;
    return g_real.CryptCATAdminAcquireContext(admin, subsystem, flags);
}

// Adds to the same count as CountAcquire. A caller that walks on through several catalogs is
// counted once per call, not once per file.
HCATINFO WINAPI CountEnum(HCATADMIN admin, BYTE* hash, DWORD length, DWORD flags, HCATINFO* previous)
{
    ++g_catalogCalls;
    return g_real.CryptCATAdminEnumCatalogFromHash(admin, hash, length, flags, previous);
}

LONG WINAPI CountTrust(HWND window, GUID* action, LPVOID data)
{
    ++g_trustCalls;
    return g_real.WinVerifyTrust(window, action, data);
}

// Appends the value with its lowest byte first, whatever the byte order of the host: 10 becomes 0A
// 00 00 00.
void Put32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Appends one member record of 264 bytes: 128 UTF-16 units of tag, then `verified` at 256 and `id`
// at 260, low byte first. A shorter tag is padded with zeros and a longer one is cut at 128 units,
// so a tag of full length has no terminator. The id names a certificate record written earlier in
// the file. BareRead relies on the same sizes.
void PutTag(Bytes& file, const std::wstring& tag, uint32_t verified, uint32_t id)
{
    Bytes member(264, 0);
    for (size_t i = 0; i < tag.size() && i < 128; ++i) {
        member[2 * i] = static_cast<uint8_t>(tag[i]);
        member[2 * i + 1] = static_cast<uint8_t>(tag[i] >> 8);
    }
    for (int i = 0; i < 4; ++i) {
        member[256 + i] = static_cast<uint8_t>(verified >> (8 * i));
        member[260 + i] = static_cast<uint8_t>(id >> (8 * i));
    }
    file.insert(file.end(), member.begin(), member.end());
}

// A cache file of one certificate record (the build's signer) and one member: the file's tag.
Bytes CacheFile(const Bytes& der, const std::wstring& tag)
{
    BYTE key[16];
    DWORD keySize = sizeof key;
    // The key is the MD5 hash of the whole DER certificate, which fills the 16 bytes exactly.
    RequireOrStop(CryptHashCertificate(0, CALG_MD5, 0, der.data(), static_cast<DWORD>(der.size()), key, &keySize) !=
                      FALSE,
                  "no MD5 key of the signer certificate (%lu)", GetLastError());
    Bytes file;
    // The second and third values are the numbers of certificate records and of members, here one
    // of each; LargeCacheFile writes 4 and its member count in the same places.
    for (uint32_t value : {10u, 1u, 1u, 1u})
        Put32(file, value);
    // A certificate record starts with a fixed part of 56 bytes: the id, a 32-bit value, the
    // 16-byte key, 16 zero bytes, another 32-bit value, the DER length and 8 zero bytes. The DER
    // bytes follow directly, so the length must be exact for the next record to be found.
    Put32(file, 1);
    Put32(file, 0x1);
    file.insert(file.end(), key, key + 16);
    file.insert(file.end(), 16, 0);
    Put32(file, 0x10);
    Put32(file, static_cast<uint32_t>(der.size()));
    file.insert(file.end(), 8, 0);
    file.insert(file.end(), der.begin(), der.end());
    // The last argument is the id given to the certificate record above; the two must stay equal
    // for the member to lead to the signer.
    PutTag(file, tag, 1, 1);
    return file;
}

// Upper-case hexadecimal of a SHA-256 length, as real member tags are, from a counter.
std::wstring HexTag(uint64_t n)
{
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring tag;
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
    // Four mixed 64-bit words of 16 digits each make the 64 characters of a 32-byte hash.
    for (int word = 0; word < 4; ++word) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The shift runs from 60 down to 0, so the highest four bits become the first digit.
        for (int i = 0; i < 16; ++i)
            tag += kDigits[(z >> (60 - 4 * i)) & 0xF];
    }
    return tag;
}

// A cache file of four small certificate records and `members` members naming them in turn.
Bytes LargeCacheFile(uint32_t members)
{
    Bytes file;
    for (uint32_t value : {10u, 4u, members, 1u})
        Put32(file, value);
    for (uint32_t id = 1; id <= 4; ++id) {
        Put32(file, id);
        Put32(file, 0x1);
        // Gives the four records different keys: id 1 gets the bytes 18 to 33, id 2 gets 35 to 50.
        for (int i = 0; i < 16; ++i)
            file.push_back(static_cast<uint8_t>(id * 17 + i + 1));
        file.insert(file.end(), 16, 0);
        Put32(file, 0x10);
        Put32(file, 5);
        file.insert(file.end(), 8, 0);
        // A tiny DER sequence holding the id as an integer, five bytes to match the length written
        // above. The cast gives all the list's elements one type, without which the list's type
        // could not be deduced.
        for (uint8_t byte : {0x30, 0x03, 0x02, 0x01, static_cast<int>(id)})
            file.push_back(byte);
    }
    // The ids run from 1 to 4 in turn and the flag alternates: member 5 gets flag 1 and id 2.
    for (uint32_t i = 0; i < members; ++i)
        PutTag(file, HexTag(i), i % 2, i % 4 + 1);
    return file;
}

// What Measure found. The medians are per call, but the two call counts are totals over all
// iterations. `result` and `status` come from the last call and the names from the first, which
// the later calls must repeat. `bareNs` is 0 when no bare hit was measured.
struct Run {
    double medianNs;
    double bareNs;
    unsigned catalogCalls;
    unsigned trustCalls;
    BOOL result;
    uint32_t status;
    std::wstring subject;
    std::wstring issuer;
};

double Nanoseconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end)
{
    return std::chrono::duration<double, std::nano>(end - start).count();
}

// The least a hit must do, with the names kept as text: the tag of the hash, a locked comparison
// with the one tag kept, and the copy of the answer into the entry.
class BareHit {
public:
    // Copies the three texts, so the caller's buffers need not outlive the object. The object owns
    // a critical section, which must not be copied or moved; hence the deleted copy operations.
    BareHit(const std::wstring& tag, const std::wstring& subject, const std::wstring& issuer)
        : tag_(tag), subject_(subject), issuer_(issuer)
    {
        InitializeCriticalSection(&lock_);
    }
    ~BareHit() { DeleteCriticalSection(&lock_); }
    BareHit(const BareHit&) = delete;
    BareHit& operator=(const BareHit&) = delete;

    // Returns whether the hash has the kept tag and fills the entry only then. The tag is written
    // out before the lock is taken, so the lock covers just the comparison and the copy. The names
    // are copied whole with their terminators, so they must fit the entry's fields.
    bool Ask(const Bytes& hash, ValidationEntry* entry)
    {
        static const wchar_t kDigits[] = L"0123456789ABCDEF";
        wchar_t tag[129];
        // Two digits per byte, at most 128: a 20-byte hash gives 40 units and a 32-byte one 64.
        // The array has one more place for the terminator.
        const size_t units = hash.size() * 2 < 128 ? hash.size() * 2 : 128;
        // An even position takes the high half of a byte and an odd one the low half, so the byte
        // 0x3A becomes \"3\" and then \"A\".
        for (size_t i = 0; i < units; ++i)
            tag[i] = kDigits[(hash[i / 2] >> (i % 2 ? 0 : 4)) & 0xF];
        tag[units] = 0;
        EnterCriticalSection(&lock_);
        // The lengths are compared first, so wmemcmp never reads past the end of either tag.
        const bool hit = tag_.size() == units && wmemcmp(tag_.c_str(), tag, units) == 0;
        if (hit) {
            std::memcpy(entry->signerSubject, subject_.c_str(), (subject_.size() + 1) * sizeof(wchar_t));
            std::memcpy(entry->signerIssuer, issuer_.c_str(), (issuer_.size() + 1) * sizeof(wchar_t));
            std::memcpy(entry->signerKey, key_, sizeof entry->signerKey);
            entry->statusFlags |= 0x10;
        }
        LeaveCriticalSection(&lock_);
        return hit;
    }

private:
    std::wstring tag_;
    std::wstring subject_;
    std::wstring issuer_;
    uint8_t key_[16] = {};
    CRITICAL_SECTION lock_;
};

// `withoutCache`: the engine's cache is set aside, so that every call runs the whole step.
// `bare`: measured in the same rounds as the step.
Run Measure(const wchar_t* cacheFile, uint32_t expectedMembers, const std::wstring& path, const Bytes& hash,
            int iterations, bool withoutCache = false, BareHit* bare = nullptr)
{
    size_t size = 0;
    EngineSources sources;
    sources.storeTable = TestStoreTable(&size);
    sources.storeTableSize = size;
    sources.cacheFile = cacheFile;
    SetEngineSources(&sources);
    Run run{};
    RequireOrStop(InitializeEngine(nullptr, nullptr) != FALSE, "engine not initialised");
    RequireOrStop(Engine().cache && Engine().cache->memberCount == expectedMembers,
                  "the engine's catalog cache holds %u members where the file has %u",
                  Engine().cache ? Engine().cache->memberCount : 0u, expectedMembers);
    TrustApiTable* bound = Engine().trust;
    // The real table must be copied before the counting one takes its place; otherwise the
    // counting functions would forward to themselves.
    g_real = *bound;
    TrustApiTable counting = g_real;
    counting.CryptCATAdminAcquireContext = CountAcquire;
    counting.CryptCATAdminEnumCatalogFromHash = CountEnum;
    counting.WinVerifyTrust = CountTrust;
    // `counting` is a local variable, so the engine may point to it only until the bound table is
    // put back below.
    Engine().trust = &counting;
    // The pointer is kept so that the engine has its cache again when CleanupEngine runs.
    CatalogCache* cache = Engine().cache;
    if (withoutCache)
        Engine().cache = nullptr;
    g_catalogCalls = g_trustCalls = 0;

    std::vector<double> times;
    std::vector<double> bareTimes;
    for (int i = 0; i < iterations; ++i) {
        // A new zeroed entry for every call, made before the clock starts, so that names left by
        // an earlier call cannot pass the comparison below.
        ValidationEntry entry{};
        auto start = std::chrono::steady_clock::now();
        run.result = VerifyCatalogSignature(path.c_str(), hash.data(), static_cast<uint32_t>(hash.size()), &entry, 0);
        auto end = std::chrono::steady_clock::now();
        times.push_back(Nanoseconds(start, end));
        run.status = entry.statusFlags;
        // The names are taken and compared after the clock has stopped, so this check costs the
        // measured time nothing.
        if (i == 0) {
            run.subject = reinterpret_cast<const wchar_t*>(entry.signerSubject);
            run.issuer = reinterpret_cast<const wchar_t*>(entry.signerIssuer);
        } else if (run.subject != reinterpret_cast<const wchar_t*>(entry.signerSubject) ||
                   run.issuer != reinterpret_cast<const wchar_t*>(entry.signerIssuer)) {
            RequireOrStop(false, "call %d named another signer than the first", i);
        }
        // The bare hit runs right after the step in the same iteration, so a slower or busier
        // phase of the machine weighs on both medians.
        if (bare) {
            ValidationEntry bareEntry{};
            start = std::chrono::steady_clock::now();
            bool hit = bare->Ask(hash, &bareEntry);
            end = std::chrono::steady_clock::now();
            RequireOrStop(hit, "the bare map lost its answer");
            bareTimes.push_back(Nanoseconds(start, end));
        }
    }
    run.medianNs = benchmark::Median(times);
    run.bareNs = bare ? benchmark::Median(bareTimes) : 0;
    run.catalogCalls = g_catalogCalls;
    run.trustCalls = g_trustCalls;
    // The engine gets back its own cache and table before the clean-up, and the sources are
    // withdrawn last, before the local `sources` goes out of scope.
    Engine().cache = cache;
    Engine().trust = bound;
    CleanupEngine();
    SetEngineSources(nullptr);
    return run;
}

// The reads the loader makes (one per record at its offset, through the same read), with each tag
// copied out: what any loader of the file must do at the least.
bool BareRead(const wchar_t* path, uint32_t members, std::vector<std::array<uint16_t, 128>>& tags)
{
    // Share mode 0 makes the open fail while the file is still open elsewhere for reading or
    // writing.
    HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // A read that returns fewer bytes than asked for counts as a failure, so a file cut short is
    // not timed as a whole one.
    auto readAt = [&](void* buffer, uint32_t length, uint64_t offset) {
        uint32_t got = 0;
        return NT_SUCCESS(ReadAtOffset(file, buffer, length, offset, &got)) && got == length;
    };
    uint8_t header[16];
    bool ok = readAt(header, 16, 0);
    uint64_t offset = 16;
    // Fits only the files of LargeCacheFile: four records of 61 bytes after the header, so member
    // i starts at 260 + 264 * i. The fixed part and the DER bytes are read apart because the DER
    // length stands in the fixed part.
    for (uint32_t id = 1; ok && id <= 4; ++id) {
        uint8_t record[56 + 5];
        ok = readAt(record, 56, offset) && readAt(record + 56, 5, offset + 56);
        offset += 61;
    }
    tags.resize(members);
    for (uint32_t i = 0; ok && i < members; ++i) {
        uint8_t member[264];
        ok = readAt(member, 264, offset);
        offset += 264;
        std::memcpy(tags[i].data(), member, 256);
    }
    CloseHandle(file);
    return ok;
}

// Medians over the rounds, in milliseconds, for one file size.
struct LoadFigures {
    uint32_t members;
    double loadMs;
    double bareMs;
};

// Loads the file into a fresh cache in every round, then does the bare read, so the two alternate.
// Setting up and freeing the cache stay outside the timing.
LoadFigures MeasureLoad(const wchar_t* path, uint32_t members, int rounds)
{
    std::vector<double> load, bare;
    for (int round = 0; round < rounds; ++round) {
        CatalogCache cache;
        InitCatalogCache(&cache, CatalogCacheHooks{});
        bool loaded = false;
        // The work reports success in any case, so that a failed load reaches the check below,
        // whose message gives the member counts.
        load.push_back(benchmark::Milliseconds([&] {
            loaded = LoadCatalogCacheFile(&cache, path);
            return true;
        }));
        RequireOrStop(loaded && cache.memberCount == members, "a cache file of %u members loaded %u", members,
                      cache.memberCount);
        FreeCatalogCache(&cache);
        std::vector<std::array<uint16_t, 128>> tags;
        bare.push_back(benchmark::Milliseconds([&] { return BareRead(path, members, tags); }));
    }
    return LoadFigures{members, benchmark::Median(load), benchmark::Median(bare)};
}

// Lookups of present and absent tags in a cache of `members`, each against a bare hash map of
// the same tags, in the same rounds.
void MeasureLookups(const wchar_t* path, uint32_t members, int lookups)
{
    CatalogCache cache;
    InitCatalogCache(&cache, CatalogCacheHooks{});
    RequireOrStop(LoadCatalogCacheFile(&cache, path), "the cache file of %u members did not load", members);
    std::unordered_map<std::wstring, uint32_t> bare;
    for (uint32_t i = 0; i < members; ++i)
        bare.emplace(HexTag(i), i % 2);
    std::vector<double> hit, miss, bareHit, bareMiss;
    for (int i = 0; i < lookups; ++i) {
        // 7919 has no factor in common with 80,000, so the 2,000 lookups wmain asks for spread
        // over different members: i = 11 asks for member 7,109. The 64-bit product cannot overflow
        // for an int counter.
        const std::wstring present = HexTag(static_cast<uint64_t>(i) * 7919 % members);
        // Counters from `members` upwards were not used for the file, so these tags cannot be in
        // it.
        const std::wstring absent = HexTag(members + static_cast<uint64_t>(i));
        for (const std::wstring* tag : {&present, &absent}) {
            const bool expected = tag == &present;
            auto start = std::chrono::steady_clock::now();
            CachedMember found;
            bool got = FindCachedMember(&cache, reinterpret_cast<const Utf16Unit*>(tag->c_str()),
                                        static_cast<uint32_t>(tag->size()), &found);
            auto end = std::chrono::steady_clock::now();
            RequireOrStop(got == expected, "lookup %d of a%s tag answered %d", i, expected ? " present" : "n absent",
                          got);
            // The record that came with a hit is given back after the clock has stopped, so the
            // hit figure leaves this out. All records are back before the cache is freed.
            if (got)
                ReleaseRecord(found.record);
            (expected ? hit : miss).push_back(Nanoseconds(start, end));
            start = std::chrono::steady_clock::now();
            got = bare.find(*tag) != bare.end();
            end = std::chrono::steady_clock::now();
            RequireOrStop(got == expected, "the bare map answered %d", got);
            (expected ? bareHit : bareMiss).push_back(Nanoseconds(start, end));
        }
    }
    FreeCatalogCache(&cache);
    const double h = benchmark::Median(hit), m = benchmark::Median(miss);
    const double bh = benchmark::Median(bareHit), bm = benchmark::Median(bareMiss);
    std::printf("lookups in %u members: hit %.0f ns (bare %.0f, ratio %.2f), miss %.0f ns (bare %.0f, ratio %.2f)\n",
                members, h, bh, h / bh, m, bm, m / bm);
}

// With 0 as its number, GetTempFileNameW also creates the file, empty, which keeps the name taken.
// The caller deletes it.
std::wstring TempFile()
{
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    RequireOrStop(GetTempFileNameW(folder, L"qb", 0, name) != 0, "no temporary file (%lu)", GetLastError());
    return name;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring path = argc > 1 ? argv[1] : testing::FixturePath(L"unsigned.dll");
    // _wtoi gives 0 for text that is not a number, which the next lines raise to 1, so the medians
    // always have a value.
    int iterations = argc > 2 ? _wtoi(argv[2]) : 2000;
    if (iterations < 1)
        iterations = 1;
    int loadRounds = argc > 3 ? _wtoi(argv[3]) : 3;
    if (loadRounds < 1)
        loadRounds = 1;

    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    RequireOrStop(file != INVALID_HANDLE_VALUE, "cannot open %ls (%lu)", path.c_str(), GetLastError());
    BYTE digest[64];
    DWORD digestSize = sizeof digest;
    // `digestSize` goes in as the room in the buffer and comes back as the length of the hash,
    // which sets the size of `hash` below.
    BOOL hashed = CryptCATAdminCalcHashFromFileHandle(file, &digestSize, digest, 0);
    CloseHandle(file);
    RequireOrStop(hashed != FALSE, "no catalog hash of %ls (%lu)", path.c_str(), GetLastError());
    Bytes hash(digest, digest + digestSize);
    std::wstring tag = testing::MemberTagOf(hash);

    const std::wstring signerPath = testing::PkiPath(L"cs.pem");
    Bytes der = testing::BuildSignerCertificate();
    RequireOrStop(!der.empty(), "no signer certificate in %ls (the build's PKI folder)", signerPath.c_str());
    PCCERT_CONTEXT signer =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    RequireOrStop(signer != nullptr, "%ls holds no certificate CryptoAPI reads (%lu)", signerPath.c_str(),
                  GetLastError());
    wchar_t subject[kTextUnits];
    wchar_t issuer[kTextUnits];
    // CertNameToStrW counts the terminator, so a result of 1 means an empty name. These names are
    // what the cached answer is checked against.
    RequireOrStop(CertNameToStrW(X509_ASN_ENCODING, &signer->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                                 kTextUnits) > 1 &&
                      CertNameToStrW(X509_ASN_ENCODING, &signer->pCertInfo->Issuer, CERT_X500_NAME_STR, issuer,
                                     kTextUnits) > 1,
                  "the signer certificate's names are not formatted");
    CertFreeCertificateContext(signer);

    const std::wstring cachePath = TempFile();
    const std::wstring emptyPath = TempFile();
    // Only the name is wanted: with no file there, the engine is expected to start with a cache of
    // 0 members.
    DeleteFileW(emptyPath.c_str());
    testing::WriteWholeFile(cachePath, CacheFile(der, tag));

    BareHit bare(tag, subject, issuer);
    Run hit = Measure(cachePath.c_str(), 1, path, hash, iterations, false, &bare);
    // The counts cover all iterations, so a single call that left the cache stops the benchmark.
    RequireOrStop(hit.result && hit.catalogCalls == 0 && hit.trustCalls == 0,
                  "the cached answer was not served from the cache (result %d, %u catalog and %u trust calls)",
                  hit.result, hit.catalogCalls, hit.trustCalls);
    RequireOrStop(hit.subject == subject && hit.issuer == issuer, "the hit named \"%ls\" by \"%ls\", not the signer",
                  hit.subject.c_str(), hit.issuer.c_str());
    // Has to run before the catalog is installed below, since the file must not be listed yet.
    Run miss = Measure(emptyPath.c_str(), 0, path, hash, iterations);
    Run listed{};
    {
        // The catalog object lives only in this block, around the one run that needs the file
        // listed.
        testing::InstalledCatalog catalog(hash);
        RequireOrStop(catalog.Installed(), "no catalog installed: %s", catalog.failure.c_str());
        listed = Measure(emptyPath.c_str(), 0, path, hash, iterations, true);
        RequireOrStop(listed.result != FALSE, "the installed catalog did not vouch for %ls", path.c_str());
    }
    DeleteFileW(cachePath.c_str());

    std::printf("catalog step on %ls, %d calls each\n", path.c_str(), iterations);
    std::printf("cache hit : median %.0f ns, result %d, status 0x%X, catalog calls %u, WinVerifyTrust calls %u\n",
                hit.medianNs, hit.result, hit.status, hit.catalogCalls, hit.trustCalls);
    std::printf("bare hit  : median %.0f ns (tag, locked comparison, copy of the kept names)\n", hit.bareNs);
    std::printf("cache miss: median %.0f ns, result %d, status 0x%X, catalog calls %u, WinVerifyTrust calls %u\n",
                miss.medianNs, miss.result, miss.status, miss.catalogCalls, miss.trustCalls);
    std::printf("listed    : median %.0f ns, result %d, status 0x%X, catalog calls %u, WinVerifyTrust calls %u\n",
                listed.medianNs, listed.result, listed.status, listed.catalogCalls, listed.trustCalls);
    std::printf("hit / bare hit: %.2f, miss / hit: %.1f, listed / hit: %.1f\n", hit.medianNs / hit.bareNs,
                miss.medianNs / hit.medianNs, listed.medianNs / hit.medianNs);

    std::printf("cache file load, median of %d rounds:\n", loadRounds);
    std::vector<LoadFigures> loads;
    const std::wstring largePath = TempFile();
    // Every size overwrites the same file, and the last one, 80,000, stays for MeasureLookups.
    // That call and the \"8 times\" in the text below are fixed numbers that must follow a change
    // to this list.
    for (uint32_t members : {10000u, 20000u, 40000u, 80000u}) {
        testing::WriteWholeFile(largePath, LargeCacheFile(members));
        LoadFigures figures = MeasureLoad(largePath.c_str(), members, loadRounds);
        loads.push_back(figures);
        std::printf("  %6u members: load %8.1f ms, bare read %7.1f ms, ratio %.2f\n", members, figures.loadMs,
                    figures.bareMs, figures.loadMs / figures.bareMs);
    }
    const LoadFigures& first = loads.front();
    const LoadFigures& last = loads.back();
    // A load time that grows in step with the members gives a factor near 8; one that grows with
    // their square would give about 64.
    std::printf("  8 times the members: %.1f times the load time, ratio to the bare read %.2f -> %.2f\n",
                last.loadMs / first.loadMs, first.loadMs / first.bareMs, last.loadMs / last.bareMs);
    MeasureLookups(largePath.c_str(), 80000, 2000);
    DeleteFileW(largePath.c_str());
    return 0;
}
