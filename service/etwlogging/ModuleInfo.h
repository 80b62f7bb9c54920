// The module that carries the ETW logging library (the DLL or program it is linked into): its
// path, file name and file version, read once per process for the events' payload.
#pragma once

#include <string>

namespace ETWLogging {

struct ModuleInfo {
    std::wstring path;
    std::wstring fileName;
    // "1.2.3.4"; the resource's own text when it is not four numbers; empty without a resource.
    std::wstring version;

    static const ModuleInfo& Get();
};

namespace internal {
// The version text of a file's version resource, as ModuleInfo keeps it.
std::wstring ReadFileVersionText(const std::wstring& path);
}

}  // namespace ETWLogging
