// Covers the secure class factory: the interfaces it answers, that it creates only for code in a
// trusted module, and the creation's own argument checks.
#include "ComTestSupport.h"

#include "com/TvComServer.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

#include <filesystem>

using namespace comtest;
namespace ComServer = Torvan::TVQEL::ComServer;

namespace {

using CreateThroughFactory = HRESULT (*)(IUnknown*, const IID*, const IID*, IUnknown**);

// The unsigned caller library lies in com-fixtures beside the build tree's bin folder.
std::wstring UntrustedCallerPath()
{
    // The path comes from the running program, so the working directory plays no part: for
    // C:\build\bin\tests.exe, bin is C:\build\bin and the result is
    // C:\build\com-fixtures\com_untrusted_caller.dll.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path bin = std::filesystem::path(self).parent_path();
    return (bin.parent_path() / L"com-fixtures" / L"com_untrusted_caller.dll").wstring();
}

// Holds the class object as a plain IUnknown, so each test has to ask for the factory interface it
// wants.
class SecureFactoryTest : public ShimTest {
protected:
    void SetUp() override
    {
        ShimTest::SetUp();
        ASSERT_EQ(S_OK, ComServer::DllGetClassObject(CLSID_TvQELClientShim, IID_IUnknown,
                                                      reinterpret_cast<void**>(&classObject)));
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp has failed, and then there may be no
        // object. The release comes before the base class's own teardown.
        if (classObject)
            classObject->Release();
        ShimTest::TearDown();
    }
    IUnknown* classObject = nullptr;
};

TEST_F(SecureFactoryTest, AnswersOnlyTheTwoSecureInterfaces)
{
    // Starts as null and is checked after both refusals, so a refused query must not hand out a
    // pointer.
    void* object = nullptr;
    EXPECT_EQ(E_NOINTERFACE, classObject->QueryInterface(IID_IClassFactory, &object));
    EXPECT_EQ(E_NOINTERFACE, classObject->QueryInterface(IID_IMarshal, &object));
    EXPECT_EQ(nullptr, object);
    for (const IID* iid : {&IID_ITvQELClassFactory, &IID_ITvClassFactory_PreComponentization}) {
        ASSERT_EQ(S_OK, classObject->QueryInterface(*iid, &object));
        // A successful query adds a reference, which has to be given back before the next round
        // overwrites the pointer.
        static_cast<IUnknown*>(object)->Release();
    }
}

TEST_F(SecureFactoryTest, TrustedCallersGetANewObjectEachTime)
{
    ITvQELClassFactory* factory = nullptr;
    ITvClassFactory_PreComponentization* older = nullptr;
    ASSERT_EQ(S_OK, classObject->QueryInterface(IID_ITvQELClassFactory, reinterpret_cast<void**>(&factory)));
    ASSERT_EQ(S_OK, classObject->QueryInterface(IID_ITvClassFactory_PreComponentization,
                                                reinterpret_cast<void**>(&older)));
    IUnknown* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(IID_ITvQELClientShim, &first));
    ASSERT_EQ(S_OK, older->CreateInstance(IID_ITvQELClientShim, &second));
    // Both objects are still alive here. Had the first been released earlier, the second could
    // have reused its address and the comparison would prove nothing.
    EXPECT_NE(first, second);
    first->Release();
    second->Release();

    EXPECT_EQ(E_POINTER, factory->CreateInstance(IID_ITvQELClientShim, nullptr));
    // A non-null start value shows that the factory itself clears the output when the object lacks
    // the interface.
    IUnknown* none = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(IID_ITvCDCObjectShim, &none));
    EXPECT_EQ(nullptr, none);
    factory->Release();
    older->Release();
}

TEST_F(SecureFactoryTest, UntrustedCallerModuleIsRefused)
{
    // With this flag the library's own dependencies are searched for in its folder, which requires
    // a full path.
    HMODULE library = LoadLibraryExW(UntrustedCallerPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, library) << "missing fixture " << std::filesystem::path(UntrustedCallerPath()).string();
    // The creating call is made from inside the fixture library. That is the difference from the
    // test above, where the test program calls the factory itself.
    auto create = reinterpret_cast<CreateThroughFactory>(GetProcAddress(library, "CreateThroughFactory"));
    ASSERT_NE(nullptr, create);
    for (const IID* factoryIid : {&IID_ITvQELClassFactory, &IID_ITvClassFactory_PreComponentization}) {
        // Unlike the unsupported interface above, which sets the output to null, a refused caller
        // must find its pointer unchanged.
        IUnknown* sentinel = reinterpret_cast<IUnknown*>(0x1234);
        IUnknown* object = sentinel;
        EXPECT_EQ(E_ACCESSDENIED, create(classObject, factoryIid, &IID_ITvQELClientShim, &object));
        EXPECT_EQ(sentinel, object);  // nothing was created, nothing touched
    }
    // Comes after the loop because create points into the library's code.
    FreeLibrary(library);
}

}  // namespace
