/*
 * Turns the text of a JSON object into header pairs and decides whether they may be used. Load
 * drives the work: FromJson parses the text and has Serialize collect the pairs, then Load tests
 * for emptiness, length and characters, in that order, and stops at the first pair that fails. The
 * pairs member is filled before these tests, so a caller must go by the result and not by the
 * pairs being there.
 */
#include "policydata/TvPPMeteringRequest.h"

#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "etwlogging/TvQELLogger.h"

#include <cwchar>

namespace Torvan::TVQEL {

namespace {

constexpr size_t kMaxLength = 256;
constexpr const wchar_t* kLoad = L"Torvan::TVQEL::CTvPPMeteringRequest::Load";

bool IsTokenCharacter(wchar_t c) {
    if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) return true;
    // wcschr also matches the terminator of the list it searches, so without the second test a NUL
    // inside a name would count as a token character.
    return std::wcschr(L"!#$%&'*+-.^_`|~", c) != nullptr && c != L'\0';
}

}  // namespace

bool CTvPPMeteringRequest::IsSafeHeaderName(const std::wstring& name) {
    if (name.empty()) return false;
    for (wchar_t c : name)
        if (!IsTokenCharacter(c)) return false;
    return true;
}

bool CTvPPMeteringRequest::IsSafeHeaderValue(const std::wstring& value) {
    // Tab, CR and LF fall under the first test, the Unicode line and paragraph separators under
    // the last two. An empty value passes here; Load has already refused it by then.
    for (wchar_t c : value)
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) return false;
    return true;
}

bool CTvPPMeteringRequest::Load(const std::wstring& text) {
    if (text.empty()) return false;
    if (!FromJson(text)) {
        QELLOG_ERROR(kLoad, L"Failed to load input json %s as deserialize failed", text.c_str());
        return false;
    }
    if (pairs.empty()) {
        QELLOG_ERROR(kLoad, L"Input Json %s is empty", text.c_str());
        return false;
    }
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"core", L"PPMetering", kLoad);
    for (const auto& [name, value] : pairs) {
        // A length of 256 still passes, 257 does not.
        if (name.empty() || value.empty() || name.size() > kMaxLength || value.size() > kMaxLength) {
            session.AddEvent(L"log", L"QEL_Metering json ky or val is empty or >256 langth", {{L"input", text}});
            return false;
        }
        if (!IsSafeHeaderName(name) || !IsSafeHeaderValue(value)) {
            QELLOG_ERROR(kLoad, L"Metering pair '%s' refused: its name or value cannot stand in a request header",
                         IsSafeHeaderName(name) ? name.c_str() : L"<unprintable>");
            return false;
        }
    }
    return true;
}

bool CTvPPMeteringRequest::FromJson(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    try {
        Serialize(doc, doc.GetAllocator(), false);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void CTvPPMeteringRequest::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, bool save) {
    if (!object.IsObject()) return;
    if (save)
        jsonutils::AddStringMembers(object, allocator, pairs);
    else
        jsonutils::GetStringMembers(object, pairs);
}

}  // namespace Torvan::TVQEL
