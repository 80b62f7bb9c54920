// Timing helpers of the validation benchmarks: one run in milliseconds, the median of runs, and
// the stop of a benchmark whose set-up or run went wrong (a figure of the wrong work is worse
// than none).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace validation::benchmark {

// Says what failed and ends the program with 1 when `ok` is false.
inline void RequireOrStop(bool ok, const char* format, ...)
{
    if (ok)
        return;
    std::fprintf(stderr, "benchmark stopped: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

inline double Milliseconds(const std::function<bool()>& work)
{
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const bool done = work();
    QueryPerformanceCounter(&end);
    RequireOrStop(done, "a measured run did not do its work");
    return 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

inline double Median(std::vector<double> values)
{
    RequireOrStop(!values.empty(), "no runs to take a median of");
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace validation::benchmark
