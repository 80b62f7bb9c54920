/*
 * Keeps the parameters as an ordered list and joins them into a form body; values are escaped,
 * names are written as they are.
 */
#include "messaging/LSRequestParams.h"

#include "messaging/MessagingSupport.h"

namespace Torvan::TVQEL {

void LSRequestParams::Set(const std::wstring& name, const std::wstring& value) {
    for (auto& pair : m_pairs) {
        if (pair.first == name) {
            // A repeated name takes the new value but keeps its first position.
            pair.second = value;
            return;
        }
    }
    m_pairs.emplace_back(name, value);
}

std::wstring LSRequestParams::Encode() const {
    std::wstring body;
    for (const auto& [name, value] : m_pairs) {
        if (!body.empty()) body += L'&';
        body += name;
        body += L'=';
        body += Messaging::EscapeId(value);
    }
    return body;
}

}  // namespace Torvan::TVQEL
