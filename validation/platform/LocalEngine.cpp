#include "validation/platform/LocalEngine.h"

namespace validation {

LocalEngine& Engine()
{
    static LocalEngine engine;
    return engine;
}

}  // namespace validation
