// The registry scripts of the library's classes: the keys each class writes under
// HKEY_CLASSES_ROOT on registration and removes on unregistration.
#pragma once

#include <windows.h>

#include <string>

namespace Torvan::TVQEL::ClientApi {

// Script ids: 101 the application id (writes nothing), 106 to 110 the classes.
inline constexpr int kAppIdScript = 101;

// Runs script `id` with %MODULE% = modulePath; the first failure is returned.
HRESULT RunRegistryScript(int id, bool registerIt, const std::wstring& modulePath, HKEY root = HKEY_CLASSES_ROOT);

}  // namespace Torvan::TVQEL::ClientApi
