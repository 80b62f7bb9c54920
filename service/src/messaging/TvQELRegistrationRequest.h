// One application's registration for server commands of one type: the library and exported
// function the service calls when such a command arrives, and how long the registration lasts.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

struct CTvQELRegistrationRequest {
    std::wstring appid;
    std::wstring eventid;
    std::wstring libpath;
    std::wstring channels;
    std::wstring channeldata;
    std::wstring methodname;
    std::int64_t registeredtime = 0;  // only for rows read back from the table
    std::int32_t timeout = 0;         // seconds; 0 never expires

    // Reads the client's JSON text; true only for an application id of 1 to 64 characters, an event
    // id of 1 to 50, a library path, and a time-out that is not negative.
    bool Load(const std::wstring& text);
};

}  // namespace Torvan::TVQEL
