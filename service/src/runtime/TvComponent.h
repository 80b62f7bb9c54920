// Base of every named service component: the component's name and its module's name, which the
// component puts into its log calls and instrumentation origins.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

class TvComponent {
public:
    // Derived constructors pass an empty name and "unknown" and then assign their own texts.
    TvComponent(std::wstring name, std::wstring module, int flag)
        : m_name(std::move(name)), m_module(std::move(module)), m_flag(static_cast<std::uint8_t>(flag)) {}

    std::wstring m_name;
    std::wstring m_module;
    std::uint8_t m_flag;            // the scheduled-task base sets it to 1
    void* m_reference = nullptr;   // for the derived classes; the base never reads it
};

}  // namespace Torvan::TVQEL
