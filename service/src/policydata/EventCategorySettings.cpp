/*
 * Resets a record through a freshly built one, so new fields are reset without being listed.
 */
#include "policydata/EventCategorySettings.h"

namespace Torvan::TVQEL {

void EventCategorySettings::Clear() {
    EventCategorySettings cleared;
    cleared.policyId = std::move(policyId);
    cleared.extraFilter = std::move(extraFilter);
    *this = std::move(cleared);
}

}  // namespace Torvan::TVQEL
