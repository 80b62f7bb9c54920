/*
 * Implements the text helpers once as templates over the unit type and exposes them through narrow
 * and wide overloads. Length is the base: copying, duplicating and appending measure with it
 * first, then move the units and write the terminator themselves. Alloc and AllocMemory supply the
 * storage, which goes back through FreeMemory. Comparison works on its own, reading both texts in
 * step and treating the end of a bound like a terminator.
 */
#include "validation/core/BoundedText.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace validation {

void* AllocMemory(size_t bytes)
{
    // malloc may answer null for zero bytes, which callers would take for a lack of memory.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void FreeMemory(void* memory)
{
    std::free(memory);
}

namespace {

template <typename Unit>
const Unit* Safe(const Unit* text)
{
    // Static storage keeps the returned pointer valid after the call.
    static constexpr Unit empty[1] = {0};
    return text ? text : empty;
}

template <typename Unit>
size_t Length(const Unit* text, size_t bound)
{
    if (!text)
        return 0;
    size_t n = 0;
    // The bound is tested before the unit is read, so an unterminated buffer of exactly `bound`
    // units is not overrun.
    while (n < bound && text[n] != 0)
        ++n;
    return n;
}

template <typename Unit>
Unit* Alloc(Unit** out, size_t units)
{
    Unit* text = nullptr;
    // The division keeps units * sizeof(Unit) from wrapping to a small allocation.
    if (units != 0 && units <= kNoBound / sizeof(Unit)) {
        text = static_cast<Unit*>(AllocMemory(units * sizeof(Unit)));
        if (text)
            text[0] = 0;
    }
    if (out)
        *out = text;
    return text;
}

template <typename Unit>
void Move(Unit* destination, const Unit* source, size_t count)
{
    if (!destination || count == 0)
        return;
    if (!source)
        std::memset(destination, 0, count * sizeof(Unit));
    else
        std::memmove(destination, source, count * sizeof(Unit));
}

template <typename Unit>
size_t Copy(Unit* destination, size_t capacity, const Unit* source, size_t max)
{
    if (!destination || capacity == 0)
        return 0;
    // One unit is held back for the terminator: "abcdef" into a capacity of 4 leaves "abc" and
    // returns 3. The source is measured up to this limit, so it needs no terminator within it.
    size_t limit = capacity - 1 < max ? capacity - 1 : max;
    size_t n = Length(source, limit);
    Move(destination, source, n);
    destination[n] = 0;
    return n;
}

template <typename Unit>
Unit Upper(Unit unit)
{
    return unit >= 'a' && unit <= 'z' ? static_cast<Unit>(unit - ('a' - 'A')) : unit;
}

// Units compare as unsigned values, so the order does not depend on the signedness of char.
template <typename Unit, bool kFoldCase>
int Compare(const Unit* a, size_t aBound, const Unit* b, size_t bBound)
{
    a = Safe(a);
    b = Safe(b);
    // A text past its bound reads as zero, so "abc" with bound 2 equals "ab". The loop ends at the
    // first difference or when both texts end together, so neither is read beyond its end.
    for (size_t i = 0;; ++i) {
        Unit x = i < aBound ? a[i] : Unit{0};
        Unit y = i < bBound ? b[i] : Unit{0};
        if (kFoldCase) {
            x = Upper(x);
            y = Upper(y);
        }
        using Unsigned = std::make_unsigned_t<Unit>;
        if (static_cast<Unsigned>(x) != static_cast<Unsigned>(y))
            return static_cast<Unsigned>(x) < static_cast<Unsigned>(y) ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

}  // namespace

const char* SafeText(const char* text) { return Safe(text); }
const wchar_t* SafeText(const wchar_t* text) { return Safe(text); }
size_t TextLength(const char* text) { return Length(text, kNoBound); }
size_t TextLength(const wchar_t* text) { return Length(text, kNoBound); }
size_t BoundedLength(const char* text, size_t bound) { return Length(text, bound); }
size_t BoundedLength(const wchar_t* text, size_t bound) { return Length(text, bound); }
char* AllocText(char** out, size_t units) { return Alloc(out, units); }
wchar_t* AllocText(wchar_t** out, size_t units) { return Alloc(out, units); }

wchar_t* DuplicateBounded(const wchar_t* text, size_t bound)
{
    if (!text)
        return nullptr;
    size_t n = Length(text, bound);
    // Here n + 1 would wrap to 0 units.
    if (n == kNoBound)
        return nullptr;
    wchar_t* copy = Alloc<wchar_t>(nullptr, n + 1);
    if (copy) {
        Move(copy, text, n);
        copy[n] = 0;
    }
    return copy;
}

wchar_t* DuplicateText(const wchar_t* text) { return DuplicateBounded(text, kNoBound); }
void MoveUnits(char* destination, const char* source, size_t count) { Move(destination, source, count); }
void MoveUnits(wchar_t* destination, const wchar_t* source, size_t count) { Move(destination, source, count); }

size_t CopyBounded(char* destination, size_t capacity, const char* source, size_t max)
{
    return Copy(destination, capacity, source, max);
}

size_t CopyBounded(wchar_t* destination, size_t capacity, const wchar_t* source, size_t max)
{
    return Copy(destination, capacity, source, max);
}

size_t AppendBounded(wchar_t* destination, size_t capacity, const wchar_t* source, size_t max)
{
    if (!destination || capacity == 0)
        return 0;
    // The search stops at capacity - 1, so even a destination without a terminator leaves one unit
    // for Copy to terminate. With capacity 8 and "abc" in place, appending "defghij" finds end 3,
    // copies 4 units into the remaining 5 and returns 7.
    size_t end = Length(destination, capacity - 1);
    return end + Copy(destination + end, capacity - end, source, max);
}

int CompareNoCase(const char* a, size_t aBound, const char* b, size_t bBound)
{
    return Compare<char, true>(a, aBound, b, bBound);
}

int CompareNoCase(const wchar_t* a, size_t aBound, const wchar_t* b, size_t bBound)
{
    return Compare<wchar_t, true>(a, aBound, b, bBound);
}

int CompareExact(const char* a, size_t aBound, const char* b, size_t bBound)
{
    return Compare<char, false>(a, aBound, b, bBound);
}

int CompareExact(const wchar_t* a, size_t aBound, const wchar_t* b, size_t bBound)
{
    return Compare<wchar_t, false>(a, aBound, b, bBound);
}

bool EqualText(const wchar_t* a, const wchar_t* b)
{
    return CompareExact(a, kNoBound, b, kNoBound) == 0;
}

const wchar_t* FindLastUnit(const wchar_t* text, size_t bound, wchar_t unit)
{
    const wchar_t* found = nullptr;
    // The end is not known beforehand, so the scan runs forward and lets later matches replace
    // earlier ones. It stops before the terminator, so searching for a zero unit gives null.
    for (size_t i = 0; text && i < bound && text[i] != 0; ++i) {
        if (text[i] == unit)
            found = text + i;
    }
    return found;
}

char UpperAscii(char unit) { return Upper(unit); }
wchar_t UpperAscii(wchar_t unit) { return Upper(unit); }
bool IsDigit(char unit) { return unit >= '0' && unit <= '9'; }
bool IsDigit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

// Taking a 16-bit unit lets one function serve both widths; a wide unit above the ASCII range
// gives -1.
int HexDigit(uint16_t unit)
{
    if (unit >= '0' && unit <= '9')
        return unit - '0';
    if (unit >= 'a' && unit <= 'f')
        return unit - 'a' + 10;
    if (unit >= 'A' && unit <= 'F')
        return unit - 'A' + 10;
    return -1;
}

}  // namespace validation
