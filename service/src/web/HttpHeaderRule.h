// The rule every request header the service sends follows, whoever chose its name or value (an
// owner, a setting, an application, a server's entity tag, a stored event): a name of token
// characters, a value with none of the characters that could end a header line or hide one, and
// no added header in the place of one that the service or WinHTTP writes itself. A header that
// breaks it refuses its request; nothing is sent changed.
#pragma once

#include <string>
#include <vector>

namespace Torvan::TVQEL::HttpHeaderRule {

// Who chose the header's name: an added one may not take a reserved name.
enum class Origin { Added, Service };

struct OutgoingHeader {
    std::wstring name;
    std::wstring value;
    Origin origin = Origin::Added;
};

// Empty when the header may go out as it stands, otherwise why not, in words fit for a log line
// and an error record (the value is never quoted: it may hold anything).
std::wstring CheckHeader(const std::wstring& name, const std::wstring& value, Origin origin = Origin::Added);

// CheckHeader for each header in turn; the first refusal, or empty.
std::wstring CheckOutgoing(const std::vector<OutgoingHeader>& headers);

// The service's standard headers, the request-token headers and the transport headers.
bool IsReservedName(const std::wstring& name);

// The text with every character outside printable ASCII written as \uXXXX.
std::wstring Printable(const std::wstring& text);

}  // namespace Torvan::TVQEL::HttpHeaderRule
