// Covers the built TvQELClientAPI.dll: registration written and removed (ProgIDs, class keys,
// type library), the merged proxy/stub's class object, the unload answer, and a host program that
// fails the trust check refused for all five classes, also once a signed file took its name.
#include "ClientApiTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace clientapitest;

namespace {

// A null module means the running test program, so the paths built on this do not depend on the
// current directory.
std::filesystem::path BinFolder()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path();
}

// Reads the key's default value when name is null. Any failure, including a value that is not a
// string or does not fit in 512 characters, gives "<missing>", so a failed comparison shows what
// happened. The size passed in is in bytes, 1024 here, not characters.
std::wstring ReadDefault(const std::wstring& path, const wchar_t* name = nullptr)
{
    wchar_t text[512] = {};
    DWORD size = sizeof(text);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return text;
}

// A key that exists but cannot be opened for reading also counts as absent.
bool KeyExists(const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

class Library : public ::testing::Test {
protected:
    ComApartment apartment;
    HMODULE library = nullptr;
    std::wstring path;
    // Gives null when the export does not exist, so callers assert on the result before using it.
    // Fn must match the export's signature and calling convention, since the casts check neither.
    template <class Fn> Fn Export(const char* name)
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    }
    void SetUp() override
    {
        path = (BinFolder() / L"TvQELClientAPI.dll").wstring();
        // With this flag the library's own dependencies are searched for from its folder rather
        // than the test program's. It needs a full path, which BinFolder supplies.
        library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, library);
    }
};

using EntryFn = HRESULT(WINAPI*)();
using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// Runs against the real HKEY_CLASSES_ROOT, so it needs the rights to write there. The order is
// fixed: register, inspect the keys, unregister, then check that they are gone.
TEST_F(Library, RegistersItsClassesAndTypeLibraryAndRemovesThem)
{
    auto reg = Export<EntryFn>("DllRegisterServer");
    auto unreg = Export<EntryFn>("DllUnregisterServer");
    ASSERT_TRUE(reg && unreg);
    ASSERT_EQ(S_OK, reg());

    const std::wstring client = L"CLSID\\{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}";
    EXPECT_EQ(L"TvQELClient Class", ReadDefault(client));
    // The comparison is exact, so the library must register the same path string it was loaded by.
    EXPECT_EQ(path, ReadDefault(client + L"\\InprocServer32"));
    EXPECT_EQ(L"Both", ReadDefault(client + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(L"{B6226FA6-CC7C-4F13-95D0-BB47387B4B95}", ReadDefault(client + L"\\TypeLib"));
    // This class is not for scripts: it has no ProgID and no Programmable key, while the
    // automation class below has both and runs as Apartment instead of Both.
    EXPECT_FALSE(KeyExists(client + L"\\ProgID"));
    EXPECT_FALSE(KeyExists(client + L"\\Programmable"));

    // "TvQELClient" is the automation class's ProgID, through CurVer (Wine's CLSIDFromProgID does
    // not follow CurVer, Windows' does: the versioned ProgID is resolved here).
    EXPECT_EQ(L"TvQELClient.1", ReadDefault(L"TvQELClient\\CurVer"));
    EXPECT_FALSE(KeyExists(L"TvQELClient\\CLSID"));
    CLSID resolved{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"TvQELClient.1", &resolved));
    EXPECT_TRUE(IsEqualCLSID(CLSID_TvQELClientAutomation, resolved));
    const std::wstring automation = L"CLSID\\{255A5958-D283-4DD9-AA2E-8E33805CFC35}";
    EXPECT_EQ(L"Apartment", ReadDefault(automation + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(L"TvQELClient", ReadDefault(automation + L"\\VersionIndependentProgID"));
    EXPECT_TRUE(KeyExists(automation + L"\\Programmable"));
    // Comparisons are case-sensitive, so the lower-case digits here are part of what is checked.
    EXPECT_EQ(L"{58bf5ff7-38ff-46db-b7f3-dddee3f087cc}", ReadDefault(L"TvGenericCacheObject.1\\CLSID"));
    EXPECT_EQ(L"TvSmartLookup.1", ReadDefault(L"TvSmartLookup\\CurVer"));
    EXPECT_EQ(L"1.0", ReadDefault(L"CLSID\\{A759F428-E51D-4CDF-8E4C-A52B7F9927D0}\\Version"));

    // Type library and the merged proxy/stub.
    ITypeLib* typeLib = nullptr;
    // Finds the library through its registry entries, version 1.0 and locale 1033 (US English), so
    // it passes only if those entries lead to a loadable type library.
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_TvQELClientAPILib, 1, 0, 1033, &typeLib));
    ITypeInfo* info = nullptr;
    EXPECT_EQ(S_OK, typeLib->GetTypeInfoOfGuid(IID_ITvQELClientAutomation, &info));
    if (info)
        info->Release();
    typeLib->Release();
    EXPECT_TRUE(KeyExists(L"Interface\\{861CEB0E-B6F3-4DA8-A7E7-DBC43D335628}\\ProxyStubClsid32"));

    ASSERT_EQ(S_OK, unreg());
    EXPECT_FALSE(KeyExists(client));
    EXPECT_FALSE(KeyExists(automation));
    EXPECT_FALSE(KeyExists(L"TvQELClient"));
    EXPECT_FALSE(KeyExists(L"TvCDCObject.1"));
    // The shared parent key has to survive: unregistering may remove the library's own subkeys and
    // nothing above them.
    EXPECT_TRUE(KeyExists(L"CLSID"));
    // Unregistering where nothing is registered succeeds too.
    EXPECT_EQ(S_OK, unreg());
}

TEST_F(Library, ProxyStubClassObjectAndUnloadAnswer)
{
    auto getClassObject = Export<GetClassObjectFn>("DllGetClassObject");
    auto canUnload = Export<EntryFn>("DllCanUnloadNow");
    ASSERT_TRUE(getClassObject && canUnload);
    IPSFactoryBuffer* proxyFactory = nullptr;
    // The interface's IID is passed as the class id here; the proxy/stub part answers to it, not
    // one of the library's own classes.
    EXPECT_EQ(S_OK, getClassObject(IID_ITvQELClient, IID_IPSFactoryBuffer, reinterpret_cast<void**>(&proxyFactory)));
    if (proxyFactory)
        proxyFactory->Release();

    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(CLSID_TvQELClient, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    // The factory pointer is still held, yet the answer is S_OK: a reference to the class object
    // does not keep the library loaded. Only the lock, and then the live object, turn it to
    // S_FALSE, and each must be undone before S_OK returns.
    EXPECT_EQ(S_OK, canUnload());
    factory->LockServer(TRUE);
    EXPECT_EQ(S_FALSE, canUnload());
    factory->LockServer(FALSE);
    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ITvQELClient, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(S_FALSE, canUnload());
    object->Release();
    EXPECT_EQ(S_OK, canUnload());
    factory->Release();

    const CLSID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(unknown, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
}

// Runs the unsigned host against the built library; `beforeCreating`, when given, runs once the
// host is up, before it creates anything. Returns the host's exit code.
DWORD RunUnsignedHost(const std::filesystem::path& host, const std::function<void()>& beforeCreating = nullptr)
{
    const auto library = BinFolder() / L"TvQELClientAPI.dll";
    // The process id keeps the event name apart from that of another test run in the same session.
    const std::wstring go = L"Local\\QELUnsignedHostGo-" + std::to_wstring(GetCurrentProcessId());
    // Manual reset, so once set it stays set, and it does not matter whether the host starts
    // waiting before or after SetEvent.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    std::wstring command = L"\"" + host.wstring() + L"\" \"" + library.wstring() + L"\"";
    if (beforeCreating)
        command += L" " + go;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // A value no successful run returns: if the host cannot be started, the caller sees 999
    // instead of a passing 0.
    DWORD code = 999;
    // CreateProcessW may write to the command line, hence the modifiable buffer from data().
    if (CreateProcessW(host.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        if (beforeCreating)
            beforeCreating();
        // Set only after the callback has returned, so a host waiting on the event creates nothing
        // until the callback's changes are complete.
        SetEvent(event);
        // If the host is still running after 60 seconds, the exit code reads as STILL_ACTIVE
        // (259), which also fails a check for 0.
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(event);
    return code;
}

// The fixture program lies in a folder beside the test's bin folder. Exit code 0 means that it
// created none of the classes.
TEST(UntrustedHost, AllFiveClassesAreRefused)
{
    const auto host = BinFolder().parent_path() / L"clientapi-fixtures" / L"UnsignedClientHost.exe";
    EXPECT_EQ(0u, RunUnsignedHost(host)) << "classes created by an untrusted host (100+: the library could not be used)";
}

TEST(UntrustedHost, ASignedFilePutAtItsNameDoesNotMakeItTrusted)
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const auto folder = std::filesystem::path(temp) / (L"qel-host-" + std::to_wstring(GetCurrentProcessId()));
    // Clears what an earlier run with the same process id may have left, since copy_file fails
    // when its target exists.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto host = folder / L"host.exe";
    std::filesystem::copy_file(BinFolder().parent_path() / L"clientapi-fixtures" / L"UnsignedClientHost.exe", host);
    bool swapped = false;
    // Windows lets a running program's file be renamed but not overwritten, so the move has to
    // come first to free the name. Afterwards the path the host was started from leads to a signed
    // file, while the running code is still the unsigned one.
    const DWORD code = RunUnsignedHost(host, [&] {
        // The running host's file goes aside and a signed program takes its name.
        swapped = MoveFileW(host.c_str(), (folder / L"host-renamed.exe").c_str()) &&
                  CopyFileW((BinFolder() / L"ClientApiScriptHost.exe").c_str(), host.c_str(), FALSE);
    });
    // Checked on its own because without the swap a code of 0 would only repeat the previous test.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(0u, code) << "classes created by an untrusted host (100+: the library could not be used)";
    std::filesystem::remove_all(folder);
}

}  // namespace
