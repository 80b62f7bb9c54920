// Text helpers of the system data provider, also used by other providers.
#pragma once

#include <string>

namespace DAClient {

// Removes blanks, line feeds and carriage returns at both ends, in place.
void TrimWString(std::wstring& text);
// The number as "%f" prints it (six decimals).
std::wstring DoubleToWString(double value);

}  // namespace DAClient
