// The proxy/stub library's entry points beyond the generated NDR factory: its own type library.
#pragma once

#include <windows.h>

namespace Torvan::TVQEL::CorePS {

// Registers (true) or unregisters (false) the type library held in this library's own file;
// E_FAIL when the file's path cannot be had, else the result of the last step.
HRESULT RegisterOwnTypeLib(bool registerIt);

}  // namespace Torvan::TVQEL::CorePS
