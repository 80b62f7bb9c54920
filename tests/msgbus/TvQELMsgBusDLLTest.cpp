// TvQELMsgBusDLL.dll as the service loads it: the two exports, instances with their own bus
// connections, publishing through the stand-in bus library, and no instance without that library.
#include "msgbus/ITvQELMsgBusInstance.h"

#include "MsgBusTestSupport.h"

#include <gtest/gtest.h>

using msgbustest::FakePostway;
using msgbustest::FixtureFolder;
using msgbustest::ProgramFolder;
using msgbustest::RegistryValueGuard;

namespace {

// Loads the DLL by its full path beside the test program. Members are initialized in the order
// they are declared, so module has to stay first: the two lookups after it use it. Instances must
// be destroyed before this object goes, since their code lives in the DLL.
struct Library {
    HMODULE module = LoadLibraryW((ProgramFolder() + L"TvQELMsgBusDLL.dll").c_str());
    TvQELMsgBusCreateInstanceFn create =
        reinterpret_cast<TvQELMsgBusCreateInstanceFn>(GetProcAddress(module, "CreateInstance"));
    TvQELMsgBusDestroyInstanceFn destroy =
        reinterpret_cast<TvQELMsgBusDestroyInstanceFn>(GetProcAddress(module, "DestroyInstance"));
    ~Library() {
        if (module) FreeLibrary(module);
    }
};

// An implementation the DLL did not create. Its field serves as a marker that shows whether
// destroy() disturbed the object.
class Foreign : public ITvQELMsgBusInstance {
public:
    bool Publish(const wchar_t*, const wchar_t*, const wchar_t*) override { return true; }
    int alive = 1;
};

}  // namespace

TEST(TvQELMsgBusDLL, NoInstanceWithoutTheBusLibrary) {
    RegistryValueGuard pivotbay(L"SOFTWARE\\TORVAN\\PIVOTBAY", L"Install Dir");
    // Without the install folder value the DLL has no configured place to find the bus library.
    pivotbay.Remove();
    Library library;
    ASSERT_NE(library.create, nullptr);
    ASSERT_NE(library.destroy, nullptr);
    // The failure reaches the caller as a null pointer, not as an exception crossing the DLL
    // boundary.
    EXPECT_EQ(library.create(), nullptr);
    // Destroying null has to be harmless, so a caller may pass on the result of a failed create.
    library.destroy(nullptr);
    Foreign foreign;
    library.destroy(&foreign);  // not one of the library's: left alone
    EXPECT_EQ(foreign.alive, 1);
}

TEST(TvQELMsgBusDLL, InstancesPublishThroughTheirOwnConnections) {
    RegistryValueGuard pivotbay(L"SOFTWARE\\TORVAN\\PIVOTBAY", L"Install Dir");
    // Must be set before the first create(), which is when the bus library is looked up.
    pivotbay.SetString(FixtureFolder(L"signed"));
    Library library;
    ITvQELMsgBusInstance* first = library.create();
    ASSERT_NE(first, nullptr);
    // Pin the stand-in the library loaded, so its record outlives the instances.
    HMODULE postway = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, (FixtureFolder(L"signed") + L"\\Postway.dll").c_str(), &postway));
    const FakePostway fake(postway);
    ITvQELMsgBusInstance* second = library.create();
    ASSERT_NE(second, nullptr);
    const std::vector<std::wstring> opened = fake.Calls(L"open");
    // One open call for each instance, with different handles, shows that the connection is not
    // shared.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(opened[0], opened[1]);
    // Cuts off "open|", which is five characters, and leaves the handle that later records are
    // matched against.
    const std::wstring firstHandle = opened[0].substr(5), secondHandle = opened[1].substr(5);

    EXPECT_TRUE(first->Publish(L"QEL_Core", L"QEL.category.42.app", L"{\"k\":\"v\"}"));
    // An empty first argument is replaced by the DLL's own file name in the record below, while
    // empty data stays empty.
    EXPECT_TRUE(second->Publish(L"", L"QEL.category.43", L""));
    fake.SetStatus(L"publish", 0x80000002);
    EXPECT_FALSE(first->Publish(L"QEL_Core", L"QEL.category.44", L"x"));
    EXPECT_EQ(fake.Calls(L"publish"),
              (std::vector<std::wstring>{L"publish|" + firstHandle + L"|QEL.category.42.app|QEL_Core|{\"k\":\"v\"}",
                                         L"publish|" + secondHandle + L"|QEL.category.43|TvQELMsgBusDLL.dll|",
                                         L"publish|" + firstHandle + L"|QEL.category.44|QEL_Core|x"}));

    library.destroy(first);
    // Only the first instance's connection is closed; the second stays open until its own
    // destroy().
    EXPECT_EQ(fake.Calls(L"close"), (std::vector<std::wstring>{L"close|" + firstHandle}));
    library.destroy(second);
    EXPECT_EQ(fake.Calls(L"close").size(), 2u);
    // Comes last because the call record is read through this module.
    FreeLibrary(postway);
}
