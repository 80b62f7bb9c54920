/*
 * Turns the signer names and hexadecimal thumbprints of the build settings into the pointer lists
 * that the signer check takes. The lists are built on first use and shared by GetBuiltInLists,
 * IsPinnedListSigner and CheckBuiltInSigner for the rest of the process.
 */
#include "moduletrust/BuiltInSigners.h"

#include "moduletrust/SignerCheck.h"

#include <qel/BuildConfig.h>

#include <array>
#include <string>
#include <vector>

namespace ModuleTrust {

namespace {

// Returns -1 for a character that is no digit, since 0 is a valid value; 'F' gives 15.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Owns the texts and bytes that `lists` points into, so it must not be copied or changed once
// built.
struct Built {
    std::vector<std::wstring> nameTexts;
    std::vector<const wchar_t*> names;
    std::vector<std::array<BYTE, kThumbprintSize>> rootBytes;
    std::vector<const BYTE*> roots;
    std::vector<std::array<BYTE, kThumbprintSize>> listSigners;
    const wchar_t* serials[1] = {nullptr};
    BuiltInLists lists{};

    Built()
    {
        using namespace Torvan::TVQEL::BuildConfig;
        for (auto name : kTrustedSignerNames)
            if (!name.empty()) nameTexts.emplace_back(name);
        // Pointers are taken only after nameTexts is complete, because a growing vector moves its
        // strings. The root pointers follow the same order.
        for (const auto& text : nameTexts) names.push_back(text.c_str());
        names.push_back(nullptr);
        for (auto hex : kTrustedRootThumbprints) {
            std::array<BYTE, kThumbprintSize> bytes{};
            // A malformed thumbprint is dropped, so rootCount counts only the roots that parsed.
            if (ParseThumbprint(hex, bytes.data())) rootBytes.push_back(bytes);
        }
        for (const auto& bytes : rootBytes) roots.push_back(bytes.data());
        for (auto hex : kTrustedListSignerThumbprints) {
            std::array<BYTE, kThumbprintSize> bytes{};
            if (ParseThumbprint(hex, bytes.data())) listSigners.push_back(bytes);
        }
        lists.names = names.data();
        lists.roots = roots.empty() ? nullptr : roots.data();
        lists.rootCount = static_cast<DWORD>(roots.size());
        lists.serials = serials;
    }
};

const Built& GetBuilt()
{
    static const Built built;
    return built;
}

}  // namespace

bool ParseThumbprint(std::wstring_view hex, BYTE* out)
{
    if (hex.size() != 2 * kThumbprintSize) return false;
    for (DWORD i = 0; i < kThumbprintSize; ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // "1F" becomes 1 * 16 + 15 = 31. After a later bad digit, `out` keeps the bytes already
        // written.
        out[i] = static_cast<BYTE>(high * 16 + low);
    }
    return true;
}

const BuiltInLists& GetBuiltInLists()
{
    return GetBuilt().lists;
}

bool IsPinnedListSigner(const BYTE* thumbprint)
{
    for (const auto& pinned : GetBuilt().listSigners)
        if (memcmp(pinned.data(), thumbprint, kThumbprintSize) == 0) return true;
    return false;
}

bool CheckBuiltInSigner(const wchar_t* path)
{
    const BuiltInLists& lists = GetBuiltInLists();
    if (lists.rootCount == 0) return false;
    return CheckSignerList(path, kBuiltInListVersion, lists.names, lists.roots, lists.rootCount, lists.serials);
}

}  // namespace ModuleTrust
