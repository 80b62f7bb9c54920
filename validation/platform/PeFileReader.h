// The PE reader over a file handle: native reads at offsets, the native size query, the heap.
#pragma once

#include <windows.h>

#include "validation/core/PeReader.h"

namespace validation {

void InitPeReaderForFile(PeReader* reader, HANDLE file);

}  // namespace validation
