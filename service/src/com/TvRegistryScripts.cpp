/*
 * Writes and removes the registry entries that let COM find the service's classes.
 * RunRegistryScript picks a row of kScripts by its id and hands it to Register or Unregister,
 * which work on the shared AppID, the module's AppID entry and the class's own CLSID key. The
 * helpers return Win32 codes, the first failure stops the run, and only the entry point converts
 * the code to an HRESULT. Nothing is rolled back, so a failed run can leave part of the keys
 * behind.
 */
#include "com/TvRegistryScripts.h"

namespace Torvan::TVQEL::ComServer {

namespace {

// One row per class. Rows are found by id, so their order here is free; the order of registration
// comes from the module's object map. That map ends with the generic cache, so a full registration
// leaves "TvGenericCacheShim Class" as the AppID's text.
struct ClassScript {
    int id;
    const wchar_t* clsid;
    const wchar_t* classText;
    const wchar_t* progId;
};

// Every script rewrites the shared AppID key, so after a registration it holds the class text
// of the last class registered.
constexpr ClassScript kScripts[] = {
    {kClientShimScript, L"{8F2BC96B-68C5-40E8-9CE1-368E3ACAC09B}", L"TvQELClientShim Class", L"TvQELClientShim.1"},
    {kCdcObjectShimScript, L"{E7BAC6B6-3FE3-4761-9471-F8F2C38C6C47}", L"TvCDCObjectShim Class",
     L"TvCDCObjectShim.1"},
    {kGenericCacheShimScript, L"{ecc2e0ca-e42a-4dcb-abe9-40a4e87d484a}", L"TvGenericCacheShim Class",
     L"TvGenericCacheShim.1"},
    {kSmartLookupShimScript, L"{552acf3e-1940-4583-8448-29161525cb60}", L"TvSmartLookupShim Class",
     L"TvSmartLookupShim.1"},
};

constexpr const wchar_t kTypeLibText[] = L"{84EE90FA-0275-47D5-9FF1-906FD249466D}";
// With this value under the AppID, COM starts the named service for an activation instead of
// launching the LocalServer32 file.
constexpr const wchar_t kLocalService[] = L"tvqelsvc";
constexpr const wchar_t kModuleAppIdKey[] = L"AppID\\TvQELService.dll";

// Owns one open key.
class Key {
public:
    Key() = default;
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Opens the key if it exists, otherwise creates it. Call it once per object: a second call
    // would overwrite the handle and leave the first one open.
    LONG Create(HKEY parent, const std::wstring& path)
    {
        return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                               nullptr, &m_key, nullptr);
    }
    LONG SetText(const wchar_t* name, const std::wstring& value)
    {
        // The size is in bytes and includes the terminating null: "tvqelsvc" has 8 characters, so
        // (8 + 1) * 2 = 18. A null name sets the key's default value.
        return RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    LONG SetDword(const wchar_t* name, DWORD value)
    {
        return RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// Makes sure the key is gone, and a key that was never there counts as success. RegDeleteTreeW may
// already have taken the key itself, so not finding it in the second delete is fine too.
LONG RemoveTree(HKEY parent, const std::wstring& path)
{
    const LONG result = RegDeleteTreeW(parent, path.c_str());
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND)
        return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS)
        return result;
    const LONG removed = RegDeleteKeyW(parent, path.c_str());
    return (removed == ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : removed;
}

// A key whose default value is `text`.
LONG CreateWithDefault(HKEY parent, const std::wstring& path, const std::wstring& text)
{
    Key key;
    LONG result = key.Create(parent, path);
    if (result == ERROR_SUCCESS)
        result = key.SetText(nullptr, text);
    return result;
}

// The AppID tree is wiped first, so no old value survives, the launch permission included. The
// class key is only opened or created: values not written here stay, and just its Programmable
// subkey is rebuilt empty.
LONG Register(const ClassScript& script, const RegistryReplacements& with)
{
    const std::wstring appIdPath = L"AppID\\" + with.appId;
    LONG result = RemoveTree(HKEY_CLASSES_ROOT, appIdPath);
    if (result != ERROR_SUCCESS)
        return result;
    {
        Key appId;
        // Each assignment runs only if the one before succeeded, so result holds the code of the
        // first step that failed.
        if ((result = appId.Create(HKEY_CLASSES_ROOT, appIdPath)) != ERROR_SUCCESS ||
            (result = appId.SetText(nullptr, script.classText)) != ERROR_SUCCESS ||
            (result = appId.SetDword(L"AuthenticationLevel", 0)) != ERROR_SUCCESS ||
            (result = appId.SetText(L"LocalService", kLocalService)) != ERROR_SUCCESS)
            return result;
    }
    {
        Key moduleAppId;
        if ((result = moduleAppId.Create(HKEY_CLASSES_ROOT, kModuleAppIdKey)) != ERROR_SUCCESS ||
            (result = moduleAppId.SetText(L"AppID", with.appId)) != ERROR_SUCCESS)
            return result;
    }
    const std::wstring classPath = std::wstring(L"CLSID\\") + script.clsid;
    Key classKey;
    if ((result = classKey.Create(HKEY_CLASSES_ROOT, classPath)) != ERROR_SUCCESS ||
        (result = classKey.SetText(nullptr, script.classText)) != ERROR_SUCCESS ||
        (result = classKey.SetText(L"AppID", with.appId)) != ERROR_SUCCESS)
        return result;
    if ((result = RemoveTree(classKey.Get(), L"Programmable")) != ERROR_SUCCESS)
        return result;
    {
        Key programmable;
        if ((result = programmable.Create(classKey.Get(), L"Programmable")) != ERROR_SUCCESS)
            return result;
    }
    if ((result = CreateWithDefault(classKey.Get(), L"ProgID", script.progId)) != ERROR_SUCCESS ||
        (result = CreateWithDefault(classKey.Get(), L"LocalServer32", with.module)) != ERROR_SUCCESS ||
        (result = CreateWithDefault(classKey.Get(), L"TypeLib", kTypeLibText)) != ERROR_SUCCESS)
        return result;
    return ERROR_SUCCESS;
}

// The AppID entries are shared, so removing one class takes them from the others as well. The
// ProgID is stored under the CLSID key and goes with that tree.
LONG Unregister(const ClassScript& script, const RegistryReplacements& with)
{
    LONG result = RemoveTree(HKEY_CLASSES_ROOT, L"AppID\\" + with.appId);
    if (result == ERROR_SUCCESS)
        result = RemoveTree(HKEY_CLASSES_ROOT, kModuleAppIdKey);
    if (result == ERROR_SUCCESS)
        result = RemoveTree(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + script.clsid);
    return result;
}

}  // namespace

HRESULT RunRegistryScript(int scriptId, bool registering, const RegistryReplacements& replacements)
{
    // The module's own script holds an empty HKCR block.
    if (scriptId == kModuleScript)
        return S_OK;
    for (const ClassScript& script : kScripts) {
        if (script.id != scriptId)
            continue;
        const LONG result = registering ? Register(script, replacements) : Unregister(script, replacements);
        // ERROR_SUCCESS becomes S_OK, and a Win32 error such as access denied (5) becomes
        // 0x80070005.
        return HRESULT_FROM_WIN32(result);
    }
    // Reached only when no row has the id.
    return E_INVALIDARG;
}

}  // namespace Torvan::TVQEL::ComServer
