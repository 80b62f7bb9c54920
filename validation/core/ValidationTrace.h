// The library's diagnostic trace: constant formats rendered with FormatWide and handed to the
// platform's writer (ETW under the provider "Torvan\TvnZkrDll"). Tracing never fails towards the
// caller: a text that does not fit is cut, a writer that fails is ignored.
#pragma once

#include <cstdint>

namespace validation {

enum class TraceLevel : uint8_t {
    Error = 2,
    Warning = 3,
    Info = 4,
    Verbose = 5,
};

// Units of one rendered trace text, terminator included.
constexpr unsigned kTraceTextUnits = 512;

void Trace(TraceLevel level, const wchar_t* format, ...);

// Receives every rendered text besides the platform writer; null removes it. For tests.
using TraceSink = void (*)(TraceLevel level, const wchar_t* text, void* context);
void SetTraceSink(TraceSink sink, void* context);

// Supplied by the platform: writes one rendered text.
void WriteTraceText(TraceLevel level, const wchar_t* text);

}  // namespace validation
