/*
 * Gives the static functions of the context-enrollment model and the property store an object
 * form, so that they can be handed around as interface pointers. Neither class has data members;
 * arguments and results pass straight through.
 */
#include "coresdk/CoreContextEnrollment.h"

#include "contextenroll/ContextEnrollModel.h"
#include "policy/PropertyStore.h"

namespace Torvan::TVQEL {

// Built on the first call, with initialisation that C++ makes thread-safe. Callers may keep the
// address, since the object lives until the process shuts down.
CoreContextEnrollment& CoreContextEnrollment::Instance() {
    static CoreContextEnrollment model;
    return model;
}

void CoreContextEnrollment::UpdatePartner(const std::wstring& appId) { ContextEnrollment::Model::UpdatePartner(appId); }

bool CoreContextEnrollment::UpdateAppStatus(const std::wstring& appId, const std::wstring& state) {
    return ContextEnrollment::Model::UpdateAppStatus(appId, state);
}

bool CoreContextEnrollment::UpdateEnrollmentParams(const std::wstring& appId, const std::wstring& dataJson,
                                                   bool replace) {
    return ContextEnrollment::Model::UpdateEnrollmentParams(appId, dataJson, replace);
}

bool CoreContextEnrollment::GetEnrollmentData(const std::wstring& appId, std::wstring& dataJson) {
    return ContextEnrollment::Model::GetEnrollmentData(appId, dataJson);
}

bool CoreContextEnrollment::UpdateNetwork(const ActiveNetwork& network) {
    return ContextEnrollment::Model::UpdateNetwork(network);
}

// The interface has no counterpart for the model's third argument, so it is given as null.
bool CoreContextEnrollment::ForceSync(CTvErrorInfo& error, const std::wstring& trigger) {
    return ContextEnrollment::Model::ForceSync(error, trigger, nullptr);
}

CorePropertyStore& CorePropertyStore::Instance() {
    static CorePropertyStore store;
    return store;
}

bool CorePropertyStore::Get(const std::wstring& name, std::wstring& value) { return PropertyStore::Get(name, value); }

bool CorePropertyStore::Set(const std::wstring& name, const std::wstring& value) {
    return PropertyStore::Set(name, value);
}

}  // namespace Torvan::TVQEL
