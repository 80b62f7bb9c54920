// Covers finding the module behind an address or a COM object, and secure COM creation through
// class objects in signed and unsigned servers.
#include "TrustTestSupport.h"

#include "moduletrust/ModuleTrust.h"
#include "Logging/PathUtils.h"
#include "support/ForeignPaths.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <memory>
#include <string>

namespace {

using namespace trusttest;

// Goes from an address, a COM object or a class id to the module behind it and compares the codes
// ModuleTrust returns: 0 for a trusted module, 5 for a module that is found but refused. The
// address tests feed in code of this program, exports of loaded DLLs and heap memory. The creation
// tests register a fixture DLL as a COM server while they run, so COM's own class lookup finds it,
// and they need COM initialised on the thread, which their fixture does. The last test takes one
// signed file and judges it under several paths and conditions.
int AFunctionOfThisProgram()
{
    return 7;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    // Two sources can report the same Windows path in different letter case, so TRUE makes the
    // ordinal comparison ignore case. The -1 lengths mean that both strings are read up to their
    // terminating null.
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

TEST(ModulePath, AddressIsMappedToTheModuleHoldingIt)
{
    wchar_t buffer[260] = {};
    ASSERT_EQ(ModuleTrust::GetModulePathForAddress(reinterpret_cast<const void*>(&AFunctionOfThisProgram), buffer), 0u);
    EXPECT_TRUE(SamePath(buffer, ProgramPath())) << std::wstring(buffer).c_str();

    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    wchar_t kernelPath[MAX_PATH] = {};
    GetModuleFileNameW(kernel, kernelPath, MAX_PATH);
    // An exported function gives an address inside the DLL without relying on the module handle,
    // so the lookup must find the module from a point somewhere within its image.
    const void* inKernel = reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount"));
    ASSERT_EQ(ModuleTrust::GetModulePathForAddress(inKernel, buffer), 0u);
    EXPECT_TRUE(SamePath(buffer, kernelPath));

    auto heap = std::make_unique<int>(1);
    // A heap address is a valid pointer that no module holds, so the lookup itself fails with
    // ERROR_ACCESS_DENIED. A null address or a null buffer gets ERROR_INVALID_PARAMETER instead,
    // which keeps misuse apart from a failed search.
    EXPECT_EQ(ModuleTrust::GetModulePathForAddress(heap.get(), buffer), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ModuleTrust::GetModulePathForAddress(nullptr, buffer), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ModuleTrust::GetModulePathForAddress(inKernel, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ModulePath, AddressVerdictFollowsTheModulesSignature)
{
    EXPECT_EQ(ModuleTrust::IsModuleAtAddressTrusted(reinterpret_cast<const void*>(&AFunctionOfThisProgram)), 0u);

    HMODULE trusted = Ostrel::LoadLibraryFullPath(Fixture(L"trusted.dll").c_str());
    HMODULE unsigned_ = Ostrel::LoadLibraryFullPath(Fixture(L"unsigned.dll").c_str());
    ASSERT_NE(trusted, nullptr);
    ASSERT_NE(unsigned_, nullptr);
    // Both fixtures export the same function name. Distinct handles make sure that the two
    // verdicts below belong to two modules and not to one loaded twice.
    ASSERT_NE(trusted, unsigned_);
    EXPECT_EQ(ModuleTrust::IsModuleAtAddressTrusted(
                  reinterpret_cast<const void*>(GetProcAddress(trusted, "TrustFixtureValue"))),
              0u);
    EXPECT_EQ(ModuleTrust::IsModuleAtAddressTrusted(
                  reinterpret_cast<const void*>(GetProcAddress(unsigned_, "TrustFixtureValue"))),
              5u);
    FreeLibrary(trusted);
    FreeLibrary(unsigned_);

    // No module holds a heap address: there is no path to judge.
    auto heap = std::make_unique<int>(1);
    // The path lookup answers ERROR_ACCESS_DENIED for a heap address, but the verdict does not
    // pass that code on: it reports ERROR_INVALID_PARAMETER, the same as for a null address.
    EXPECT_EQ(ModuleTrust::IsModuleAtAddressTrusted(heap.get()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ModuleTrust::IsModuleAtAddressTrusted(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ModulePath, ObjectWithoutTableOrPointerHasNoModule)
{
    EXPECT_EQ(ModuleTrust::IsObjectModuleTrusted(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A COM object starts with the pointer to its method table. The address of this null variable
    // therefore looks like an object whose table pointer is null, and the call must notice that
    // before it reads a method address from the table.
    void* noTable = nullptr;
    EXPECT_EQ(ModuleTrust::IsObjectModuleTrusted(reinterpret_cast<IUnknown*>(&noTable)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// An in-process server registered under a class id of its own for the length of a test.
class RegisteredServer {
public:
    // Writes the two registry values COM needs to find an in-process server. The key lies under
    // HKEY_LOCAL_MACHINE, so the test program needs the right to write there.
    explicit RegisteredServer(const std::wstring& dll)
    {
        // A new class id for each object keeps registrations apart, so two servers can be
        // registered side by side and no real class is touched.
        CoCreateGuid(&m_clsid);
        wchar_t text[64] = {};
        StringFromGUID2(m_clsid, text, 64);
        m_key = std::wstring(L"Software\\Classes\\CLSID\\") + text;
        HKEY key = nullptr;
        const std::wstring server = m_key + L"\\InprocServer32";
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, server.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS) {
            // A null value name sets the key's default value, where COM reads the DLL's path. The
            // size is in bytes and includes the terminating null: a path of 10 characters is
            // written as 22 bytes.
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                           static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
            // "Both" lets COM create the class directly in the caller's apartment. The caller then
            // holds the server's own pointer and not a proxy, so the object's table leads to the
            // server's module.
            const wchar_t model[] = L"Both";
            RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof(model));
            RegCloseKey(key);
        }
    }
    // m_key ends in this object's class id, so the tree removed is that class with its
    // InprocServer32 key and nothing beside it.
    ~RegisteredServer() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_key.c_str()); }
    // A copy would share the key, and the first of the two destroyed would remove the registration
    // the other still stands for.
    RegisteredServer(const RegisteredServer&) = delete;
    RegisteredServer& operator=(const RegisteredServer&) = delete;

    REFCLSID Clsid() const { return m_clsid; }

private:
    CLSID m_clsid{};
    std::wstring m_key;
};

class SecureCreation : public ::testing::Test {
protected:
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on the thread.
    // Either success must be balanced by the CoUninitialize in TearDown.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(SecureCreation, NullOutputIsRefusedFirst)
{
    // The server is registered and signed, so the null output pointer is the one thing left to
    // refuse, with the check on or off.
    RegisteredServer server(Fixture(L"com-trusted.dll"));
    EXPECT_EQ(ModuleTrust::SecureCreateInstance(server.Clsid(), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr,
                                                true),
              E_POINTER);
    EXPECT_EQ(ModuleTrust::SecureCreateInstance(server.Clsid(), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr,
                                                false),
              E_POINTER);
}

TEST_F(SecureCreation, UnsignedServerIsRefusedAndSignedServerCreates)
{
    struct Case {
        const wchar_t* dll;
        const IID* preferred;
        HRESULT expected;
        const char* why;
    };
    const Case cases[] = {
        {L"com-unsigned.dll", &ModuleTrust::kServiceSecureFactoryIid, E_ACCESSDENIED, "class object in an unsigned module"},
        {L"com-trusted.dll", &ModuleTrust::kServiceSecureFactoryIid, S_OK, "class object in a signed module"},
        {L"com-trusted.dll", &ModuleTrust::kClientSecureFactoryIid, S_OK,
         "server without the preferred factory: the older factory is used"},
        {L"com-unsigned.dll", &ModuleTrust::kClientSecureFactoryIid, E_ACCESSDENIED,
         "the older factory is checked the same way"},
    };
    for (const auto& c : cases) {
        // Registered anew for each row: a class object that COM loaded for an earlier row cannot
        // answer for this one.
        RegisteredServer server(Fixture(c.dll));
        // A marker that is not null, so the null test after a failure proves that the call cleared
        // the output. It must never be used as an object.
        IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
        const HRESULT hr = ModuleTrust::SecureCreateInstance(server.Clsid(), nullptr, CLSCTX_INPROC_SERVER,
                                                             IID_IUnknown, reinterpret_cast<void**>(&object), true,
                                                             *c.preferred);
        EXPECT_EQ(hr, c.expected) << c.why;
        if (SUCCEEDED(hr)) {
            ASSERT_NE(object, nullptr) << c.why;
            object->Release();
        } else {
            EXPECT_EQ(object, nullptr) << c.why;
        }
    }
}

TEST_F(SecureCreation, PlainCreationDoesNotCheckAndUnknownClassFails)
{
    // The same unsigned DLL that is refused with the check on is created here, because the sixth
    // argument, false, turns the check off.
    RegisteredServer server(Fixture(L"com-unsigned.dll"));
    IUnknown* object = nullptr;
    ASSERT_EQ(ModuleTrust::SecureCreateInstance(server.Clsid(), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                reinterpret_cast<void**>(&object), false),
              S_OK);
    ASSERT_NE(object, nullptr);
    object->Release();

    // No server is registered under this id. COM's own error must come through and not
    // E_ACCESSDENIED, so a caller can tell a missing class from a refused one.
    CLSID unknown{};
    CoCreateGuid(&unknown);
    object = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(ModuleTrust::SecureCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                reinterpret_cast<void**>(&object), true),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
}

TEST_F(SecureCreation, ClassObjectModuleIsTheServer)
{
    RegisteredServer trusted(Fixture(L"com-trusted.dll"));
    RegisteredServer unsigned_(Fixture(L"com-unsigned.dll"));
    IUnknown* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(trusted.Clsid(), CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // The module judged is the one holding the class object's code, here the server DLL.
    // IClassFactory derives from IUnknown, so the factory can be held and released as an IUnknown.
    EXPECT_EQ(ModuleTrust::IsObjectModuleTrusted(factory), 0u);
    factory->Release();
    ASSERT_EQ(CoGetClassObject(unsigned_.Clsid(), CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(ModuleTrust::IsObjectModuleTrusted(factory), 5u);
    factory->Release();
}

}  // namespace

// Callers judge files that clients chose: a signed file named through a share, a device, a network
// drive or the current directory is refused without being opened, while its local path passes.
TEST(FileVerdict, OnlyAFileOnALocalFixedDriveIsJudged)
{
    TempFolder folder;
    const std::wstring file = folder.File(L"signed.exe");
    // The signature is embedded in the file, so a copy of the signed test program is signed as
    // well, and the path is all that can make the verdict differ.
    ASSERT_TRUE(Copy(ProgramPath(), file));
    for (const auto& c : qeltest::ForeignPathsTo(file)) {
        // The scope must be alive while the verdict is taken, as it sets up the condition the case
        // describes. For foreign paths any code but 0 will do.
        qeltest::ForeignPathScope scope(file, c);
        const DWORD verdict = ModuleTrust::IsFileTrusted(c.path.c_str());
        if (c.local)
            EXPECT_EQ(0u, verdict) << c.label;
        else
            EXPECT_NE(0u, verdict) << c.label;
    }
}
