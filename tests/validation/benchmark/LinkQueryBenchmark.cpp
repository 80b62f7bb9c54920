// Benchmark (not a test): the validation-control object's QueryFile through the stand-in driver
// link against a direct call of the link's file request with the same record, to show the
// library's own cost per query. Prints medians (microseconds per query) and their ratio.
// It points the product's registry key (HKLM Software\Torvan\Mirrow, 32-bit view) at the folder
// while it runs and deletes the key afterwards.
// Usage: validation_link_benchmark <folder holding the signed stand-in vesmar.dll> [rounds]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/LinkEngine.h"
#include "validation/platform/ValidationControl.h"

namespace {

using validation::benchmark::Median;
using validation::benchmark::Milliseconds;

constexpr int kQueries = 2000;
constexpr wchar_t kPath[] = L"C:\\Program Files\\Torvan\\QEL\\TvQELService.dll";

// Microseconds per query of `kQueries` runs of `query`.
template <typename Query>
double MicrosecondsPerQuery(Query query)
{
    // Milliseconds times the whole batch, so the loop overhead is shared out too: a batch of 50 ms
    // gives 1000 * 50 / 2000 = 25 microseconds per query.
    return 1000.0 *
           Milliseconds([&] {
               for (int i = 0; i < kQueries; ++i)
                   query();
               return true;
           }) /
           kQueries;
}

std::vector<BYTE> OneEntryReply()
{
    // The vector starts as zeros, so every field not set below reads as 0 in the reply. The size
    // is exactly one header and one entry, and totalSize repeats it.
    std::vector<BYTE> reply(sizeof(validation::ValidationResultsHeader) + sizeof(validation::ValidationEntry));
    auto* header = reinterpret_cast<validation::ValidationResultsHeader*>(reply.data());
    header->recordKind = 4;
    header->totalSize = static_cast<uint32_t>(reply.size());
    header->entryCount = 1;
    auto* entry = validation::ResultsEntries(header);
    // sizeof kPath counts bytes and includes the terminator, so the entry's path arrives
    // terminated.
    std::memcpy(entry->path, kPath, sizeof kPath);
    entry->statusFlags = validation::kStatusVerified;
    entry->privilegeMask = 0x8;
    return reply;
}

// The file request the engine sends for kPath with flags 0x200.
std::vector<BYTE> FileRecord()
{
    // The count includes the terminator: kPath has 44 units, so units is 45 and the record is 56 +
    // 90 = 146 bytes long.
    const uint32_t units = static_cast<uint32_t>(wcslen(kPath) + 1);
    std::vector<BYTE> record(56 + 2 * units);
    // The second word is the size of the whole record, fixed part and path together, so it has to
    // follow any change of the path.
    const uint32_t words[] = {4, static_cast<uint32_t>(record.size())};
    std::memcpy(record.data(), words, sizeof words);
    const uint64_t tag = validation::LinkRequestTag();
    std::memcpy(record.data() + 8, &tag, sizeof tag);
    // These words fill bytes 16 to 27, which puts the flags at offset 24. They must equal the
    // flags given to QueryFile below, or the two routes would time different requests.
    const uint32_t kindWords[] = {2, 1, 0x200};
    std::memcpy(record.data() + 16, kindWords, sizeof kindWords);
    std::memcpy(record.data() + 40, &units, sizeof units);
    // The path starts straight after the 56 fixed bytes and brings its own terminator. Bytes 28 to
    // 39 and 44 to 55 are never written and stay 0.
    std::memcpy(record.data() + 56, kPath, 2 * units);
    return record;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: validation_link_benchmark <folder of vesmar.dll> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? _wtoi(argv[2]) : 9;
    const std::wstring folder = argv[1];
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Mirrow", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                    nullptr, &key, nullptr);
    // The size of a REG_SZ value is given in bytes and counts the terminator, hence the + 1 and
    // the multiplication.
    RegSetValueExW(key, L"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    HMODULE standIn = LoadLibraryW((folder + L"\\vesmar.dll").c_str());
    if (!standIn) {
        std::fprintf(stderr, "cannot load the stand-in (%lu)\n", GetLastError());
        return 1;
    }
    using QueueFn = void(__cdecl*)(DWORD, DWORD, const void*, DWORD);
    using ResetFn = void(__cdecl*)();
    using GetFn = DWORD(__cdecl*)(const char*, void**);
    // The queue and reset functions are taken from this loaded module, and so is the interface
    // that opens the link for the direct route.
    const auto queue = reinterpret_cast<QueueFn>(GetProcAddress(standIn, "VesmarQueueReply"));
    const auto reset = reinterpret_cast<ResetFn>(GetProcAddress(standIn, "VesmarReset"));
    const auto getInterface = reinterpret_cast<GetFn>(GetProcAddress(standIn, "NotComDllGetInterface"));

    DWORD code = 0;
    validation::IZkrValidationControl* control = validation::CreateZkrValidationControl2(&code);
    validation::ILinkLoader* loader = nullptr;
    validation::IDriverLink* link = nullptr;
    // The order of the tests matters: loader is only used once getInterface has returned 0 and
    // filled it in.
    if (!control || getInterface("VesmarLinkLoad2", reinterpret_cast<void**>(&loader)) != 0 ||
        loader->Open(L"tvnzkr", &link) != 0) {
        std::fprintf(stderr, "cannot open the link (%lu)\n", code);
        return 1;
    }
    // The loader is needed only to open the link. The link is held by its own reference until the
    // end of the run.
    loader->Release();

    const std::vector<BYTE> reply = OneEntryReply();
    const std::vector<BYTE> record = FileRecord();
    // Allocated once outside the timed code, so the direct route isn't charged for a buffer. Its
    // size must match the 6272 passed to Request.
    std::vector<BYTE> output(6272);
    // Queues one reply for each query of a batch. Both routes call it before their clock starts,
    // so the cost of queueing stays out of the figures.
    auto queueAll = [&] {
        reset();
        for (int i = 0; i < kQueries; ++i)
            queue(0, static_cast<DWORD>(reply.size()), reply.data(), static_cast<DWORD>(reply.size()));
    };
    std::vector<double> library, direct;
    // Both routes run in every round, so a slow spell of the machine tends to touch both medians
    // rather than one.
    for (int round = 0; round < rounds; ++round) {
        queueAll();
        library.push_back(MicrosecondsPerQuery([&] {
            DWORD words[2];
            control->QueryFile(kPath, 0x200, words);
        }));

        queueAll();
        direct.push_back(MicrosecondsPerQuery([&] {
            DWORD returned = 0;
            link->Request(1, record.data(), static_cast<DWORD>(record.size()), output.data(), 6272, &returned);
        }));
    }
    const double libraryMedian = Median(library);
    const double directMedian = Median(direct);
    std::printf("QueryFile through the library: %.2f us per query (median of %d rounds of %d)\n", libraryMedian,
                rounds, kQueries);
    std::printf("the link's file request alone: %.2f us per query\n", directMedian);
    // With medians of 12 and 10 microseconds this prints a cost of 2.00 and a ratio of 1.20.
    std::printf("library's own cost: %.2f us per query, ratio %.2f\n", libraryMedian - directMedian,
                libraryMedian / directMedian);
    link->Release();
    control->Release();
    // The link's code lives in this module, so the module may go only after the Release calls
    // above.
    FreeLibrary(standIn);
    // The view flag must be the one used to create the key, or the delete would look in the other
    // registry view.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\Mirrow", KEY_WOW64_32KEY, 0);
    return 0;
}
