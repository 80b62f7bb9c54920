// Sums, differences and products of times and sizes that take a number from outside (a server's
// max-age or keep-alive, a policy's period or count, a stored time, a caller's time-out): each
// result stops at the limit of its type instead of wrapping, so a hostile or damaged number gives
// the longest (or shortest) value the type holds, never one of the opposite sign.
#pragma once

#include <limits>
#include <type_traits>

namespace Ostrel {

template <class T>
constexpr T SaturatingAdd(T a, T b) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    if constexpr (std::is_signed_v<T>)
        return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else
        return std::numeric_limits<T>::max();
}

template <class T>
constexpr T SaturatingSub(T a, T b) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    T difference{};
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    if constexpr (std::is_signed_v<T>)
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    else
        return T{0};
}

template <class T>
constexpr T SaturatingMul(T a, T b) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    T product{};
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    if constexpr (std::is_signed_v<T>)
        return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else
        return std::numeric_limits<T>::max();
}

// `value` in the range of To: below it the lowest, above it the highest value To holds.
template <class To, class From>
constexpr To SaturatingCast(From value) noexcept {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    To out{};
    if (!__builtin_add_overflow(value, From{0}, &out)) return out;
    if constexpr (std::is_signed_v<From>)
        return value < 0 ? std::numeric_limits<To>::min() : std::numeric_limits<To>::max();
    else
        return std::numeric_limits<To>::max();
}

}  // namespace Ostrel
