// Reads one named string of a version resource (the VS_VERSION_INFO block) in a chosen language.
#pragma once

#include <cstdint>

#include "validation/core/ValidationRecords.h"

namespace validation {

// `languageId` 0 takes the first string table. *inOutLength gives the buffer's capacity in bytes
// and receives the value's size in bytes (terminator counted).
bool QueryVersionString(uint32_t blockSize, const uint8_t* block, uint16_t languageId, const Utf16Unit* keyName,
                        uint32_t* inOutLength, Utf16Unit* buffer);

}  // namespace validation
