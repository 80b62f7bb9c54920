/*
 * Builds the JSON text of the context upload from an EnrollRequest, with the device's members, the
 * key types and the applications as three members of the root. Each nested object is filled first
 * and then attached to its parent, and all of them take their memory from the one document.
 */
#include "contextenroll/EnrollRequest.h"

#include "base/JsonUtils.h"

#include <stdexcept>

namespace Torvan::TVQEL::ContextEnrollment {

// A runtime_error raised while the document is built or written becomes false. The output is
// assigned as the last step, so after such a failure it still holds what the caller had in it.
bool EnrollRequest::ToJson(const EnrollRequest& request, std::wstring& out) {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        jsonutils::Allocator& allocator = doc.GetAllocator();

        jsonutils::Value enroll(rapidjson::kObjectType);
        JsonWriteString(enroll, allocator, L"client_id", request.clientId);
        JsonWriteString(enroll, allocator, L"sdk_version", request.sdkVersion);
        JsonWriteString(enroll, allocator, L"application_id", request.applicationId);
        JsonWriteString(enroll, allocator, L"additional_info", request.additionalInfo);
        JsonWriteString(enroll, allocator, L"QEL_Feature_Status", request.coreFeatureStatus);
        // An item named like one of the members above replaces it.
        jsonutils::AddStringMembers(enroll, allocator, request.items);
        jsonutils::SetMember(doc, allocator, L"enroll_request", enroll);

        jsonutils::Value keyTypes(rapidjson::kObjectType);
        jsonutils::AddStringMembers(keyTypes, allocator, request.keyTypes);
        jsonutils::SetMember(doc, allocator, L"key_types", keyTypes);

        jsonutils::Value apps(rapidjson::kObjectType);
        // Each application becomes a name with an array of one object, as in "app": [{"PP": {...,
        // "key_types": {...}}, "sdk": {...}}]. With no applications, "apps" is still written as an
        // empty object.
        for (const auto& [appId, entry] : request.apps) {
            jsonutils::Value pp(rapidjson::kObjectType);
            jsonutils::AddStringMembers(pp, allocator, entry.ppItems);
            jsonutils::Value appKeyTypes(rapidjson::kObjectType);
            jsonutils::AddStringMembers(appKeyTypes, allocator, entry.keyTypes);
            jsonutils::SetMember(pp, allocator, L"key_types", appKeyTypes);

            jsonutils::Value sdk(rapidjson::kObjectType);
            JsonWriteString(sdk, allocator, L"app_status", entry.sdk.appStatus);
            JsonWriteString(sdk, allocator, L"feature_status", entry.sdk.featureStatus);

            jsonutils::Value element(rapidjson::kObjectType);
            jsonutils::SetMember(element, allocator, L"PP", pp);
            jsonutils::SetMember(element, allocator, L"sdk", sdk);
            jsonutils::Value array(rapidjson::kArrayType);
            array.PushBack(element, allocator);
            // The map's key is const, so a copy is trimmed; the name in the document has no
            // surrounding blanks even if the id has.
            std::wstring name = appId;
            stringutils::Trim(name);
            jsonutils::SetMember(apps, allocator, name, array);
        }
        jsonutils::SetMember(doc, allocator, L"apps", apps);
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace Torvan::TVQEL::ContextEnrollment
