// Small pieces every COM object of the service shares: the module lock a live object holds,
// BSTR conversions, the SDK error's HRESULT and error info, the free-threaded marshaler and the
// type information the dual interfaces dispatch through.
#pragma once

#include "base/TvBase.h"
#include "base/TvSdkError.h"

#include <objbase.h>
#include <oaidl.h>

#include <cstdint>
#include <string>

namespace Torvan::TVQEL::ComServer {

// 0x80040000 | (code + 0x300), from the low 32 bits of the code.
HRESULT MakeSdkErrorHResult(std::int64_t code);

// The characters up to the first NUL; a null BSTR gives the empty text.
std::wstring FromBstr(BSTR text);
// A required text: non-null and of non-zero length.
bool IsPresent(BSTR text);
// A new BSTR of the whole text (embedded NULs kept); null when memory is exhausted.
BSTR ToBstr(const std::wstring& text);

// Sets the calling thread's error info (description, source); nothing when the error object
// cannot be made.
void SetThreadErrorInfo(const std::wstring& description, const wchar_t* source);
// Drops whatever error info an earlier call left on this thread.
void ClearThreadErrorInfo();

// Held by every COM object of the module for its whole life, so that the module does not
// unload under it.
class ModuleLockHolder {
public:
    ModuleLockHolder();
    ~ModuleLockHolder();
    ModuleLockHolder(const ModuleLockHolder&) = delete;
    ModuleLockHolder& operator=(const ModuleLockHolder&) = delete;
};

// The type information of one interface of the module's type library (resource 1 of the
// module holding this code), loaded once per process; null when it cannot be loaded.
ITypeInfo* GetModuleTypeInfo(REFIID iid);

// The full path of the module (DLL or program) that holds this code.
std::wstring GetModulePath();

}  // namespace Torvan::TVQEL::ComServer
