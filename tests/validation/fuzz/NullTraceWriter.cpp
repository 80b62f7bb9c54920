// The fuzz tree's trace writer: texts are rendered (so the formatter runs too) and dropped.
#include "validation/core/ValidationTrace.h"

namespace validation {

void WriteTraceText(TraceLevel, const wchar_t*) {}

}  // namespace validation
