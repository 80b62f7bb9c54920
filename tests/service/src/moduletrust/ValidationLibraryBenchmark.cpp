// Benchmark (not a test): what the module trust check of a new path costs with the validation
// library as built in the product's folder. Without a driver link, against the same check with no
// product key, in the same run, with the cost of one interface request (a load and check of
// tvnzkra.dll, made once per name); with the stand-in link answering, against the signer check
// alone, with the cost of the engine's load and check of the link. Prints medians (milliseconds
// per check) and ratios. It points the product's registry key (HKLM Software\Torvan\Mirrow,
// 32-bit view) at the fixture folders while it runs and deletes it afterwards.
// Usage: moduletrust_library_benchmark [checks]
#include "TrustTestSupport.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/NotComDllLoader.h"
#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "tests/validation/platform/LinkStandIn.h"
#include "validation/platform/DriverLinkInterfaces.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace vt = validation::testing;
using validation::benchmark::Median;
using validation::benchmark::Milliseconds;

void PointKeyAt(const std::wstring& folder)
{
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, vt::kMirrowKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, L"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    const wchar_t version[] = L"15.5";
    RegSetValueExW(key, L"mirrow_version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    RegCloseKey(key);
}

void RemoveKey()
{
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, vt::kMirrowKey, KEY_WOW64_32KEY, 0);
}

// Signed copies of one fixture under paths no verifier has seen.
class NewPaths {
public:
    std::wstring Next()
    {
        const std::wstring path = folder_.File(L"module-" + std::to_wstring(count_++) + L".dll");
        trusttest::Copy(trusttest::Fixture(L"trusted.dll"), path);
        return path;
    }

private:
    trusttest::TempFolder folder_;
    int count_ = 0;
};

// One check of a new path by a verifier of its own, as the first check of a process makes it.
double CheckNewPath(NewPaths& paths)
{
    const std::wstring path = paths.Next();
    return Milliseconds([&] {
        ModuleTrust::Verifier verifier;
        return verifier.IsTrusted(path.c_str()) == ERROR_SUCCESS;
    });
}

void Report(const char* what, const std::vector<double>& times, double base)
{
    const double median = Median(times);
    std::printf("%-58s %8.2f ms  ratio %.2f\n", what, median, median / base);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const int checks = argc > 1 ? _wtoi(argv[1]) : 25;
    NewPaths paths;
    std::vector<double> noKey, noLink, oneName, signerAlone, linkAnswers, linkLoad;

    // Without a driver link, interleaved with today's road so both see the same machine.
    for (int i = 0; i < checks; ++i) {
        RemoveKey();
        noKey.push_back(CheckNewPath(paths));
        PointKeyAt(trusttest::Fixture(L"zkr-library"));
        noLink.push_back(CheckNewPath(paths));
        oneName.push_back(Milliseconds([] {
            void* control = nullptr;
            return NotComDllGetInterfaceFromFile(L"tvnzkra.dll", "ZkrValidationControl2", &control, nullptr) ==
                   ERROR_GEN_FAILURE;
        }));
    }

    // With the stand-in link answering "verified" with the current trust bit.
    const std::wstring linkFolder = trusttest::Fixture(L"zkr-library-link");
    PointKeyAt(linkFolder);
    HMODULE standIn = LoadLibraryW((linkFolder + L"\\vesmar.dll").c_str());
    if (!standIn) {
        std::fprintf(stderr, "cannot load the stand-in link (%lu)\n", GetLastError());
        RemoveKey();
        return 1;
    }
    using QueueFn = void(__cdecl*)(DWORD, DWORD, const void*, DWORD);
    const auto queue = reinterpret_cast<QueueFn>(GetProcAddress(standIn, "VesmarQueueReply"));
    const vt::Bytes answer = vt::DriverRecord({{L"C:\\any.dll", validation::kStatusVerified, 0x8}});
    for (int i = 0; i < checks; ++i) {
        const std::wstring path = paths.Next();
        signerAlone.push_back(Milliseconds([&] { return ModuleTrust::CheckBuiltInSigner(path.c_str()); }));
        // The new engine's information request first, then the file query.
        queue(ERROR_NOT_SUPPORTED, 0, nullptr, 0);
        queue(0, static_cast<DWORD>(answer.size()), answer.data(), static_cast<DWORD>(answer.size()));
        linkAnswers.push_back(CheckNewPath(paths));
        linkLoad.push_back(Milliseconds([] {
            void* loader = nullptr;
            if (NotComDllGetInterfaceFromFile(L"vesmar.dll", "VesmarLinkLoad2", &loader, nullptr) != ERROR_SUCCESS)
                return false;
            static_cast<validation::ILinkLoader*>(loader)->Release();
            return true;
        }));
    }
    FreeLibrary(standIn);
    RemoveKey();

    std::printf("module trust check of a new path, median of %d (milliseconds):\n", checks);
    const double base = Median(noKey);
    Report("no product key (the signer check)", noKey, base);
    Report("library installed, no driver link", noLink, base);
    Report("  one interface request (load and check of tvnzkra.dll)", oneName, base);
    std::printf("  two names requested: %.2f ms of the %.2f ms added\n", 2 * Median(oneName),
                Median(noLink) - base);
    const double signer = Median(signerAlone);
    Report("signer check alone", signerAlone, signer);
    Report("stand-in link answering (vs the signer check alone)", linkAnswers, signer);
    Report("  the engine's load and check of vesmar.dll", linkLoad, signer);
    return 0;
}
