// What the HTTP clients write to the log about a request or response: header blocks with the
// request-token values masked, and bodies described by size and member names only, since they
// carry nonces, client ids and tokens.
#pragma once

#include <string>

namespace Torvan::TVQEL::HttpLogText {

// A "name: value\r\n" block with the value of every request-token header replaced by "****".
std::wstring MaskTokenHeaders(const std::wstring& headerBlock);

// "<n> characters", and for a JSON object also its top-level member names.
std::wstring DescribeBody(const std::wstring& body);

bool IsTokenHeader(const std::wstring& name);

}  // namespace Torvan::TVQEL::HttpLogText
