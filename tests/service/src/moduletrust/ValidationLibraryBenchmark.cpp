// Benchmark (not a test): what the module trust check of a new path costs with the validation
// library as built in the product's folder. Without a driver link, against a bare WinVerifyTrust
// of a new path and against the same check with no product key, in the same rounds, with the cost
// of one interface request (a load and check of tvnzkra.dll) and a check of a path already judged; with the stand-in link answering, against the
// signer check alone, with the cost of the engine's load and check of the link. Prints medians
// (milliseconds per check) and ratios; a set-up or a run that fails stops it. It points the
// product's registry key (HKLM Software\Torvan\Mirrow, 32-bit view) at the fixture folders while
// it runs and deletes it afterwards.
// Usage: moduletrust_library_benchmark [checks]
#include "TrustTestSupport.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/NotComDllLoader.h"
#include "tests/validation/benchmark/BenchmarkTiming.h"
#include "tests/validation/platform/LinkStandIn.h"
#include "validation/platform/DriverLinkInterfaces.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace vt = validation::testing;
using validation::benchmark::Median;
using validation::benchmark::Milliseconds;
using validation::benchmark::RequireOrStop;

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

// The bare work of a check: one WinVerifyTrust of the file, its state closed again.
bool BareTrust(const std::wstring& path)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return result == 0;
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
    RequireOrStop(checks > 0, "no checks to make");
    RequireOrStop(GetFileAttributesW(trusttest::Fixture(L"trusted.dll").c_str()) != INVALID_FILE_ATTRIBUTES &&
                      GetFileAttributesW(trusttest::Fixture(L"zkr-library\\tvnzkra.dll").c_str()) !=
                          INVALID_FILE_ATTRIBUTES,
                  "the trust fixtures are missing from %ls", trusttest::FixturesDir().c_str());
    NewPaths paths;
    std::vector<double> bare, noKey, noLink, oneName, judged, signerAlone, linkAnswers, linkLoad;

    // Without a driver link, interleaved with the bare work and the road without the library so
    // all see the same machine.
    for (int i = 0; i < checks; ++i) {
        const std::wstring barePath = paths.Next();
        bare.push_back(Milliseconds([&] { return BareTrust(barePath); }));
        RemoveKey();
        noKey.push_back(CheckNewPath(paths));
        PointKeyAt(trusttest::Fixture(L"zkr-library"));
        noLink.push_back(CheckNewPath(paths));
        oneName.push_back(Milliseconds([] {
            void* control = nullptr;
            return NotComDllGetInterfaceFromFile(L"tvnzkra.dll", "ZkrValidationControl2", &control, nullptr) ==
                   ERROR_GEN_FAILURE;
        }));
        const std::wstring path = paths.Next();
        ModuleTrust::Verifier verifier;
        RequireOrStop(verifier.IsTrusted(path.c_str()) == ERROR_SUCCESS, "the signed copy is not trusted");
        judged.push_back(Milliseconds([&] { return verifier.IsTrusted(path.c_str()) == ERROR_SUCCESS; }));
    }

    // With the stand-in link answering "verified" with the current trust bit.
    const std::wstring linkFolder = trusttest::Fixture(L"zkr-library-link");
    PointKeyAt(linkFolder);
    HMODULE standIn = LoadLibraryW((linkFolder + L"\\vesmar.dll").c_str());
    if (!standIn) RemoveKey();
    RequireOrStop(standIn != nullptr, "cannot load the stand-in link (%lu)", GetLastError());
    using QueueFn = void(__cdecl*)(DWORD, DWORD, const void*, DWORD);
    const auto queue = reinterpret_cast<QueueFn>(GetProcAddress(standIn, "VesmarQueueReply"));
    RequireOrStop(queue != nullptr, "the stand-in link has no VesmarQueueReply");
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
    const double base = Median(bare);
    Report("bare WinVerifyTrust of a new path", bare, base);
    Report("no product key (the signer check)", noKey, base);
    Report("library installed, no driver link", noLink, base);
    Report("  one interface request (load and check of tvnzkra.dll)", oneName, base);
    Report("  a path already judged", judged, base);
    std::printf("  the library adds %.2f ms to the signer check, %.2f times one interface request\n",
                Median(noLink) - Median(noKey), (Median(noLink) - Median(noKey)) / Median(oneName));
    const double signer = Median(signerAlone);
    Report("signer check alone", signerAlone, signer);
    Report("stand-in link answering (vs the signer check alone)", linkAnswers, signer);
    Report("  the engine's load and check of vesmar.dll", linkLoad, signer);
    return 0;
}
