// The callback process's side of an application callback: read the call from the named section,
// check the library and call its export. The service object's CallbackPP and CallDelegate and the
// host program's "callback" verb are these operations.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan::TVQEL::CallbackProcess {

// The "callback" verb on the process's arguments as CommandLineToArgvW splits them (argument 1 is
// the verb, 2 the section's GUID text, 3 the byte size): 1 for bad arguments, else CallbackPP.
std::int32_t RunCallbackCommand(int argc, const wchar_t* const* argv);

// Reads `size` bytes of the section `name` + "_map" and calls the library it names: 0 or 1..7.
std::int32_t CallbackPP(const wchar_t* name, std::uint32_t size);

// Checks, loads and calls: 0, 3 (event arguments that do not parse), 4, 5, 6 or 7.
std::int32_t CallDelegate(const std::wstring& library, const std::wstring& function, const std::wstring& message,
                          std::int32_t type);

}  // namespace Torvan::TVQEL::CallbackProcess
