// The .NET global assembly cache as the installation uses it: find the newest framework's fusion
// library, load it by full path, and install or remove the client API assembly.
#pragma once

#include <windows.h>
#include <fusion.h>

#include <string>
#include <vector>

namespace Torvan::TVQEL::FusionUtil {

// The three exports of the fusion library; a test puts fakes in their place.
struct FusionApi {
    HRESULT(WINAPI* createAssemblyCache)(IAssemblyCache** cache, DWORD reserved) = nullptr;
    HRESULT(WINAPI* createAssemblyNameObject)(IAssemblyName** name, LPCWSTR text, DWORD flags,
                                              LPVOID reserved) = nullptr;
    HRESULT(WINAPI* createAssemblyEnum)(IAssemblyEnum** enumerator, IUnknown* context, IAssemblyName* name,
                                        DWORD flags, LPVOID reserved) = nullptr;
};

std::wstring GetFrameworkFolder();
std::vector<std::wstring> ListSubfolders(const std::wstring& folder);
// The digit runs of the text; more than four numbers give an empty list.
std::vector<unsigned> ParseVersion(const std::wstring& text);
// True unless `b` is older than `a` over their common length.
bool IsNotOlder(const std::vector<unsigned>& a, const std::vector<unsigned>& b);
// The fusion.dll of the newest framework subfolder; empty when none.
std::wstring FindFusionLibrary(const std::wstring& frameworkFolder);
// Loads the fusion library found under the framework folder; the module stays with the caller.
bool LoadFusion(HMODULE& module, FusionApi& api);
bool InstallAssembly(const FusionApi& api, const std::wstring& filePath);
std::vector<std::wstring> EnumerateAssemblies(const FusionApi& api, const std::wstring& assemblyName);
bool UninstallAssembly(const FusionApi& api, const std::wstring& assemblyName);

}  // namespace Torvan::TVQEL::FusionUtil
