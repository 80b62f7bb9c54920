// One application's enrollment data: the root items and the "user_info" items of the JSON text an
// application sets through the core API, the form tb_appData keeps and the change event carries.
#pragma once

#include "base/StringUtils.h"

#include <string>

namespace Torvan::TVQEL {

struct EnrollmentData {
    stringutils::PairList rootItems;
    stringutils::PairList userInfoItems;

    // Every string member of the root (but "user_info") and of "user_info"; a root that is not an
    // object reads as empty data. False when the text is not JSON.
    static bool FromJson(const std::wstring& text, EnrollmentData& out);
    // Pretty-printed, "user_info" always present; empty when writing fails.
    static std::wstring ToJson(const EnrollmentData& data);
};

}  // namespace Torvan::TVQEL
