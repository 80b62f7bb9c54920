// Writes numbered lines into the rotating log of a component: "rotating_log_writer <component>
// <tag> <count>". Two of them at once show writers of two processes sharing one log.
#include "etwlogging/Logging.h"

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    ETWLogging::CLogging logger;
    if (logger.Initialize(argv[1], nullptr, nullptr, nullptr) != 0) return 3;
    const int count = _wtoi(argv[3]);
    const std::wstring padding(120, L'.');
    for (int i = 0; i < count; ++i) {
        const std::wstring text = std::wstring(argv[2]) + L" " + std::to_wstring(i) + L" " + padding;
        if (logger.Log(nullptr, nullptr, 0, ETWLogging::kSeverityError, text.c_str()) != 0) return 4;
    }
    return 0;
}
