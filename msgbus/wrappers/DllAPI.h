// Library calls of the message-bus library behind one replaceable object; loading always goes
// through the trusted load.
#pragma once

#include <windows.h>

#include <string>

namespace Kelto {

class DllAPI {
public:
    virtual ~DllAPI() = default;
    // The trusted load with flags 0; false (logged with the last error) when refused or failed.
    virtual bool loadLibrary(const wchar_t* path, HMODULE* module);
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    // False for an empty path.
    virtual bool isTrusted(const std::wstring& path);
    virtual bool freeLibrary(HMODULE module);
    virtual bool getModuleHandle(DWORD flags, const wchar_t* name, HMODULE* module);
};

}  // namespace Kelto
