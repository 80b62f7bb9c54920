/*
 * Loads policy request parameters from text and copies the category out of their additional info;
 * the JSON text comes from the parameters alone.
 */
#include "policy/CategoryPolicyParams.h"

namespace Torvan::TVQEL {

bool CategoryPolicyParams::LoadWithCategory(const std::wstring& text) {
    if (params.Load(text)) {
        const auto it = params.additionalInfo.find(L"category");
        if (it != params.additionalInfo.end()) category = it->second;
    }
    // Tests the member, so a category set earlier also counts.
    return !category.empty();
}

std::wstring CategoryPolicyParams::ToJsonText() { return params.ToJsonText(); }

}  // namespace Torvan::TVQEL
