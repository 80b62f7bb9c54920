/*
 * Stores the pairs in call order; a null name becomes an empty text.
 */
#include "FT/DataItem.h"

namespace DAClient {

bool CDataItem::Set(const wchar_t* name, const wchar_t* value) {
    if (!value) return false;
    m_items.emplace_back(name ? name : L"", value);
    return true;
}

}  // namespace DAClient
