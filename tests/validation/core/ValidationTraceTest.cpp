// The library's trace: formatted texts reach a test's sink, long texts are cut, and the caller's
// last error survives.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

// Each text is kept as a wstring copy, so the checks do not depend on how long the sink's text
// pointer stays valid.
struct Captured {
    std::vector<std::pair<TraceLevel, std::wstring>> texts;
};

void Capture(TraceLevel level, const wchar_t* text, void* context)
{
    // The context is the Captured whose address the test gave to SetTraceSink.
    static_cast<Captured*>(context)->texts.emplace_back(level, text);
}

TEST(ValidationTrace, FormatsIntoTheSinkAndKeepsTheLastError)
{
    Captured captured;
    SetTraceSink(Capture, &captured);
    SetLastError(ERROR_FILE_NOT_FOUND);
    Trace(TraceLevel::Warning, L"%s failed with %u", L"step", 5u);
    // This is checked straight after the call, before anything else can change the thread's last
    // error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    std::wstring longText(2000, L'z');
    Trace(TraceLevel::Error, L"%s", longText.c_str());
    // The sink is removed while `captured` still exists, and the next Trace must add nothing to
    // the two texts.
    SetTraceSink(nullptr, nullptr);
    Trace(TraceLevel::Info, L"not captured");
    ASSERT_EQ(captured.texts.size(), 2u);
    EXPECT_EQ(captured.texts[0].first, TraceLevel::Warning);
    EXPECT_EQ(captured.texts[0].second, L"step failed with 5");
    // One unit of the limit goes to the terminator, so the 2000 units are cut to kTraceTextUnits -
    // 1.
    EXPECT_EQ(captured.texts[1].second, std::wstring(kTraceTextUnits - 1, L'z'));
}

}  // namespace
}  // namespace validation
