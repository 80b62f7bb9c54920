// The table of client applications in pp.db: the state context enrollment last recorded for
// each application, and each application's metering text. Every operation opens the database
// for itself and closes it on return.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class CTvAppIdStore {
public:
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

    // (app id, state) of every row; true only when a row was read.
    static bool Get(Pairs& appStates);
    static bool GetState(const std::wstring& appId, std::wstring& state);
    static bool Store(const std::pair<std::wstring, std::wstring>& appState);
    // Appends (app id, metering text) of every row with a metering text; true when the query ran.
    static bool GetPPMeteringInfo(Pairs& appTexts);
    static bool StorePPMeteringInfo(const std::wstring& appId, const std::wstring& text);
};

}  // namespace Torvan::TVQEL
