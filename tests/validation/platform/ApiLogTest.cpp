// The API log key: while it exists, each load is recorded, and its subkey holds only the last.
#include <gtest/gtest.h>

#include <string>

#include "validation/platform/SecureLoader.h"

namespace validation {
namespace {

constexpr wchar_t kLogKey[] = L"SOFTWARE\\TORVAN\\MIRROW\\APILOGCALLBACK";

std::wstring LoggedFileName()
{
    wchar_t value[MAX_PATH] = {};
    DWORD size = sizeof value;
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVAN\\MIRROW\\APILOGCALLBACK\\SecureLoadSystemDLL",
                                  L"FileName", RRF_RT_REG_SZ, nullptr, value, &size);
    return status == ERROR_SUCCESS ? value : L"";
}

TEST(ApiLog, KeyHoldsOnlyTheLastLoad)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    LoaderSeams real{nullptr, nullptr};
    SetLoaderSeams(&real);
    for (const wchar_t* name : {L"cryptsp.dll", L"rsaenh.dll"}) {
        if (HMODULE module = SecureLoadSystemDLL(name))
            FreeLibrary(module);
    }
    EXPECT_EQ(LoggedFileName(), L"rsaenh.dll");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLogKey);

    // Without the key nothing is written.
    SetLoaderSeams(&real);
    if (HMODULE module = SecureLoadSystemDLL(L"cryptsp.dll"))
        FreeLibrary(module);
    EXPECT_EQ(LoggedFileName(), L"");
    SetLoaderSeams(nullptr);
}

}  // namespace
}  // namespace validation
