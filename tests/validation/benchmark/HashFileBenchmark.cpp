// Benchmark (not a test): HashFile with the PE rule over a signed 10 MB image against a bare
// loop over the same file (ReadFile in 61440-byte pieces and BCryptHashData), and the SHA-1 PE
// digest against CryptCATAdminCalcHashFromFileHandle. Prints medians and ratios.
// Usage: validation_hash_benchmark <signed image> [rounds]
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>
#include <mscat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "validation/platform/FileHashing.h"

namespace {

using validation::benchmark::Median;
using validation::benchmark::Milliseconds;

// Times include opening the provider and creating the hash, since the whole function is one
// measured run. It returns false when either cannot be had, which makes Milliseconds stop the
// program.
bool BareLoop(HANDLE file)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
        return false;
    // Static, so the 60 KB stay off the stack; the function must therefore not run on two threads
    // at once.
    static BYTE buffer[61440];
    // The handle is shared by all four measurements, so the position left by the one before has to
    // be reset.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD got = 0;
    // A read of 0 bytes marks the end of the file. A file of 150,000 bytes comes in pieces of
    // 61440, 61440 and 27120.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0)
        BCryptHashData(hash, buffer, got, 0);
    BYTE digest[32];
    BCryptFinishHash(hash, digest, sizeof digest, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: validation_hash_benchmark <signed image> [rounds]\n");
        return 2;
    }
    // With 0 rounds, which is also what text that is not a number gives, Median stops the program
    // for want of values.
    int rounds = argc > 2 ? _wtoi(argv[2]) : 15;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the image (%lu)\n", GetLastError());
        return 1;
    }
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    std::vector<double> rule, bare, sha1Rule, catalog;
    // All four kinds of work run in every round, so changes in the machine's speed spread over
    // them. With 15 rounds the median is the eighth value in order.
    for (int i = 0; i < rounds; ++i) {
        uint8_t digest[64];
        // The last argument is the digest length and goes with the algorithm: 32 bytes for SHA-256
        // here, 20 for SHA-1 below.
        rule.push_back(Milliseconds([&] { return validation::HashFile(0x20001, file, digest, 32) != FALSE; }));
        bare.push_back(Milliseconds([&] { return BareLoop(file); }));
        sha1Rule.push_back(Milliseconds([&] { return validation::HashFile(0x10001, file, digest, 20) != FALSE; }));
        catalog.push_back(Milliseconds([&] {
            // It reads from the file's current position.
            SetFilePointer(file, 0, nullptr, FILE_BEGIN);
            // Set anew for every run, because the call takes the buffer's room from it and writes
            // the hash length back.
            DWORD hashSize = 20;
            BYTE hash[20];
            return CryptCATAdminCalcHashFromFileHandle(file, &hashSize, hash, 0) != FALSE;
        }));
    }
    CloseHandle(file);
    std::printf("file: %lld bytes, %d rounds (medians)\n", static_cast<long long>(size.QuadPart), rounds);
    std::printf("HashFile PE rule SHA-256: %.2f ms\n", Median(rule));
    std::printf("bare ReadFile + BCryptHashData SHA-256: %.2f ms\n", Median(bare));
    std::printf("ratio: %.3f\n", Median(rule) / Median(bare));
    std::printf("HashFile PE rule SHA-1: %.2f ms\n", Median(sha1Rule));
    std::printf("CryptCATAdminCalcHashFromFileHandle: %.2f ms\n", Median(catalog));
    std::printf("ratio: %.3f\n", Median(sha1Rule) / Median(catalog));
    return 0;
}
