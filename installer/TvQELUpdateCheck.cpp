/*
 * Decides whether an installer's product version should go over this build. IsUpdateAvailable
 * turns away a null or unreadable version, compares the rest number by number with the built-in
 * version, and looks at the disk only when the two are equal. A version that cannot be read, on
 * either side, ends in 0.
 */
#include "installer/TvQELUpdateCheck.h"

#include "base/VersionText.h"

#include <windows.h>

#include <array>
#include <cstdio>
#include <cwchar>

namespace Torvan::TVQEL::Installer {

namespace {

constexpr const wchar_t* kUnexpandedVersionTemplate = L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0";

using DottedVersion = std::array<unsigned int, 4>;

bool ReadDottedVersion(const wchar_t* text, DottedVersion& out)
{
    if (!text)
        return false;
    // All four conversions must succeed: "1.2.3" yields only three and is refused.
    return std::swscanf(text, L"%u.%u.%u.%u", &out[0], &out[1], &out[2], &out[3]) == 4;
}

}  // namespace

std::wstring_view BuiltInVersion()
{
    return NormalizeVersionString(kProductVersion);
}

std::wstring_view NormalizeVersionString(std::wstring_view version)
{
    return version == kUnexpandedVersionTemplate ? std::wstring_view(L"1.0.0.0") : version;
}

bool ParseDottedVersion(const wchar_t* text)
{
    DottedVersion parts{};
    return ReadDottedVersion(text, parts);
}

DottedVersionComparison CompareDottedVersions(const wchar_t* first, const wchar_t* second)
{
    DottedVersion a{}, b{};
    if (!ReadDottedVersion(first, a) || !ReadDottedVersion(second, b))
        return kNotDottedVersion;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] < b[i])
            return kFirstOlder;
        if (a[i] > b[i])
            return kFirstNewer;
    }
    return kVersionsEqual;
}

bool UpdateCheckFileExists(const wchar_t* path)
{
    if (!path)
        return false;
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int IsUpdateAvailable(const wchar_t* version, const wchar_t* path)
{
    if (!version || !ParseDottedVersion(version))
        return 0;
    // data() drops the view's length, so BuiltInVersion must keep returning text that ends in a
    // NUL.
    switch (CompareDottedVersions(version, BuiltInVersion().data())) {
    case kVersionsEqual:
        // The same build is installed again only to repair a missing file.
        return UpdateCheckFileExists(path) ? 0 : 1;
    case kFirstNewer:
        return 1;
    case kFirstOlder:
    case kNotDottedVersion:
        break;
    }
    return 0;
}

}  // namespace Torvan::TVQEL::Installer
