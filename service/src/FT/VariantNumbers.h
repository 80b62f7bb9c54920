// Numbers out of WMI variants: WMI hands its unsigned 8-, 16- and 32-bit properties over as
// signed 32-bit variants, and the providers must tell a number from a null or a text.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

namespace DAClient {

// True for a 32-bit integer variant (VT_I4, VT_UI4, VT_INT, VT_UINT), with its bits in value.
bool VariantInt32(const VARIANT& variant, std::int32_t& value);
// Any integer variant as its low 32 bits; 0 for a variant that holds no integer.
std::int32_t VariantLowBits(const VARIANT& variant);

}  // namespace DAClient
