// The failure of a cloud-data operation: thrown by the object's operations, caught by its own
// background jobs and by the service's COM shim, which hands the text to the client.
#pragma once

#include "base/StringUtils.h"

#include <stdexcept>
#include <string>

namespace Torvan::TVQEL {

class CTvCDCException : public std::runtime_error {
public:
    explicit CTvCDCException(const std::wstring& message)
        : std::runtime_error(stringutils::ToUtf8(message)), m_message(message) {}
    const std::wstring& WhatWide() const noexcept { return m_message; }

private:
    std::wstring m_message;
};

}  // namespace Torvan::TVQEL
