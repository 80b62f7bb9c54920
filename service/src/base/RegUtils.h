// Single registry values under HKEY_LOCAL_MACHINE (DWORD and string), the string values of a
// key, and deleting a key with its subtree. Stateless: every key is opened and closed inside
// the call, and failures answer false without saying why.
#pragma once

#include "base/StringUtils.h"

#include <windows.h>

#include <string>

namespace regutils {

// Key paths of the value functions are relative to HKEY_LOCAL_MACHINE, in the process's
// native registry view.

// True, with `value` set, only for an existing REG_DWORD of 4 bytes; otherwise `value` is
// left as it was.
bool ReadDword(const std::wstring& keyPath, const std::wstring& valueName, int& value);
// A REG_SZ or REG_EXPAND_SZ (not expanded) of at most 259 characters and its terminator, read
// with `access`. Data without a terminator, or with an odd byte count, is refused; an empty
// value (no bytes) reads as an empty text. The text ends at its first NUL.
bool ReadString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value, REGSAM access);
// Both create the missing keys along the path first.
bool WriteDword(const std::wstring& keyPath, const std::wstring& valueName, int value);
// A null `value` is refused (last error 13).
bool WriteString(const std::wstring& keyPath, const std::wstring& valueName, const wchar_t* value);
bool WriteString(const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& value);

// Appends every REG_SZ value of the key as (name, text); other types are skipped. True when
// `values` is not empty afterwards, counting the pairs it held before.
bool ReadStringValues(HKEY root, const std::wstring& keyPath, stringutils::PairList& values);
// Deletes root\keyPath\subkeyName with everything below it, deepest keys first.
bool DeleteKeyTree(HKEY root, const std::wstring& keyPath, const std::wstring& subkeyName);

}  // namespace regutils
