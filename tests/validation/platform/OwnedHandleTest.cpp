// The handle owner: what reads as no handle, closing on scope exit and on a move, and the last
// error that closing keeps.
#include <gtest/gtest.h>

#include <utility>

#include "validation/platform/OwnedHandle.h"

namespace validation {
namespace {

// Hands real event handles to OwnedHandle and asks the system about the raw value afterwards,
// since a destroyed owner can no longer be asked. The inner scopes matter: their closing brace is
// the moment under test.
bool IsOpenHandle(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(OwnedHandle, NullAndInvalidReadAsNoHandle)
{
    // Both values occur as failures in Windows: CreateEventW returns null, CreateFileW returns
    // INVALID_HANDLE_VALUE.
    for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        const OwnedHandle owned(none);
        EXPECT_FALSE(owned);
        EXPECT_EQ(owned.Get(), nullptr);
    }
}

TEST(OwnedHandle, ClosesOnceWhenItsLastOwnerGoes)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        OwnedHandle first(event);
        OwnedHandle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Get(), event);
        // After the second move only the third owner holds the event, so three destructors run at
        // the brace but one handle is closed.
        OwnedHandle third;
        third = std::move(second);
        EXPECT_TRUE(IsOpenHandle(event));
    }
    EXPECT_FALSE(IsOpenHandle(event));

    HANDLE replaced = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        OwnedHandle owner(replaced);
        owner = OwnedHandle(kept);
        EXPECT_FALSE(IsOpenHandle(replaced)) << "the handle it held is closed when another takes its place";
        EXPECT_TRUE(IsOpenHandle(kept));
    }
    EXPECT_FALSE(IsOpenHandle(kept));
}

TEST(OwnedHandle, ClosingKeepsTheLastError)
{
    {
        const OwnedHandle owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(owned);
        // Set as the last step in the scope, so that the destructor alone runs between this call
        // and GetLastError.
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace validation
