/*
 * Reads integers out of variants by their type tag, without converting texts or other types.
 * VariantLowBits handles the 8-, 16- and 64-bit tags itself and leaves the rest to VariantInt32.
 */
#include "FT/VariantNumbers.h"

namespace DAClient {

bool VariantInt32(const VARIANT& variant, std::int32_t& value) {
    switch (variant.vt) {
    case VT_I4: value = variant.lVal; return true;
    // The bits are kept, so 4294967295 comes out as -1; cast back to unsigned to recover it.
    case VT_UI4: value = static_cast<std::int32_t>(variant.ulVal); return true;
    case VT_INT: value = variant.intVal; return true;
    case VT_UINT: value = static_cast<std::int32_t>(variant.uintVal); return true;
    default: return false;
    }
}

std::int32_t VariantLowBits(const VARIANT& variant) {
    switch (variant.vt) {
    case VT_I1: return variant.cVal;
    case VT_UI1: return variant.bVal;
    case VT_I2: return variant.iVal;
    case VT_UI2: return variant.uiVal;
    // The upper half is dropped: 0x100000001 gives 1.
    case VT_I8: return static_cast<std::int32_t>(variant.llVal);
    case VT_UI8: return static_cast<std::int32_t>(variant.ullVal);
    default: {
        std::int32_t value = 0;
        return VariantInt32(variant, value) ? value : 0;
    }
    }
}

}  // namespace DAClient
