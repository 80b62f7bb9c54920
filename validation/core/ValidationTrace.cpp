#include "validation/core/ValidationTrace.h"

#include <atomic>
#include <cstdarg>

#include "validation/core/TextFormatter.h"

namespace validation {
namespace {

struct SinkSlot {
    TraceSink sink;
    void* context;
};

std::atomic<const SinkSlot*> g_sink{nullptr};
SinkSlot g_slots[2];
std::atomic<unsigned> g_nextSlot{0};

}  // namespace

void SetTraceSink(TraceSink sink, void* context)
{
    if (!sink) {
        g_sink.store(nullptr);
        return;
    }
    // Two alternating slots, so a trace running while a test swaps its sink reads a whole one.
    SinkSlot* slot = &g_slots[g_nextSlot.fetch_add(1) % 2];
    slot->sink = sink;
    slot->context = context;
    g_sink.store(slot);
}

void Trace(TraceLevel level, const wchar_t* format, ...)
{
    wchar_t text[kTraceTextUnits];
    va_list arguments;
    va_start(arguments, format);
    FormatWideV(text, kTraceTextUnits, format, arguments);
    va_end(arguments);
    WriteTraceText(level, text);
    if (const SinkSlot* slot = g_sink.load())
        slot->sink(level, text, slot->context);
}

}  // namespace validation
