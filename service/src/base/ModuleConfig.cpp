/*
 * Decides which configuration record callers see: a registered one, held by pointer and not owned,
 * or the built-in default. The mutex guards only that choice; the reference from Get is used
 * outside it.
 */
#include "base/ModuleConfig.h"

namespace Torvan::TVQEL {

ModuleConfigHolder& ModuleConfigHolder::Instance() {
    static ModuleConfigHolder holder;
    return holder;
}

ModuleConfig& ModuleConfigHolder::Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active ? *m_active : m_default;
}

bool ModuleConfigHolder::IsActive() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active != nullptr;
}

void ModuleConfigHolder::Set(ModuleConfig* config, bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_active || force) m_active = config;
}

void ModuleConfigHolder::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = nullptr;
}

}  // namespace Torvan::TVQEL
