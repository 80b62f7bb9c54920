/*
 * Answers whether item names are wanted by looking them up in a map built once from the
 * constructor's list, where a repeated name collapses into one entry.
 */
#include "FT/BasicPolicy.h"

#include <algorithm>

namespace DAClient {

CBasicPolicy::CBasicPolicy(NameList names) {
    for (auto& name : names) {
        // The key is copied first because name is moved from on the next line.
        std::wstring key = name;
        m_names.emplace(std::move(key), std::move(name));
    }
}

bool CBasicPolicy::ShouldCollect(std::wstring name) { return m_names.count(name) != 0; }

bool CBasicPolicy::ShouldCollectAll(const NameList& names) {
    return std::all_of(names.begin(), names.end(), [this](const std::wstring& name) { return m_names.count(name) != 0; });
}

bool CBasicPolicy::ShouldCollectAny(const NameList& names) {
    return std::any_of(names.begin(), names.end(), [this](const std::wstring& name) { return m_names.count(name) != 0; });
}

}  // namespace DAClient
