#include "validation/core/ValidationTrace.h"

#include <atomic>
#include <cstdarg>

#include "validation/core/TextFormatter.h"

namespace validation {
namespace {

// Tests set their sink before the code they watch runs; production has none.
std::atomic<TraceSink> g_sink{nullptr};
std::atomic<void*> g_sinkContext{nullptr};

}  // namespace

void SetTraceSink(TraceSink sink, void* context)
{
    g_sinkContext.store(context);
    g_sink.store(sink);
}

void Trace(TraceLevel level, const wchar_t* format, ...)
{
    wchar_t text[kTraceTextUnits];
    va_list arguments;
    va_start(arguments, format);
    FormatWideV(text, kTraceTextUnits, format, arguments);
    va_end(arguments);
    WriteTraceText(level, text);
    if (TraceSink sink = g_sink.load())
        sink(level, text, g_sinkContext.load());
}

}  // namespace validation
