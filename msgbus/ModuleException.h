// What the message-bus library's constructors throw when the bus cannot be reached; the text
// is narrow and says which step failed.
#pragma once

#include <stdexcept>
#include <string>

namespace Kelto {

class ModuleException : public std::runtime_error {
public:
    explicit ModuleException(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace Kelto
