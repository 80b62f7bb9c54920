// The update-availability check of tvqelver.dll: an installer asks whether the product version it
// carries should be installed over this build. Kept apart from the export so tests can call it in
// process.
#pragma once

#include <string_view>

namespace Torvan::TVQEL::Installer {

// How the first of two dotted versions stands to the second.
enum DottedVersionComparison : int {
    kFirstNewer = 0,
    kVersionsEqual = 1,
    kFirstOlder = 2,
    kNotDottedVersion = 3,
};

// The version of this build, as the installer's version is compared with it (NUL-terminated).
std::wstring_view BuiltInVersion();

// The text unchanged, or "1.0.0.0" for the unexpanded build template: a library built without
// version stamping must still compare as some version rather than as garbage. Nothing is
// allocated, so the export never has an allocation failure to report.
std::wstring_view NormalizeVersionString(std::wstring_view version);

// True when the wide scanner reads four unsigned numbers "%u.%u.%u.%u" from the text, with the
// scanner's own leniency: leading blanks and a sign are accepted (a negative number wraps to a
// large one) and text after the fourth number is ignored.
bool ParseDottedVersion(const wchar_t* text);

DottedVersionComparison CompareDottedVersions(const wchar_t* first, const wchar_t* second);

// True when the path names an existing file (not a folder). A null path names nothing.
bool UpdateCheckFileExists(const wchar_t* path);

// 1 when the given version should be installed over this build, else 0: a newer version always,
// the same version only when the file at `path` is not in place yet.
int IsUpdateAvailable(const wchar_t* version, const wchar_t* path);

}  // namespace Torvan::TVQEL::Installer
