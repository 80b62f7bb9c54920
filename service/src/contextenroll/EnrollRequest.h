// The context upload's request document (the basic enrollment has its own EnrollRequest): the device and its items, the partner values, the core
// application's feature states, and per application its enrollment data and states.
#pragma once

#include "base/StringUtils.h"

#include <map>
#include <string>

namespace Torvan::TVQEL::ContextEnrollment {

struct EnrollSdkStatus {
    std::wstring appStatus;
    std::wstring featureStatus;
};

struct EnrollAppEntry {
    stringutils::PairList keyTypes;  // the application's user-info items
    stringutils::PairList ppItems;   // the application's root enrollment-data items
    EnrollSdkStatus sdk;
};

struct EnrollRequest {
    std::wstring clientId;
    std::wstring applicationId;
    std::wstring sdkVersion;
    stringutils::PairList items;
    std::wstring additionalInfo;
    std::wstring coreFeatureStatus;
    stringutils::PairList keyTypes;
    std::map<std::wstring, EnrollAppEntry> apps;

    // Pretty-printed; false when writing fails.
    static bool ToJson(const EnrollRequest& request, std::wstring& out);
};

}  // namespace Torvan::TVQEL::ContextEnrollment
