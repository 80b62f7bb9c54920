/*
 * Writes or removes the registry keys of one class at a time, driven by the rows of `kScripts`.
 * `RunRegistryScript` finds the row by id and calls `Register` or `Unregister`, which build key
 * paths relative to `root`. Both pass the results of `WriteKey` and `RemoveTree` through a `step`
 * lambda that keeps the first failure.
 */
#include "clientapi/TvClientRegistryScripts.h"

#include <vector>

namespace Torvan::TVQEL::ClientApi {

namespace {

constexpr const wchar_t* kLibIdText = L"{B6226FA6-CC7C-4F13-95D0-BB47387B4B95}";

// The two ProgID fields must be both set or both null: `progId` alone is tested, and the other is
// then used without a check. A row without them must also leave `clsidKeyNamesProgIds` false.
struct ClassScript {
    int id;
    const wchar_t* clsid;          // as written under the ProgID keys
    const wchar_t* clsidKey;       // the key name under CLSID
    const wchar_t* description;
    const wchar_t* progId;         // versioned, or null
    const wchar_t* versionIndependentProgId;
    bool progIdHasClsid;           // the version-independent key has a CLSID subkey
    bool clsidKeyNamesProgIds;     // the class key has ProgID and VersionIndependentProgID
    bool programmable;
    const wchar_t* threadingModel;
};

// The ids have to agree with the script numbers in the server's class table, and the class ids
// with the CLSIDs listed there.
const ClassScript kScripts[] = {
    {106, L"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}", L"{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}", L"TvQELClient Class",
     nullptr, nullptr, false, false, false, L"Both"},
    {107, L"{A759F428-E51D-4CDF-8E4C-A52B7F9927D0}", L"{A759F428-E51D-4CDF-8E4C-A52B7F9927D0}", L"TvCDCObject Class",
     L"TvCDCObject.1", L"TvCDCObject", true, false, true, L"Apartment"},
    {108, L"{255A5958-D283-4DD9-AA2E-8E33805CFC35}", L"{255A5958-D283-4DD9-AA2E-8E33805CFC35}",
     L"TvQELClientAutomation Class", L"TvQELClient.1", L"TvQELClient", false, true, true, L"Apartment"},
    {109, L"{58bf5ff7-38ff-46db-b7f3-dddee3f087cc}", L"{58bf5ff7-38ff-46db-b7f3-dddee3f087cc}",
     L"TvGenericCacheObject Class", L"TvGenericCacheObject.1", L"TvGenericCacheObject", true, false, true, L"Apartment"},
    {110, L"{02229e3e-4e19-48c4-9303-1fde904ff62c}", L"{02229e3e-4e19-48c4-9303-1fde904ff62c}", L"TvSmartLookup Class",
     L"TvSmartLookup.1", L"TvSmartLookup", true, false, true, L"Apartment"},
};

HRESULT FromStatus(LSTATUS status)
{
    // For example, ERROR_ACCESS_DENIED (5) becomes 0x80070005, which callers can test with FAILED.
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

// Creates `path` and sets its default value (when given) and one named value (when given).
HRESULT WriteKey(HKEY root, const std::wstring& path, const wchar_t* defaultValue, const wchar_t* name = nullptr,
                 const wchar_t* value = nullptr)
{
    HKEY key = nullptr;
    // Opens the key if it already exists and creates missing parent keys, so values not written
    // here survive a repeated registration.
    LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return FromStatus(status);
    auto set = [&](const wchar_t* valueName, const wchar_t* text) {
        // The size is in bytes and includes the terminating null: "1.0" gives (3 + 1) * 2 = 8.
        return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                              static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    };
    if (defaultValue)
        status = set(nullptr, defaultValue);
    // With no default value, `status` is still the success of the key creation, so the named value
    // is written all the same.
    if (status == ERROR_SUCCESS && name && value)
        status = set(name, value);
    RegCloseKey(key);
    return FromStatus(status);
}

// Removes a key with everything under it; a key that is not there counts as removed.
HRESULT RemoveTree(HKEY root, const std::wstring& path)
{
    const LSTATUS status = RegDeleteTreeW(root, path.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        return S_OK;
    return FromStatus(status);
}

HRESULT Register(const ClassScript& s, const std::wstring& modulePath, HKEY root)
{
    HRESULT hr = S_OK;
    // The argument is evaluated before `step` runs, so later keys are still attempted after a
    // failure. If the second and fourth writes fail, the second one's code is returned.
    auto step = [&](HRESULT result) {
        if (SUCCEEDED(hr))
            hr = result;
    };
    if (s.progId) {
        const std::wstring progId = s.progId;
        const std::wstring independent = s.versionIndependentProgId;
        step(WriteKey(root, progId, s.description));
        step(WriteKey(root, progId + L"\\CLSID", s.clsid));
        step(WriteKey(root, independent, s.description));
        // The flag concerns the version-independent key only; the versioned key gets its CLSID in
        // any case.
        if (s.progIdHasClsid)
            step(WriteKey(root, independent + L"\\CLSID", s.clsid));
        step(WriteKey(root, independent + L"\\CurVer", s.progId));
    }
    const std::wstring classKey = std::wstring(L"CLSID\\") + s.clsidKey;
    step(WriteKey(root, classKey, s.description));
    if (s.clsidKeyNamesProgIds) {
        step(WriteKey(root, classKey + L"\\ProgID", s.progId));
        step(WriteKey(root, classKey + L"\\VersionIndependentProgID", s.versionIndependentProgId));
    }
    if (s.programmable) {
        // Removing the key first ensures it ends up empty, since creating a key that exists would
        // keep its old content.
        step(RemoveTree(root, classKey + L"\\Programmable"));
        step(WriteKey(root, classKey + L"\\Programmable", nullptr));
    }
    // The default value names the module to load, and the threading model sits beside it in the
    // same key: "Both" for script 106, "Apartment" for the other rows.
    step(WriteKey(root, classKey + L"\\InprocServer32", modulePath.c_str(), L"ThreadingModel", s.threadingModel));
    step(WriteKey(root, classKey + L"\\TypeLib", kLibIdText));
    step(WriteKey(root, classKey + L"\\Version", L"1.0"));
    return hr;
}

HRESULT Unregister(const ClassScript& s, HKEY root)
{
    HRESULT hr = S_OK;
    auto step = [&](HRESULT result) {
        if (SUCCEEDED(hr))
            hr = result;
    };
    if (s.progId) {
        step(RemoveTree(root, s.progId));
        step(RemoveTree(root, s.versionIndependentProgId));
    }
    // Deleting the class key takes InprocServer32, TypeLib, Version and its other subkeys along.
    // The type library's own registration is removed separately by `UnregisterServer`.
    step(RemoveTree(root, std::wstring(L"CLSID\\") + s.clsidKey));
    return hr;
}

}  // namespace

HRESULT RunRegistryScript(int id, bool registerIt, const std::wstring& modulePath, HKEY root)
{
    // This id has no row in the table, so without the early return it would end as E_INVALIDARG
    // and stop the registration before the first class.
    if (id == kAppIdScript)
        return S_OK;
    for (const ClassScript& script : kScripts) {
        if (script.id == id)
            return registerIt ? Register(script, modulePath, root) : Unregister(script, root);
    }
    return E_INVALIDARG;
}

}  // namespace Torvan::TVQEL::ClientApi
