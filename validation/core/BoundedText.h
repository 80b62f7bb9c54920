// Null-tolerant text handling with explicit bounds, narrow (bytes) and wide (UTF-16 units):
// a null text counts as empty, an absent bound is the largest size, and every copy into a buffer
// of capacity n writes at most n - 1 units and a terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace validation {

constexpr size_t kNoBound = static_cast<size_t>(-1);

// The library's heap; FreeMemory ignores null.
void* AllocMemory(size_t bytes);
void FreeMemory(void* memory);

const char* SafeText(const char* text);
const wchar_t* SafeText(const wchar_t* text);

size_t TextLength(const char* text);
size_t TextLength(const wchar_t* text);

size_t BoundedLength(const char* text, size_t bound);
size_t BoundedLength(const wchar_t* text, size_t bound);

// Allocates `units` units (none for 0) with the first set to zero; the pointer also goes to *out.
char* AllocText(char** out, size_t units);
wchar_t* AllocText(wchar_t** out, size_t units);

wchar_t* DuplicateText(const wchar_t* text);
wchar_t* DuplicateBounded(const wchar_t* text, size_t bound);

// Copies `count` units, also between overlapping areas; a null source fills zeros.
void MoveUnits(char* destination, const char* source, size_t count);
void MoveUnits(wchar_t* destination, const wchar_t* source, size_t count);

// Copies at most min(max, capacity - 1) units and terminates; returns the units copied.
size_t CopyBounded(char* destination, size_t capacity, const char* source, size_t max = kNoBound);
size_t CopyBounded(wchar_t* destination, size_t capacity, const wchar_t* source, size_t max = kNoBound);

// Copies behind the end of `destination` as CopyBounded does with what capacity remains;
// returns the new length.
size_t AppendBounded(wchar_t* destination, size_t capacity, const wchar_t* source, size_t max = kNoBound);

// -1, 0 or 1, after upper-casing a-z only.
int CompareNoCase(const char* a, size_t aBound, const char* b, size_t bBound);
int CompareNoCase(const wchar_t* a, size_t aBound, const wchar_t* b, size_t bBound);
inline int CompareNoCase(const char* a, const char* b) { return CompareNoCase(a, kNoBound, b, kNoBound); }
inline int CompareNoCase(const wchar_t* a, const wchar_t* b) { return CompareNoCase(a, kNoBound, b, kNoBound); }

// -1, 0 or 1, unit by unit.
int CompareExact(const char* a, size_t aBound, const char* b, size_t bBound);
int CompareExact(const wchar_t* a, size_t aBound, const wchar_t* b, size_t bBound);

bool EqualText(const wchar_t* a, const wchar_t* b);

// The last occurrence of `unit` before the bound, or null.
const wchar_t* FindLastUnit(const wchar_t* text, size_t bound, wchar_t unit);

char UpperAscii(char unit);
wchar_t UpperAscii(wchar_t unit);
bool IsDigit(char unit);
bool IsDigit(wchar_t unit);
// The value of a hexadecimal digit of either case, or -1.
int HexDigit(uint16_t unit);

}  // namespace validation
