// The request parameters of one custom-policy category: the policy request parameters plus the
// category, which travels as the "category" member of their additional info.
#pragma once

#include "policydata/TvPolicySerializer.h"

#include <string>

namespace Torvan::TVQEL {

struct CategoryPolicyParams {
    PolicyParams params;
    std::wstring category;

    // Loads the parameters and takes the category from their additional info; true when a
    // category is known afterwards.
    bool LoadWithCategory(const std::wstring& text);
    const std::wstring& GetCategory() const { return category; }
    // The parameters' JSON text; the category is in it only as far as the additional info holds it.
    std::wstring ToJsonText();
};

}  // namespace Torvan::TVQEL
