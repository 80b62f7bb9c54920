#include "coreps/TvQELClassFactoryCallAs.h"

#include "Logging/UniqueHandle.h"
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/ProcessImage.h"
#include "qel/BuildConfig.h"

#include <rpc.h>

#include <cstring>
#include <cwchar>

namespace Torvan::TVQEL::FactoryCallAs {

namespace {

void FillToken(const wchar_t* text, BYTE (&token)[kTokenSize])
{
    std::memset(token, 0, sizeof(token));
    const std::size_t length = std::wcslen(text);
    const std::size_t bytes = (length + 1) * sizeof(wchar_t);
    std::memcpy(token, text, bytes < kTokenSize ? bytes : kTokenSize);
}

// The documented call-attributes query is not implemented everywhere (Wine aborts in it); the
// local client's process id is what the check needs, and is.
RPC_STATUS LocalClientOfThisCall(ULONG& pid)
{
    return I_RpcBindingInqLocalClientPID(nullptr, &pid);
}

CallerSource g_callerSource = &LocalClientOfThisCall;

bool Matches(const BYTE* token, ULONG size, const wchar_t* text)
{
    BYTE expected[kTokenSize];
    FillToken(text, expected);
    return IsSameBuffer(token, size, expected, kTokenSize);
}

}  // namespace

bool IsSameBuffer(const void* first, std::size_t firstSize, const void* second, std::size_t secondSize)
{
    // Both ranges are buffers of ours or of the marshalled call, whose size the call carries:
    // probing them for readability would add nothing but a race.
    if (!first || !second || firstSize != secondSize)
        return false;
    return std::memcmp(first, second, firstSize) == 0;
}

void FillChallenge(BYTE (&token)[kTokenSize])
{
    FillToken(BuildConfig::kFactoryChallenge, token);
}

void FillResponse(BYTE (&token)[kTokenSize])
{
    FillToken(BuildConfig::kFactoryResponse, token);
}

bool IsChallenge(const BYTE* token, ULONG size)
{
    return Matches(token, size, BuildConfig::kFactoryChallenge);
}

bool IsResponse(const BYTE* token, ULONG size)
{
    return Matches(token, size, BuildConfig::kFactoryResponse);
}

DWORD CheckCallingProcess()
{
    ULONG pid = 0;
    // Windows and Wine both name the local client of a call: one that cannot be named is refused.
    if (g_callerSource(pid) != RPC_S_OK || pid == 0)
        return ERROR_ACCESS_DENIED;
    Ostrel::UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process)
        return ERROR_ACCESS_DENIED;
    return ModuleTrust::IsProcessImageTrusted(process.Get());
}

CallerSource ReplaceCallerSource(CallerSource source)
{
    const CallerSource previous = g_callerSource;
    g_callerSource = source ? source : &LocalClientOfThisCall;
    return previous;
}

}  // namespace Torvan::TVQEL::FactoryCallAs

using namespace Torvan::TVQEL::FactoryCallAs;

// Service side: nothing reaches the class object without the challenge and from a calling process
// that is named and runs a trusted file; the object handed back must come from a trusted module.
extern "C" HRESULT __RPC_STUB ITvQELClassFactory_CreateInstance_Stub(ITvQELClassFactory* This, ULONG cbToken,
                                                                    byte* pbToken, REFIID riid,
                                                                    IUnknown** ppvObject)
{
    if (!This || !ppvObject || !pbToken)
        return E_POINTER;
    *ppvObject = nullptr;
    if (!IsChallenge(pbToken, cbToken))
        return E_ACCESSDENIED;
    if (CheckCallingProcess() != 0)
        return E_ACCESSDENIED;
    IUnknown* object = nullptr;
    const HRESULT hr = This->CreateInstance(riid, &object);
    if (hr != S_OK) {
        if (object)
            object->Release();
        return hr;
    }
    if (!object || ModuleTrust::IsObjectModuleTrusted(object) != 0) {
        if (object)
            object->Release();
        return E_ACCESSDENIED;
    }
    BYTE response[kTokenSize];
    FillResponse(response);
    std::memcpy(pbToken, response, kTokenSize);
    *ppvObject = object;
    return S_OK;
}
