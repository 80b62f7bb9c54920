// Compile-time source-file names for log calls: the last folder and the file name joined by a
// backslash ("src\Foo.cpp"), so that no build machine's path ends up in a binary or a log line.
#pragma once

#include <cstddef>

namespace Torvan::TVQEL::detail {

template <std::size_t N>
struct WideSourcePath {
    wchar_t text[N]{};

    constexpr explicit WideSourcePath(const char (&path)[N]) {
        std::size_t start = 0, separators = 0;
        for (std::size_t i = N - 1; i-- > 0;) {
            if (path[i] == '/' || path[i] == '\\') {
                if (++separators == 2) {
                    start = i + 1;
                    break;
                }
            }
        }
        std::size_t out = 0;
        for (std::size_t i = start; i + 1 < N; ++i) text[out++] = path[i] == '/' ? L'\\' : static_cast<wchar_t>(path[i]);
        text[out] = L'\0';
    }
};

}  // namespace Torvan::TVQEL::detail

#define QEL_WFILE                                                                   \
    ([]() -> const wchar_t* {                                                       \
        static constexpr ::Torvan::TVQEL::detail::WideSourcePath qelSource(__FILE__); \
        return qelSource.text;                                                      \
    }())
