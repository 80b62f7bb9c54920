/*
 * Converts the discovery records to and from JSON and applies the rules an answer must meet before
 * it is used. A client's text becomes an SDRequest, BuildDiscoveryRequest adds identity, locale
 * and environment to form the body that is sent, and SDInfo::FromJson turns the reply into
 * entries. FromJson is also the way a stored answer comes back, so its checks must accept what
 * ToJson has written. ToClientJson fills in the local ids and partner values just before writing.
 * Reading is lenient about single members, which become empty text, and strict only about the few
 * that FromJson tests.
 */
#include "discovery/TvServiceDiscoverySerializer.h"

#include "base/LogText.h"
#include "base/ModuleConfig.h"
#include "base/TvClock.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"
#include "discovery/EnvironmentStore.h"
#include "etwlogging/TvQELLogger.h"
#include "security/DeviceEnrollmentStore.h"

#include <cstdint>
#include <mutex>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kRequestKeys[] = {L"application_id", L"op", L"pp_version", L"routing_params"};
constexpr std::size_t kMaxApplicationIdLength = 64;

// A member of `object` that is itself an object, or null.
const jsonutils::Value* ObjectMember(const jsonutils::Value& object, const wchar_t* name) {
    // RapidJSON allows FindMember only on an object, so the type is tested before the lookup.
    if (!object.IsObject()) return nullptr;
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsObject()) return nullptr;
    return &it->value;
}

// A string member, trimmed; anything else (absent, null, another type, no object) reads as empty.
void ReadText(const jsonutils::Value& object, const wchar_t* key, std::wstring& out) {
    // Cleared before any early return, so that a record being read again does not keep its
    // previous value.
    out.clear();
    if (!object.IsObject()) return;
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return;
    out.assign(it->value.GetString(), it->value.GetStringLength());
    stringutils::Trim(out);
}

void WriteText(jsonutils::Value& object, jsonutils::Allocator& allocator, const wchar_t* key, const std::wstring& text) {
    JsonWriteString(object, allocator, key, text);
}

void ReadServiceEntry(const jsonutils::Value& object, SDServiceEntry& entry) {
    ReadText(object, L"service_name", entry.service_name);
    ReadText(object, L"primary_url", entry.primary_url);
    ReadText(object, L"secondary_url", entry.secondary_url);
    ReadText(object, L"refresh_type", entry.refresh_type);
    // The block may be absent, and then the values of an earlier read must not remain.
    entry.additional_params = SDAdditionalParams{};
    if (const jsonutils::Value* params = ObjectMember(object, L"additional_params")) {
        ReadText(*params, L"retry_type", entry.additional_params.retry_type);
        ReadText(*params, L"http_method", entry.additional_params.http_method);
        ReadText(*params, L"randomize", entry.additional_params.randomize);
    }
}

void WriteServiceEntry(jsonutils::Value& object, jsonutils::Allocator& allocator, const SDServiceEntry& entry) {
    WriteText(object, allocator, L"service_name", entry.service_name);
    WriteText(object, allocator, L"primary_url", entry.primary_url);
    WriteText(object, allocator, L"secondary_url", entry.secondary_url);
    WriteText(object, allocator, L"refresh_type", entry.refresh_type);
    jsonutils::Value params(rapidjson::kObjectType);
    WriteText(params, allocator, L"retry_type", entry.additional_params.retry_type);
    WriteText(params, allocator, L"http_method", entry.additional_params.http_method);
    WriteText(params, allocator, L"randomize", entry.additional_params.randomize);
    jsonutils::SetMember(object, allocator, L"additional_params", params);
}

bool IsHttps(const std::wstring& url) {
    // The scheme alone is 8 characters long, so a URL of exactly that length has no host and is
    // refused.
    return url.size() > 8 && stringutils::EqualsNoCase(url.substr(0, 8), L"https://");
}

// Normalises one service URL of an answer; a URL that would send tokens in the clear is dropped.
void CheckServiceUrl(const std::wstring& serviceName, std::wstring& url) {
    // Normalising comes first, so the check sees the URL in the form that will be used. An empty
    // URL passes without a log line, because a service may lack one, for instance the secondary.
    url = NormaliseServiceUrl(url);
    if (url.empty() || IsHttps(url)) return;
    QELLOG_ERROR(L"Torvan::TVQEL::SDInfo::FromJson", L"Refusing service URL that is not https: service %s url %s",
                 serviceName.c_str(), MaskedUrl(url).c_str());
    url.clear();
}

// The stored identity, read without any request: both texts or neither.
bool ReadStoredIdentity(std::wstring& deviceId, std::wstring& nonce) {
    DeviceInfo device;
    // Nothing is assigned until both texts are known to be present. Callers rely on this:
    // BuildDiscoveryRequest keeps its empty fields and ToClientJson keeps the answer's own device
    // id when this returns false.
    if (!device.Load() || device.deviceid.empty() || device.tempid.empty()) return false;
    deviceId = device.deviceid;
    nonce = device.tempid;
    return true;
}

}  // namespace

int ParseSDOperation(std::wstring op) {
    stringutils::Trim(op);
    // The index is the result, so the order must match SDOperation: " UPD " is trimmed, matches
    // the third word and returns 2, which is kSDOperationUpdate. A new word needs a new enumerator
    // in the same place, a higher loop bound and a new number for kSDOperationUnknown.
    constexpr const wchar_t* kWords[] = {L"get", L"add", L"upd", L"reset"};
    for (int i = 0; i < 4; ++i)
        if (stringutils::EqualsNoCase(op, kWords[i])) return i;
    return kSDOperationUnknown;
}

bool SDRequest::FromJson(const std::wstring& input) {
    std::wstring text = input;
    // The lookups below are exact, so the known keys are first brought to lower case in a copy of
    // the text: "Application_ID" is then found as "application_id".
    if (!jsonutils::LowercaseKeysInText({std::begin(kRequestKeys), std::end(kRequestKeys)}, text)) return false;
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    ReadText(doc, L"application_id", application_id);
    ReadText(doc, L"op", op);
    ReadText(doc, L"pp_version", pp_version);
    // JsonReadStringMap leaves the list alone when the member is absent or is no object, so old
    // pairs would survive in a request object that is used again.
    routing_params.clear();
    JsonReadStringMap(doc, L"routing_params", routing_params);

    // The members are already overwritten at this point, so after a false return the request holds
    // partial data. The op is only required to be non-empty here; ParseSDOperation is what tells
    // known words from unknown ones.
    if (application_id.empty() || application_id.size() > kMaxApplicationIdLength || op.empty()) return false;
    for (const auto& [name, value] : routing_params)
        if (name.empty() || value.empty()) return false;
    return true;
}

bool SDRequestDocument::ToJson(std::wstring& out) const {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        auto& allocator = doc.GetAllocator();
        jsonutils::Value list(rapidjson::kArrayType);
        for (const SDAppListItem& item : app_list) {
            jsonutils::Value object(rapidjson::kObjectType);
            WriteText(object, allocator, L"application_id", item.application_id);
            WriteText(object, allocator, L"pp_version", item.pp_version);
            if (!item.routing_params.empty()) {
                jsonutils::Value params(rapidjson::kObjectType);
                jsonutils::AddStringMembers(params, allocator, item.routing_params);
                jsonutils::SetMember(object, allocator, L"routing_params", params);
            }
            // PushBack moves the value and leaves the local one null, which is why each round
            // builds its own object. The values must come from this document's allocator, because
            // they live in its memory.
            list.PushBack(object, allocator);
        }
        jsonutils::SetMember(doc, allocator, L"app_list", list);
        WriteText(doc, allocator, L"locale", locale);
        WriteText(doc, allocator, L"client_id", client_id);
        WriteText(doc, allocator, L"nonce", nonce);
        WriteText(doc, allocator, L"op", op);
        WriteText(doc, allocator, L"sdk_version", sdk_version);
        WriteText(doc, allocator, L"env", env);
        // Assigned only once the whole document is built, so an exception while building it leaves
        // the caller's text as it was.
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::wstring BuildDiscoveryRequest(const SDRequest& request) {
    SDRequestDocument document;
    // The result is ignored on purpose of the flow: without a stored identity the request is still
    // built, with client_id and nonce empty.
    ReadStoredIdentity(document.client_id, document.nonce);
    document.op = request.op;
    document.sdk_version = NormalizeVersionString(kProductVersion);
    document.locale = ModuleConfigHolder::Instance().Get().m_locale;
    // Whatever a failed lookup may have left in the field must not be sent as an environment.
    if (!EnvironmentStore::GetPrefix(document.env)) document.env.clear();
    document.app_list.push_back({request.application_id, request.pp_version, request.routing_params});
    std::wstring text;
    // If the JSON cannot be built, the text stays empty, and that is the only sign of failure the
    // caller gets.
    document.ToJson(text);
    return text;
}

// Starts from a blank entry, so nothing of an earlier read remains. A missing or mistyped "urls"
// member leaves the service list empty and is no error.
void SDAppEntry::Read(const jsonutils::Value& object) {
    *this = SDAppEntry{};
    ReadText(object, L"application_id", application_id);
    ReadText(object, L"ttl", ttl);
    ReadText(object, L"profile_status", profile_status);
    ReadText(object, L"deviceid", deviceid);
    ReadText(object, L"hwid", hwid);
    ReadText(object, L"swid", swid);
    ReadText(object, L"data_status", data_status);
    jsonutils::GetStringMembers(object, partnerValues);
    jsonutils::GetStringMembers(object, extraMembers);
    if (!object.IsObject()) return;
    const auto list = object.FindMember(L"urls");
    if (list == object.MemberEnd() || !list->value.IsArray()) return;
    for (const auto& item : list->value.GetArray()) {
        SDServiceEntry service;
        // An item that is no object is not skipped: it becomes a service whose fields are all
        // empty.
        ReadServiceEntry(item, service);
        urls.push_back(std::move(service));
    }
}

void SDAppEntry::Write(jsonutils::Value& object, jsonutils::Allocator& allocator) const {
    // A member written again keeps its place, so the members of the received text keep their order.
    jsonutils::AddStringMembers(object, allocator, extraMembers);
    WriteText(object, allocator, L"application_id", application_id);
    WriteText(object, allocator, L"ttl", ttl);
    WriteText(object, allocator, L"profile_status", profile_status);
    WriteText(object, allocator, L"deviceid", deviceid);
    jsonutils::Value list(rapidjson::kArrayType);
    for (const SDServiceEntry& service : urls) {
        jsonutils::Value item(rapidjson::kObjectType);
        WriteServiceEntry(item, allocator, service);
        list.PushBack(item, allocator);
    }
    jsonutils::SetMember(object, allocator, L"urls", list);
    WriteText(object, allocator, L"hwid", hwid);
    WriteText(object, allocator, L"swid", swid);
    WriteText(object, allocator, L"data_status", data_status);
    jsonutils::AddStringMembers(object, allocator, partnerValues);
}

bool SDInfo::FromJson(const std::wstring& text) {
    entries.clear();
    jsonutils::Document doc = jsonutils::NewDocument();
    // An answer is an array with one element per application; a single object at the root is
    // refused even if its members are right.
    if (!jsonutils::Parse(doc, text) || !doc.IsArray()) return false;
    try {
        for (const auto& item : doc.GetArray()) {
            SDAppEntry entry;
            entry.Read(item);
            entries.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        return false;
    }
    if (entries.empty()) return false;
    SDAppEntry& first = entries.front();
    // Only the first entry has to be complete, since the lookups below consult no other. Later
    // entries are kept so that ToJson can write them again.
    if (first.application_id.empty() || first.ttl.empty() || first.profile_status.empty()) return false;
    // A refused URL is blanked but its service stays in the list, so the answer remains valid and
    // FindServiceEntry can return an entry whose primary_url is empty.
    for (SDServiceEntry& service : first.urls) {
        CheckServiceUrl(service.service_name, service.primary_url);
        CheckServiceUrl(service.service_name, service.secondary_url);
    }
    return true;
}

// Without entries this succeeds with an empty array, a text that FromJson would refuse.
bool SDInfo::ToJson(std::wstring& out) const {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetArray();
        auto& allocator = doc.GetAllocator();
        for (const SDAppEntry& entry : entries) {
            jsonutils::Value object(rapidjson::kObjectType);
            entry.Write(object, allocator);
            doc.PushBack(object, allocator);
        }
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The reference points into the vector, so it must not be used after entries has been added to or
// cleared.
SDAppEntry& SDInfo::FirstAppEntry() {
    if (entries.empty()) entries.emplace_back();
    return entries.front();
}

bool SDInfo::FindServiceEntry(const std::wstring& serviceName, SDServiceEntry& entry) const {
    if (entries.empty()) return false;
    for (const SDServiceEntry& service : entries.front().urls) {
        // The first match wins if a name occurs twice. The caller's entry is written only on a
        // match.
        if (service.service_name == serviceName) {
            entry = service;
            return true;
        }
    }
    return false;
}

std::vector<SDServiceEntry> SDInfo::GetServiceEntries() const {
    return entries.empty() ? std::vector<SDServiceEntry>{} : entries.front().urls;
}

void SDInfo::MarkDataStatus() {
    if (entries.empty()) return;
    SDAppEntry& first = entries.front();
    // The expiry second itself already counts as stale: with a ttl of 1000 the answer is fresh at
    // 999 and stale at 1000. A ttl of "0", as CTvServiceDiscoveryStore::ExpireTtl writes it, is
    // therefore stale.
    first.data_status = TvClock::Now() < WStringToInt64(first.ttl) ? L"fresh" : L"stale";
}

// Changes the first entry in place, so later reads of this SDInfo see the local ids and partner
// values too. Without entries the result is an empty array.
std::wstring SDInfo::ToClientJson(const PartnerValueReader& readPartnerValues) {
    if (!entries.empty()) {
        SDAppEntry& first = entries.front();
        std::wstring deviceId, nonce;
        if (ReadStoredIdentity(deviceId, nonce)) first.deviceid = deviceId;
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        {
            // Both ids are copied under one lock so that they belong together. The block ends
            // before the partner values are read, which keeps the lock from being held during that
            // call.
            std::lock_guard<std::mutex> lock(config.m_recordLock);
            first.hwid = config.m_hardwareId;
            first.swid = config.m_softwareId;
        }
        ReadPartnerValuesFromDB(first, readPartnerValues);
    }
    std::wstring text;
    ToJson(text);
    return text;
}

void ReadPartnerValuesFromDB(SDAppEntry& entry, const PartnerValueReader& readPartnerValues) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::ReadPartnerValuesFromDB";
    // Read put every string member of the answer into this list, so without the clear those would
    // be written out among the stored partner values.
    entry.partnerValues.clear();
    // An empty std::function would throw when called, so it is tested first. A missing reader ends
    // in the same error line as a failing one, and the answer still goes out.
    if (readPartnerValues && readPartnerValues(entry.application_id, entry.partnerValues)) {
        QELLOG_INFO(kMethod, L"returning %d partner values from db.", static_cast<int>(entry.partnerValues.size()));
        return;
    }
    QELLOG_ERROR(kMethod, L"CTvPartnerValueStore::Get() Failed.");
}

// For example, "host/v1(x)" is cut to "host/v1" and becomes "host/v1/", while "(x)" becomes empty
// and gets no slash. Applying it again changes nothing, which matters because a stored answer
// passes through here each time it is parsed.
std::wstring NormaliseServiceUrl(std::wstring url) {
    const auto bracket = url.find(L'(');
    if (bracket != std::wstring::npos) url.erase(bracket);
    if (!url.empty() && url.back() != L'/') url.push_back(L'/');
    return url;
}

// The list is left untouched when `value` is no object or the named member is missing, so callers
// clear it first.
void JsonReadStringMap(const jsonutils::Value& value, const std::wstring& name, stringutils::PairList& out) {
    if (!value.IsObject()) return;
    if (name.empty()) {
        jsonutils::GetStringMembers(value, out);
        return;
    }
    if (const jsonutils::Value* object = ObjectMember(value, name.c_str())) jsonutils::GetStringMembers(*object, out);
}

}  // namespace Torvan::TVQEL
