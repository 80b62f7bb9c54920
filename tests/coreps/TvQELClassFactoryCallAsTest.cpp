// Covers the service side of the secure factory's remote call in process: the challenge is
// checked before the class object is asked, a caller that cannot be named or runs no trusted
// image (whatever file now has its name) is refused, only objects of trusted modules go back, and
// the response is written only then.
#include "coreps/TvQELClassFactoryCallAs.h"

#include "qel/BuildConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace FactoryCallAs = Torvan::TVQEL::FactoryCallAs;
using FactoryCallAs::kTokenSize;

namespace {

// Lives on the test's stack, so Release only counts and never deletes. The count starts at 1 for
// the test's own reference.
class PlainObject : public IUnknown {
public:
    ULONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        *object = IsEqualIID(iid, IID_IUnknown) ? this : nullptr;
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

// A class object that counts its creations and hands out what the test chose.
class FakeClassObject : public ITvQELClassFactory {
public:
    int creations = 0;
    HRESULT answer = S_OK;
    IUnknown* product = nullptr;
    // The fixed answers to the IUnknown methods are enough because the test owns this object and
    // its lifetime does not follow a count.
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(REFIID, IUnknown** object) override
    {
        ++creations;
        // This reference belongs to whoever receives the object, so a stub that refuses the object
        // has to release it. Without a product the out pointer becomes null and the chosen answer
        // is still returned.
        if (product)
            product->AddRef();
        *object = product;
        return answer;
    }
};

// The call comes from the process the test names (this one unless it says otherwise), as RPC
// would name it inside a call.
class NamedCaller {
public:
    // Installing the source returns the one that was active, which the destructor puts back, so a
    // test that ends early still leaves the next one with the normal source.
    explicit NamedCaller(DWORD pid = GetCurrentProcessId()) : m_previous(FactoryCallAs::ReplaceCallerSource(&Name))
    {
        s_pid = pid;
    }
    ~NamedCaller() { FactoryCallAs::ReplaceCallerSource(m_previous); }
    NamedCaller(const NamedCaller&) = delete;
    NamedCaller& operator=(const NamedCaller&) = delete;

private:
    static RPC_STATUS Name(ULONG& pid)
    {
        pid = s_pid;
        return RPC_S_OK;
    }
    // Static because Name is a plain callback without an instance. All NamedCaller objects share
    // it and the destructor does not restore it, so end one before making the next, as the tests
    // here do.
    static inline DWORD s_pid = 0;
    FactoryCallAs::CallerSource m_previous;
};

// A valid challenge cut or padded with zeros to the wanted size, so that a wrong size can be
// tested with content that is otherwise right.
std::vector<BYTE> Challenge(std::size_t size)
{
    BYTE token[kTokenSize];
    FactoryCallAs::FillChallenge(token);
    std::vector<BYTE> bytes(token, token + kTokenSize);
    bytes.resize(size, 0);
    return bytes;
}

TEST(FactoryStub, WrongChallengeIsRefusedBeforeTheClassObject)
{
    FakeClassObject classObject;
    std::vector<BYTE> changed = Challenge(kTokenSize);
    // Flips the lowest bit of one byte. In UTF-16 text byte 10 is the low byte of the character at
    // index 5, so the size and all other characters stay right.
    changed[10] ^= 1;
    std::vector<BYTE> empty(kTokenSize, 0);
    const struct {
        const char* name;
        std::vector<BYTE> token;
    } cases[] = {{"77 bytes", Challenge(77)}, {"80 bytes", Challenge(80)}, {"one character changed", changed},
                 {"zeros", empty}};
    for (const auto& c : cases) {
        // The stub gets a writable copy, since it uses the token buffer for its response too.
        std::vector<BYTE> token = c.token;
        // A junk start value shows that the stub itself sets the out pointer to null when it
        // refuses; with null here the check below would prove nothing.
        IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(E_ACCESSDENIED, ITvQELClassFactory_CreateInstance_Stub(&classObject, static_cast<ULONG>(token.size()),
                                                                         token.data(), IID_IUnknown, &object))
            << c.name;
        EXPECT_EQ(nullptr, object) << c.name;
    }
    std::vector<BYTE> token = Challenge(kTokenSize);
    IUnknown* object = nullptr;
    // No caller is named in this test, yet the result is E_POINTER and not E_ACCESSDENIED: the
    // pointers are checked before the caller.
    EXPECT_EQ(E_POINTER, ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, nullptr, IID_IUnknown, &object));
    EXPECT_EQ(E_POINTER, ITvQELClassFactory_CreateInstance_Stub(nullptr, kTokenSize, token.data(), IID_IUnknown, &object));
    EXPECT_EQ(E_POINTER, ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, nullptr));
    // Covers the four bad tokens and the three null pointers together.
    EXPECT_EQ(0, classObject.creations);
}

TEST(FactoryStub, TrustedObjectGoesBackWithTheResponse)
{
    NamedCaller caller;
    PlainObject product;
    FakeClassObject classObject;
    classObject.product = &product;
    std::vector<BYTE> token = Challenge(kTokenSize);
    IUnknown* object = nullptr;
    // The product's code is in this test program, so the module check passes only while the
    // program itself counts as trusted.
    ASSERT_EQ(S_OK, ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object));
    EXPECT_EQ(&product, object);
    EXPECT_TRUE(FactoryCallAs::IsResponse(token.data(), kTokenSize));
    // The response replaces the challenge in the same buffer, over its full size.
    EXPECT_EQ(0, std::memcmp(token.data(), Torvan::TVQEL::BuildConfig::kFactoryResponse, kTokenSize));
    object->Release();
}

TEST(FactoryStub, OtherAnswersPassThroughWithoutTheResponse)
{
    NamedCaller caller;
    FakeClassObject classObject;
    // S_FALSE is a success code too, so this shows that success alone does not bring the response.
    classObject.answer = S_FALSE;
    std::vector<BYTE> token = Challenge(kTokenSize);
    IUnknown* object = nullptr;
    EXPECT_EQ(S_FALSE, ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_TRUE(FactoryCallAs::IsChallenge(token.data(), kTokenSize));
    // The second call reuses the token, which works only because the first left the challenge in
    // place.
    classObject.answer = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED,
              ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object));
}

TEST(FactoryStub, ObjectOfAnUntrustedModuleIsReleasedAndRefused)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const auto path = std::filesystem::path(self).parent_path().parent_path() / L"com-fixtures" / L"com_untrusted_caller.dll";
    // The altered search path looks for the library's dependencies beside it and needs an absolute
    // path, which the one built from the program's own file name is.
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, library);
    auto make = reinterpret_cast<IUnknown* (*)()>(GetProcAddress(library, "MakeUntrustedObject"));
    ASSERT_NE(nullptr, make);
    IUnknown* untrusted = make();
    untrusted->AddRef();  // the test's own reference, to see the stub let go of its one
    NamedCaller caller;
    FakeClassObject classObject;
    classObject.product = untrusted;
    std::vector<BYTE> token = Challenge(kTokenSize);
    IUnknown* object = nullptr;
    EXPECT_EQ(E_ACCESSDENIED,
              ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_TRUE(FactoryCallAs::IsChallenge(token.data(), kTokenSize));
    // make() gives 1, the test's AddRef 2 and CreateInstance 3; the stub's release brings it to 2,
    // so this one returns 1. A stub that kept its reference would make it 2.
    EXPECT_EQ(1u, untrusted->Release());  // only make()'s reference is left
    untrusted->Release();
    // Comes after the last Release, because the object's code is in this library.
    FreeLibrary(library);
}

TEST(FactoryStub, ACallerThatCannotBeNamedIsRefusedBeforeTheClassObject)
{
    // Outside an RPC call the run time names no caller, as when the query fails inside one.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), FactoryCallAs::CheckCallingProcess());
    PlainObject product;
    FakeClassObject classObject;
    classObject.product = &product;
    std::vector<BYTE> token = Challenge(kTokenSize);
    IUnknown* object = nullptr;
    EXPECT_EQ(E_ACCESSDENIED, ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object));
    {
        // Here the query succeeds but names process 0, a different way to refusal than the failed
        // query above.
        NamedCaller nobody(0);
        EXPECT_EQ(E_ACCESSDENIED,
                  ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object))
            << "process id 0";
    }
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(0, classObject.creations);
    // Created only now, since the checks above need a run without a named caller.
    NamedCaller caller;
    EXPECT_EQ(0u, FactoryCallAs::CheckCallingProcess()) << "this signed test program, once named";
}

TEST(FactoryStub, ACallerRunningAnUntrustedImageIsRefusedWhateverFileNowHasItsName)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path bin = std::filesystem::path(self).parent_path();
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const auto folder = std::filesystem::path(temp) / (L"qel-caller-" + std::to_wstring(GetCurrentProcessId()));
    // Clears what an earlier run under the same process id may have left.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto program = folder / L"client.exe";
    std::filesystem::copy_file(bin.parent_path() / L"trust-fixtures" / L"build" / L"trust_idle_program.exe", program);
    // CreateProcessW may write into the command line, so it needs a mutable buffer; the quotes
    // keep a temp path with spaces in one piece.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION client{};
    // Suspended, the client has its image mapped and a valid process id but runs none of its own
    // code, so it cannot exit before the check.
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startup, &client));
    // The unsigned client's file goes aside and a signed program takes its name.
    EXPECT_TRUE(MoveFileW(program.c_str(), (folder / L"client-renamed.exe").c_str()));
    // Windows lets a running program's file be renamed but not overwritten, hence the move first.
    // A check that went by the path the client was started from would now find the signed copy and
    // accept it; refusal shows that the image really running is judged.
    EXPECT_TRUE(CopyFileW(self, program.c_str(), FALSE));
    {
        NamedCaller caller(client.dwProcessId);
        FakeClassObject classObject;
        std::vector<BYTE> token = Challenge(kTokenSize);
        IUnknown* object = nullptr;
        EXPECT_EQ(E_ACCESSDENIED,
                  ITvQELClassFactory_CreateInstance_Stub(&classObject, kTokenSize, token.data(), IID_IUnknown, &object));
        EXPECT_EQ(0, classObject.creations);
    }
    TerminateProcess(client.hProcess, 0);
    // Termination is only requested by the call above. The folder can be removed once the process
    // is gone, as Windows does not delete the file of a running image.
    WaitForSingleObject(client.hProcess, 10000);
    CloseHandle(client.hThread);
    CloseHandle(client.hProcess);
    std::filesystem::remove_all(folder);
}

TEST(FactoryTokens, SameBufferNeedsEqualSizesAndBytes)
{
    const BYTE a[4] = {1, 2, 3, 4};
    // Separate arrays with equal content, so the match is by bytes and not by address.
    const BYTE b[4] = {1, 2, 3, 4};
    const BYTE c[4] = {1, 2, 3, 5};
    EXPECT_TRUE(FactoryCallAs::IsSameBuffer(a, 4, b, 4));
    EXPECT_FALSE(FactoryCallAs::IsSameBuffer(a, 4, c, 4));
    // The first three bytes agree, so only the sizes can make this false.
    EXPECT_FALSE(FactoryCallAs::IsSameBuffer(a, 3, b, 4));
    EXPECT_FALSE(FactoryCallAs::IsSameBuffer(nullptr, 4, b, 4));
    EXPECT_FALSE(FactoryCallAs::IsSameBuffer(a, 4, nullptr, 4));
    // Were the two texts equal, an untouched challenge would pass for a response.
    EXPECT_NE(0, std::wcscmp(Torvan::TVQEL::BuildConfig::kFactoryChallenge, Torvan::TVQEL::BuildConfig::kFactoryResponse));
    EXPECT_EQ(38u, std::wcslen(Torvan::TVQEL::BuildConfig::kFactoryChallenge));
}

}  // namespace
