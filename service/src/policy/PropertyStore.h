// Small named facts that must survive restarts (software and hardware ids, set-up times, the
// device-id change count, upload time stamps, the default-policy override), in the core
// database with a process-wide cache in front. Names are compared exactly.
#pragma once

#include <string>

class LockedStringMap;

namespace Torvan::TVQEL {

class CTvDatabase;

// Filled by successful reads and writes, never emptied.
LockedStringMap& PropertyCache();

class PropertyStore {
public:
    // False for an empty name or a name neither cached nor stored; `value` is then untouched.
    static bool Get(const std::wstring& name, std::wstring& value);
    static bool Set(const std::wstring& name, const std::wstring& value);
    // True when a non-empty value is already there, else the result of Set.
    static bool SetIfAbsent(const std::wstring& name, const std::wstring& value);
    // For callers that already hold the core database open.
    static bool SetInDb(const std::wstring& name, const std::wstring& value, CTvDatabase* database);
};

}  // namespace Torvan::TVQEL
