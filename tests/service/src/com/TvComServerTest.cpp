// Covers the COM server module: what registration writes under HKEY_CLASSES_ROOT and that
// unregistration removes it, the class objects handed out and registered with COM, and the
// module lock that keeps the library loaded.
#include "ComTestSupport.h"
#include "support/LogCapture.h"

#include "com/TvComServer.h"
#include "com/TvComSupport.h"
#include "com/TvQELServiceModule.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

#include <sddl.h>

#include <optional>

using namespace comtest;
namespace ComServer = Torvan::TVQEL::ComServer;

namespace {

// The path is relative to HKEY_CLASSES_ROOT. The four classes in kClasses carry this same GUID in
// their AppID value, so one key holds the service settings for the whole group.
constexpr const wchar_t kAppIdKey[] = L"AppID\\{67BC8C92-FA16-4991-9156-9CCBA3584E5E}";

// Opens the key for reading and treats a failure of whatever kind as absence, so an access error
// also reads as "not there".
bool KeyExists(const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// A null name reads the key's default value. An empty optional stands for a missing key, a missing
// value, a wrong type or a text too long for the buffer, which keeps those cases apart from a
// present but empty text.
std::optional<std::wstring> ReadText(const std::wstring& path, const wchar_t* name)
{
    wchar_t buffer[1024] = {};
    // The size is in bytes, not characters. RegGetValueW ends the text with a null on success, so
    // the buffer can be turned into a string directly.
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

// Accepts a REG_DWORD value only. Callers choose a value_or fallback that differs from the
// expected number, so that a missing value cannot pass.
std::optional<DWORD> ReadDword(const std::wstring& path, const wchar_t* name)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// The system's own spelling of a descriptor, so that two descriptors compare as texts.
std::wstring CanonicalSddl(PSECURITY_DESCRIPTOR descriptor)
{
    LPWSTR text = nullptr;
    // The integrity label is part of the comparison along with owner, group and access list. What
    // is not listed here, such as audit entries, does not reach the text, and a difference there
    // would go unnoticed.
    const SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr))
        return L"<unconvertible>";
    std::wstring result(text);
    // The conversion allocates the text with LocalAlloc, so it is copied into the string first and
    // then given back with LocalFree.
    LocalFree(text);
    return result;
}

// What one class should leave in the registry: clsid names the key below CLSID, text is that key's
// default value, and progId is the default value of its ProgID subkey.
struct ClassKey {
    const wchar_t* clsid;
    const wchar_t* text;
    const wchar_t* progId;
};
// The GUIDs are spelled out instead of being built from the CLSID constants, so a changed
// identifier shows up as a failed test.
constexpr ClassKey kClasses[] = {
    {L"{8F2BC96B-68C5-40E8-9CE1-368E3ACAC09B}", L"TvQELClientShim Class", L"TvQELClientShim.1"},
    {L"{E7BAC6B6-3FE3-4761-9471-F8F2C38C6C47}", L"TvCDCObjectShim Class", L"TvCDCObjectShim.1"},
    {L"{ECC2E0CA-E42A-4DCB-ABE9-40A4E87D484A}", L"TvGenericCacheShim Class", L"TvGenericCacheShim.1"},
    {L"{552ACF3E-1940-4583-8448-29161525CB60}", L"TvSmartLookupShim Class", L"TvSmartLookupShim.1"},
};

class ComServerTest : public ShimTest {};

// The steps build on one another: register, check the content, register again over it, unregister,
// check that it is gone, and unregister once more.
TEST_F(ComServerTest, RegistrationWritesTheClassesAndUnregistrationRemovesThem)
{
    ASSERT_EQ(S_OK, ComServer::DllRegisterServer());

    // The last script run owns the shared AppID key.
    EXPECT_EQ(L"TvGenericCacheShim Class", ReadText(kAppIdKey, nullptr).value_or(L"<none>"));
    // The expected number is 0, so the fallback is 99: a missing value must not look like a
    // correct one.
    EXPECT_EQ(0u, ReadDword(kAppIdKey, L"AuthenticationLevel").value_or(99));
    EXPECT_EQ(L"tvqelsvc", ReadText(kAppIdKey, L"LocalService").value_or(L"<none>"));
    EXPECT_EQ(L"{67BC8C92-FA16-4991-9156-9CCBA3584E5E}",
              ReadText(L"AppID\\TvQELService.dll", L"AppID").value_or(L"<none>"));

    BYTE permission[1024] = {};
    DWORD size = sizeof(permission);
    // Stops the test on failure, because the comparison below would otherwise interpret a zeroed
    // buffer as a security descriptor.
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, L"LaunchPermission", RRF_RT_REG_BINARY,
                                          nullptr, permission, &size));
    PSECURITY_DESCRIPTOR expected = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(ComServer::kLaunchPermissionSddl,
                                                                     SDDL_REVISION_1, &expected, nullptr));
    // The descriptors are compared as SDDL because equal descriptors may be laid out differently
    // in memory, which a byte comparison would report as a difference.
    EXPECT_EQ(CanonicalSddl(expected), CanonicalSddl(permission));
    LocalFree(expected);

    const std::wstring module = ComServer::GetModulePath();
    for (const ClassKey& c : kClasses) {
        const std::wstring key = std::wstring(L"CLSID\\") + c.clsid;
        // Adds the class text to failure messages from this pass of the loop, since the checks
        // look the same for each class.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, ReadText(key, nullptr).value_or(L"<none>"));
        EXPECT_EQ(L"{67BC8C92-FA16-4991-9156-9CCBA3584E5E}", ReadText(key, L"AppID").value_or(L"<none>"));
        EXPECT_TRUE(KeyExists(key + L"\\Programmable"));
        EXPECT_EQ(c.progId, ReadText(key + L"\\ProgID", nullptr).value_or(L"<none>"));
        EXPECT_EQ(module, ReadText(key + L"\\LocalServer32", nullptr).value_or(L"<none>"));
        EXPECT_EQ(L"{84EE90FA-0275-47D5-9FF1-906FD249466D}", ReadText(key + L"\\TypeLib", nullptr).value_or(L"<none>"));
        // The ProgID is named only below the class key. There is no key of that name directly
        // under HKEY_CLASSES_ROOT, so a lookup from ProgID to CLSID has nothing to find.
        EXPECT_FALSE(KeyExists(c.progId));
    }
    EXPECT_TRUE(KeyExists(L"TypeLib\\{84EE90FA-0275-47D5-9FF1-906FD249466D}\\1.0"));
    // The type library makes COM marshal the shim interfaces.
    EXPECT_TRUE(KeyExists(L"Interface\\{C79EB826-DB54-4E50-B891-3FAF9E4A00FE}"));

    // A second registration over the first gives the same content.
    ASSERT_EQ(S_OK, ComServer::DllRegisterServer());
    EXPECT_EQ(L"tvqelsvc", ReadText(kAppIdKey, L"LocalService").value_or(L"<none>"));

    ASSERT_EQ(S_OK, ComServer::DllUnregisterServer());
    EXPECT_FALSE(KeyExists(kAppIdKey));
    EXPECT_FALSE(KeyExists(L"AppID\\TvQELService.dll"));
    for (const ClassKey& c : kClasses)
        EXPECT_FALSE(KeyExists(std::wstring(L"CLSID\\") + c.clsid)) << c.text;
    EXPECT_FALSE(KeyExists(L"TypeLib\\{84EE90FA-0275-47D5-9FF1-906FD249466D}"));
    // These parent keys are shared with other COM servers, so the removal has to stop at the
    // module's own subkeys.
    EXPECT_TRUE(KeyExists(L"CLSID"));
    EXPECT_TRUE(KeyExists(L"AppID"));
    // Removing what is gone already is not a failure.
    EXPECT_EQ(S_OK, ComServer::DllUnregisterServer());
}

TEST_F(ComServerTest, ClassObjectsComeFromTheObjectMapOnly)
{
    // Starts as a non-null dummy so that the null check after the call proves that
    // DllGetClassObject cleared the output itself. The dummy is never dereferenced.
    IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
    const CLSID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              ComServer::DllGetClassObject(unknown, IID_ITvQELClassFactory, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(E_POINTER, ComServer::DllGetClassObject(CLSID_TvQELClientShim, IID_ITvQELClassFactory, nullptr));

    for (const CLSID* clsid : {&CLSID_TvQELClientShim, &CLSID_TvCDCObjectShim, &CLSID_TvGenericCacheShim,
                               &CLSID_TvSmartLookupShim}) {
        // The class is known here, so the answer is E_NOINTERFACE and not
        // CLASS_E_CLASSNOTAVAILABLE: the class objects exist but do not offer the standard
        // IClassFactory.
        EXPECT_EQ(E_NOINTERFACE,
                  ComServer::DllGetClassObject(*clsid, IID_IClassFactory, reinterpret_cast<void**>(&object)));
        IUnknown* first = nullptr;
        IUnknown* second = nullptr;
        ASSERT_EQ(S_OK, ComServer::DllGetClassObject(*clsid, IID_ITvQELClassFactory, reinterpret_cast<void**>(&first)));
        ASSERT_EQ(S_OK, ComServer::DllGetClassObject(*clsid, IID_ITvClassFactory_PreComponentization,
                                                     reinterpret_cast<void**>(&second)));
        // COM identity can be judged only on IUnknown: two interface pointers belong to one object
        // exactly when their IUnknown queries return the same address. Equal results here mean
        // that both factory interfaces are served by one class object.
        IUnknown* firstIdentity = nullptr;
        IUnknown* secondIdentity = nullptr;
        first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&firstIdentity));
        second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&secondIdentity));
        EXPECT_EQ(firstIdentity, secondIdentity);
        // Each successful query and each DllGetClassObject call added a reference, so four
        // releases are needed. One left over would keep the module locked and disturb the
        // DllCanUnloadNow checks.
        firstIdentity->Release();
        secondIdentity->Release();
        first->Release();
        second->Release();
    }
}

TEST_F(ComServerTest, LiveObjectsKeepTheModuleLoaded)
{
    // The baseline: unless the module is unlocked at the start, the S_FALSE answers below could
    // come from something other than the objects made here.
    EXPECT_EQ(S_OK, ComServer::DllCanUnloadNow());
    ITvQELClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, ComServer::DllGetClassObject(CLSID_TvGenericCacheShim, IID_ITvQELClassFactory,
                                                  reinterpret_cast<void**>(&factory)));
    EXPECT_EQ(S_FALSE, ComServer::DllCanUnloadNow());  // someone besides the map holds the factory
    IUnknown* shim = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(IID_ITvGenericCacheShim, &shim));
    // Released before the next check, so that S_FALSE can come only from the shim and no longer
    // from the factory reference.
    factory->Release();
    EXPECT_EQ(S_FALSE, ComServer::DllCanUnloadNow());  // the shim holds a lock of its own
    shim->Release();
    EXPECT_EQ(S_OK, ComServer::DllCanUnloadNow());
}

TEST_F(ComServerTest, ClassObjectRegistrationStopsAtTheFirstFailure)
{
    std::vector<CLSID> asked;
    std::vector<DWORD> cookies;
    // Stands in for CoRegisterClassObject. The class is recorded before the count is tested, so
    // the first call sees size 1 and hands out cookie 41, and the second sees size 2 and fails
    // without writing a cookie.
    const auto failSecond = [&](REFCLSID clsid, IUnknown*, DWORD* cookie) {
        asked.push_back(clsid);
        if (asked.size() == 2)
            return E_ACCESSDENIED;
        *cookie = 40 + static_cast<DWORD>(asked.size());
        return S_OK;
    };
    qeltest::LogCapture log;
    EXPECT_FALSE(ComServer::RegisterClassObjects(cookies, failSecond));
    // Exactly two requests mean that the loop stopped at the failure and did not go on to a later
    // class.
    ASSERT_EQ(2u, asked.size());
    EXPECT_TRUE(IsEqualCLSID(CLSID_TvQELClientShim, asked[0]));
    EXPECT_TRUE(IsEqualCLSID(CLSID_TvCDCObjectShim, asked[1]));
    EXPECT_EQ(std::vector<DWORD>{41}, cookies);  // kept for the revocation at stop
    EXPECT_TRUE(log.Contains("CoRegisterClassObject() failed for TvCDCObjectShim, hr=80070005"));
}

TEST_F(ComServerTest, RegisteredClassObjectsAnswerOnlyTheSecureFactory)
{
    std::vector<DWORD> cookies;
    ASSERT_TRUE(ComServer::RegisterClassObjects(cookies));
    // Three cookies against four classes available through DllGetClassObject: not each class of
    // the object map is registered with COM.
    ASSERT_EQ(3u, cookies.size());
    EXPECT_EQ(S_FALSE, ComServer::DllCanUnloadNow());  // COM holds the class objects

    IUnknown* object = nullptr;
    // Goes through COM instead of calling the module directly, which shows that the limit on
    // factory interfaces also holds for callers that arrive this way.
    EXPECT_EQ(E_NOINTERFACE, CoGetClassObject(CLSID_TvQELClientShim, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                              reinterpret_cast<void**>(&object)));
    ITvQELClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TvCDCObjectShim, CLSCTX_LOCAL_SERVER, nullptr, IID_ITvQELClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    ASSERT_EQ(S_OK, factory->CreateInstance(IID_ITvCDCObjectShim, &object));
    // Both references go before the revocation, since a live shim or factory would keep
    // DllCanUnloadNow at S_FALSE in the last check.
    object->Release();
    factory->Release();

    ComServer::RevokeClassObjects(cookies);
    EXPECT_TRUE(cookies.empty());
    // With the class object revoked, this code is expected only where the class has no server
    // entry in the registry that COM could turn to.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(CLSID_TvQELClientShim, CLSCTX_LOCAL_SERVER, nullptr,
                                                    IID_ITvQELClassFactory, reinterpret_cast<void**>(&factory)));
    EXPECT_EQ(S_OK, ComServer::DllCanUnloadNow());
}

}  // namespace

namespace {

TEST_F(ComServerTest, LaunchPermissionFailureFailsTheRegistration)
{
    qeltest::LogCapture log;
    // The constructor takes the launch permission as SDDL text. A text that cannot be parsed makes
    // that step of the registration fail while the rest of the module stays real.
    ComServer::CTvQELServiceModule module(L"not a descriptor");
    const HRESULT hr = module.RegisterServer(false);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_TRUE(log.Contains("GetLaunchActPermissionsWithIL Failed"));
    EXPECT_FALSE(ReadText(kAppIdKey, L"LaunchPermission").has_value());
    // Unregistration has to cope with whatever the failed registration left behind, and still
    // report success with the AppID key gone.
    EXPECT_EQ(S_OK, module.UnregisterServer(false));
    EXPECT_FALSE(KeyExists(kAppIdKey));
}

}  // namespace
