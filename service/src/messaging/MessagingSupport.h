// What the messaging components share: the service URLs from discovery, this device's id from
// enrollment and the message-tracking log lines.
#pragma once

#include "base/TvErrorInfo.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class TvComponent;

namespace Messaging {

inline constexpr const wchar_t* kCommandTracker = L"QEL_CommandTracker";
inline constexpr const wchar_t* kNameService = L"QEL_LNS";
inline constexpr const wchar_t* kNotificationService = L"QEL_GNS";
inline constexpr const wchar_t* kMessagingService = L"QEL_MSG";
inline constexpr const wchar_t* kChannelLS = L"LS";
inline constexpr const wchar_t* kChannelPending = L"PENDING";

// The core application's URLs of the service, without fall-back to the core application and with
// a stale answer allowed; false (with `error` filled when given) when discovery has none.
bool GetServiceUrls(const std::wstring& serviceName, const TvComponent* parent, std::vector<std::wstring>& urls,
                    CTvErrorInfo* error = nullptr);

// The core application's device id; never an offline one.
bool GetDeviceId(bool cacheOnly, const TvComponent* parent, std::wstring& deviceId, CTvErrorInfo* error = nullptr);

// A text from outside as a log line shows it: the first 1,024 characters, followed by the full
// length when there are more, so that one huge answer never becomes one huge log line.
std::wstring ForLog(const std::wstring& text);

// A command document as a log line or a telemetry event names it: its "command_unique_id" and
// "command_type" and its length, never the document, which names the device ("key_value").
std::wstring CommandForLog(const std::wstring& json);

// One message-tracking line (track level, forwarded to telemetry). `message` is written as it
// stands, never used as a format; the reference and the context are cut as ForLog cuts.
void Track(const wchar_t* method, const wchar_t* channel, const std::wstring& referenceId,
           const std::wstring& context, const std::wstring& message);

// An id as one URL path segment or form value: every UTF-8 byte but the unreserved characters
// (letters, digits, "-", ".", "_", "~") as %XX.
std::wstring EscapeId(const std::wstring& id);

// Seconds since 1970-01-01 UTC.
std::int64_t Now();

}  // namespace Messaging
}  // namespace Torvan::TVQEL
