// The crash values under the product key that a crashing host process writes and the "report"
// process reads, serialised across processes by a named event.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan::TVQEL::CrashReportStore {

inline constexpr const wchar_t* kEventName = L"{7F0292CC-DE59-4465-9904-A2CC09151A3F}";
// Another process holding the event must not block a crashing process for good.
inline constexpr std::uint32_t kEventWaitMs = 10000;

// Raises "TotalExceptions" by one; false when the event cannot be made or taken in time.
bool Write(const std::wstring& message, const std::wstring& module, std::int64_t time);
// A value that cannot be read leaves its output empty; the time is -1 when empty.
bool Read(std::wstring& message, std::wstring& module, std::int64_t& time);

}  // namespace Torvan::TVQEL::CrashReportStore
