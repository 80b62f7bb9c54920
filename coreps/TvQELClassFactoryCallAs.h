// The two halves of the secure class factory's remote call, which the generated proxy/stub code
// of ITvQELClassFactory calls: the proxy (client process) checks its caller, sends the challenge
// and checks the response; the stub (service process) checks the challenge and the calling
// process, lets the class object create, checks the new object's module and writes the response.
// The generated header declares the two entry points, ITvQELClassFactory_CreateInstance_Proxy
// and ITvQELClassFactory_CreateInstance_Stub.
#pragma once

#include "idl/TvQELClassFactory.h"

#include <windows.h>
#include <rpc.h>

#include <cstddef>

namespace Torvan::TVQEL::FactoryCallAs {

// A GUID-form wide text with its terminator.
inline constexpr ULONG kTokenSize = 78;

// True only when both ranges exist and have the same size and the same bytes.
bool IsSameBuffer(const void* first, std::size_t firstSize, const void* second, std::size_t secondSize);

// The build's challenge and response as 78-byte tokens.
void FillChallenge(BYTE (&token)[kTokenSize]);
void FillResponse(BYTE (&token)[kTokenSize]);
bool IsChallenge(const BYTE* token, ULONG size);
bool IsResponse(const BYTE* token, ULONG size);

// The module trust verdict (0 trusted) of the process that made the RPC call this thread is
// serving, judged on the image it runs; ERROR_ACCESS_DENIED when it cannot be named.
DWORD CheckCallingProcess();

// Names the local process that made the call this thread is serving: RPC_S_OK and its id.
using CallerSource = RPC_STATUS (*)(ULONG& pid);
// The source CheckCallingProcess uses from now on (null: the RPC run time's); returns the one in
// use before. Tests stand in for a caller outside an RPC call.
CallerSource ReplaceCallerSource(CallerSource source);

}  // namespace Torvan::TVQEL::FactoryCallAs
