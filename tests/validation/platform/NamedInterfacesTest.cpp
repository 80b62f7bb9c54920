// Covers the library's one way in: the lookup by exact name, its codes, factory failures that
// leave nothing behind, and the self-reference that live objects keep and NotComDllUnload gives up.
#include <gtest/gtest.h>

#include <windows.h>

#include "tests/validation/platform/LinkStandIn.h"
#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/ModuleReference.h"
#include "validation/platform/NamedInterfaces.h"

namespace validation::testing {
namespace {

// Requests objects by name from NotComDllGetInterface and compares the returned code, the out
// pointer and the module's reference state. CurrentState reads the live count and the
// self-reference flag together. Both are process-wide, so the count is compared with a value taken
// at the start of the test rather than with a fixed number. A StandInLink set up first decides
// whether the factories can succeed, and it has to stay in scope while objects are requested.
struct ReferenceState {
    LONG live = 0;
    bool held = false;
};

ReferenceState CurrentState()
{
    ReferenceState state;
    GetModuleReferenceState(&state.live, &state.held);
    return state;
}

// Every interface the library hands out begins with add-reference and release, as this one does.
using Counted = IVldTrustQuery;

TEST(NamedInterfaces, ANullOutPointerIsRefused)
{
    EXPECT_EQ(NotComDllGetInterface("ZkrValidationControl2", nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(NamedInterfaces, OnlyTheExactNameIsFound)
{
    // The near misses differ by case, by a trailing space or by the digit at the end. A null name
    // gets the same code as an unknown one, unlike a null out pointer.
    for (const char* name : {"zkrvalidationcontrol2", "ZkrValidationControl2 ", "", static_cast<const char*>(nullptr),
                             "ZkrValidationControl3", "VesmarLinkLoad2"}) {
        SCOPED_TRACE(name ? name : "(null)");
        // The non-null start value shows that the failing call itself clears the pointer.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(NotComDllGetInterface(name, &object), static_cast<DWORD>(ERROR_INVALID_NAME));
        EXPECT_EQ(object, nullptr);
    }
}

TEST(NamedInterfaces, AFailedFactoryLeavesNothingBehind)
{
    StandInLink link(L"vesmar-none");
    const ReferenceState before = CurrentState();
    struct Case {
        const char* name;
        DWORD code;
    };
    // The three Zkr names report a general failure and the three Vld names a file that was not
    // found. In both groups the live count has to stay as it was.
    const Case cases[] = {
        {"ZkrValidationControl2", ERROR_GEN_FAILURE}, {"ZkrValidationControl", ERROR_GEN_FAILURE},
        {"ZkrUtils", ERROR_GEN_FAILURE},              {"VldTrustControl2", ERROR_FILE_NOT_FOUND},
        {"VldTrustControl", ERROR_FILE_NOT_FOUND},    {"VldTrustQuery", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(NotComDllGetInterface(c.name, &object), c.code);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(CurrentState().live, before.live);
    }
}

TEST(NamedInterfaces, LiveObjectsKeepTheSelfReferenceUntilUnloadAfterTheLast)
{
    StandInLink link;
    ASSERT_TRUE(link.Loaded());
    // Gives up a self-reference that an earlier test may have left, so that the test starts
    // unheld.
    NotComDllUnload();
    ASSERT_FALSE(CurrentState().held);
    const LONG live = CurrentState().live;

    void* first = nullptr;
    void* second = nullptr;
    for (const char* name : {"ZkrValidationControl2", "ZkrValidationControl", "ZkrUtils", "VldTrustControl2",
                             "VldTrustControl", "VldTrustQuery"}) {
        SCOPED_TRACE(name);
        void* object = nullptr;
        ASSERT_EQ(NotComDllGetInterface(name, &object), 0u);
        ASSERT_NE(object, nullptr);
        static_cast<Counted*>(object)->Release();
    }
    ASSERT_EQ(NotComDllGetInterface("ZkrValidationControl2", &first), 0u);
    ASSERT_EQ(NotComDllGetInterface("VldTrustQuery", &second), 0u);
    EXPECT_TRUE(CurrentState().held);
    EXPECT_GT(CurrentState().live, live);

    // While an object lives, unloading does nothing.
    static_cast<Counted*>(first)->Release();
    NotComDllUnload();
    EXPECT_TRUE(CurrentState().held);
    static_cast<Counted*>(second)->Release();
    // The last Release brings the count back to its start but keeps the self-reference. It takes a
    // further NotComDllUnload, now with no object of this test alive, to drop it.
    EXPECT_EQ(CurrentState().live, live);
    EXPECT_TRUE(CurrentState().held);
    NotComDllUnload();
    EXPECT_FALSE(CurrentState().held);

    // The next object takes the reference again.
    ASSERT_EQ(NotComDllGetInterface("VldTrustQuery", &first), 0u);
    EXPECT_TRUE(CurrentState().held);
    static_cast<Counted*>(first)->Release();
    NotComDllUnload();
    EXPECT_FALSE(CurrentState().held);
}

}  // namespace
}  // namespace validation::testing
