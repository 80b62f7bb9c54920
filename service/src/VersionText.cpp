/*
 * Replaces an unexpanded version template with a fixed version; partial matches pass unchanged.
 */
#include "VersionText.h"

namespace Torvan::TVQEL {

std::wstring NormalizeVersionString(const std::wstring& version) {
    static const std::wstring kTemplate = L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0";
    return version == kTemplate ? L"1.0.0.0" : version;
}

}  // namespace Torvan::TVQEL
