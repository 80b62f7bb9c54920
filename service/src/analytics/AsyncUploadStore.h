// tb_iosasync: the tb_events rows that a client application uploads itself under a token.
#pragma once

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class AsyncUploadStore {
public:
    // Empty for an empty token, a missing row or an id list that is not a JSON array of strings.
    static std::vector<std::wstring> GetEventIds(const std::wstring& tokenId);
    static bool DeleteToken(const std::wstring& tokenId);
};

}  // namespace Torvan::TVQEL
