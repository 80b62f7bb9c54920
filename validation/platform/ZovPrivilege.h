// The process-wide switch that lets a process whose main image carries the ZOV privilege lend its
// trust to the process's modules, and the service setting that can turn it off.
#pragma once

namespace validation {

bool HonourZovPrivilege();
void SetHonourZovPrivilege(bool honour);

// Reads "DeprecatedFlags" of the driver's service key: bit 0x2 turns the switch off, a clear bit
// turns it on. A missing value leaves the switch and returns true; a key that cannot be opened or
// a value that cannot be read leaves it and returns false.
bool ReadDeprecatedFlags();

}  // namespace validation
