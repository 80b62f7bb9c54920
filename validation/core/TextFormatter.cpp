/*
 * Implements printf-style formatting for wide and narrow text in one template, Format,
 * instantiated once per output unit. Format copies literal units through, gathers the flags,
 * width, precision and length of each directive, takes the matching argument and hands it to a Put
 * helper, which does the padding. The output ends up in an Output object, which counts every unit
 * but stores only those that fit, so the returned length describes the complete text even when the
 * buffer cuts it. FormatOnHeap builds on that count: it formats into a local buffer first and runs
 * a second pass only when the text did not fit.
 */
#include "validation/core/TextFormatter.h"

#include <cstdint>

#include "validation/core/BoundedText.h"

namespace validation {
namespace {

// Collects output units: every unit counts, only those that fit before the terminator are kept.
template <typename Unit>
class Output {
public:
    // A null buffer counts as capacity 0, so such a call stores nothing and only measures the
    // length.
    Output(Unit* buffer, size_t capacity) : buffer_(buffer), capacity_(buffer ? capacity : 0) {}

    void Put(uint32_t unit)
    {
        // Keeps one unit free for the terminator. With capacity 4, "hello" stores "hel" and still
        // counts 5.
        if (count_ + 1 < capacity_)
            buffer_[count_] = static_cast<Unit>(unit);
        ++count_;
    }

    // One character value in this output's encoding.
    void PutCharacter(int64_t value);

    // Must run once after the last Put, because nothing before it terminates the text. The
    // terminator goes behind the text, or into the last unit when the text was cut; capacity 0
    // writes nothing. The returned count excludes the terminator.
    size_t Finish()
    {
        if (capacity_ != 0)
            buffer_[count_ < capacity_ - 1 ? count_ : capacity_ - 1] = 0;
        return count_;
    }

    size_t Count() const { return count_; }

private:
    Unit* buffer_;
    size_t capacity_;
    size_t count_ = 0;
};

// UTF-16: a surrogate pair above 0xFFFF; 0xFFFF for negative values (narrow bytes above 0x7F)
// and for values past the last code point.
template <>
void Output<wchar_t>::PutCharacter(int64_t value)
{
    if (value < 0 || value > 0x10FFFF) {
        Put(0xFFFF);
    } else if (value > 0xFFFF) {
        // 0x1F600 leaves 0xF600 here, which gives the pair 0xD83D 0xDE00.
        uint32_t v = static_cast<uint32_t>(value) - 0x10000;
        Put(0xD800 | (v >> 10));
        Put(0xDC00 | (v & 0x3FF));
    } else {
        Put(static_cast<uint32_t>(value));
    }
}

// UTF-8 of up to six bytes; 0xFF for negative values and for values from 0x7FFFFFFF on.
template <>
void Output<char>::PutCharacter(int64_t value)
{
    if (value < 0 || value >= 0x7FFFFFFF) {
        Put(0xFF);
        return;
    }
    uint32_t v = static_cast<uint32_t>(value);
    if (v < 0x80) {
        Put(v);
        return;
    }
    // Number of continuation bytes, each carrying six bits. 0x20AC needs 2: the lead is 0xE0 |
    // 0x2, followed by 0x82 and 0xAC.
    int trailing = v < 0x800 ? 1 : v < 0x10000 ? 2 : v < 0x200000 ? 3 : v < 0x4000000 ? 4 : 5;
    static constexpr uint32_t kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    Put(kLead[trailing] | (v >> (6 * trailing)));
    for (int i = trailing - 1; i >= 0; --i)
        Put(0x80 | ((v >> (6 * i)) & 0x3F));
}

// Bits gathered from a directive, in any order and with repeats allowed. Two of them yield to
// others when the output is built: kLeft cancels kZero, and kSign wins over kBlank.
enum Flag : unsigned {
    kLeft = 1,
    kSign = 2,
    kBlank = 4,
    kPrefix = 8,
    kZero = 16,
};

// Bits of a number or width of a character, 0 when no length letter was given.
struct Length {
    int numberBits = 0;
    int characterBits = 0;
};

// What stands between the percent sign and the length letters. Width 0 means no padding; precision
// has a meaning only while hasPrecision is set, because an explicit precision of 0 differs from
// none.
struct Directive {
    unsigned flags = 0;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
};

template <typename Unit>
void Fill(Output<Unit>& out, size_t count, char unit)
{
    for (size_t i = 0; i < count; ++i)
        out.Put(static_cast<unsigned char>(unit));
}

// Writes an integer from its magnitude and a separate sign. The order is fixed: space padding,
// sign or base prefix, zero padding, precision zeros, digits, then the padding of a left-aligned
// field.
template <typename Unit>
void PutNumber(Output<Unit>& out, const Directive& directive, uint64_t magnitude, bool negative, unsigned base,
               bool upper, bool isSigned)
{
    // The longest case is a 64-bit value in octal, 22 digits. They are collected lowest first and
    // written out backwards below.
    char digits[24];
    size_t count = 0;
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[count++] = alphabet[v % base];
    // The loop above yields no digit for 0, so the default minimum of 1 supplies the single "0".
    // With an explicit precision of 0, the value 0 prints no digits.
    size_t minimum = directive.hasPrecision ? directive.precision : 1;
    size_t zeros = count < minimum ? minimum - count : 0;

    char prefix[3] = {};
    size_t prefixLength = 0;
    if (isSigned && negative)
        prefix[prefixLength++] = '-';
    else if (isSigned && (directive.flags & kSign))
        prefix[prefixLength++] = '+';
    else if (isSigned && (directive.flags & kBlank))
        prefix[prefixLength++] = ' ';
    // Zero gets no base prefix. Octal adds its "0" only when the precision has not already put one
    // in front: 8 prints as "010" with %#o, but as "0010" with %#.4o.
    if ((directive.flags & kPrefix) && magnitude != 0) {
        if (base == 8 && zeros == 0) {
            prefix[prefixLength++] = '0';
        } else if (base == 16) {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upper ? 'X' : 'x';
        }
    }
    size_t length = prefixLength + zeros + count;
    size_t pad = directive.width > length ? directive.width - length : 0;
    // Zero padding goes between prefix and digits, so -42 with %05d gives "-0042". A precision
    // turns it off: 5 with %08.3d gives five spaces and "005".
    bool zeroFill = (directive.flags & kZero) && !(directive.flags & kLeft) && !directive.hasPrecision;
    if (!(directive.flags & kLeft) && !zeroFill)
        Fill(out, pad, ' ');
    for (size_t i = 0; i < prefixLength; ++i)
        out.Put(static_cast<unsigned char>(prefix[i]));
    if (zeroFill)
        Fill(out, pad, '0');
    Fill(out, zeros, '0');
    while (count != 0)
        out.Put(static_cast<unsigned char>(digits[--count]));
    if (directive.flags & kLeft)
        Fill(out, pad, ' ');
}

// A narrow text's bytes are signed values, so bytes above 0x7F come out as the replacement unit;
// a wide text goes out unit by unit.
template <typename Unit, typename Source>
void PutText(Output<Unit>& out, const Directive& directive, const Source* text)
{
    // Precision and width both count units of the source text, not of the output. A wide text of 3
    // units in a narrow format is padded as 3, however many bytes its characters take in UTF-8.
    size_t length = BoundedLength(text, directive.hasPrecision ? directive.precision : kNoBound);
    size_t pad = directive.width > length ? directive.width - length : 0;
    if (!(directive.flags & kLeft))
        Fill(out, pad, ' ');
    for (size_t i = 0; i < length; ++i) {
        if constexpr (sizeof(Source) == 1)
            out.PutCharacter(static_cast<signed char>(text[i]));
        else
            out.PutCharacter(static_cast<uint16_t>(text[i]));
    }
    if (directive.flags & kLeft)
        Fill(out, pad, ' ');
}

template <typename Unit>
void PutOneCharacter(Output<Unit>& out, const Directive& directive, int64_t value)
{
    // The character counts as one column, even when its encoding takes several units.
    size_t pad = directive.width > 1 ? directive.width - 1 : 0;
    if (!(directive.flags & kLeft))
        Fill(out, pad, ' ');
    out.PutCharacter(value);
    if (directive.flags & kLeft)
        Fill(out, pad, ' ');
}

// Stops at the first difference, so it does not read past the terminator of the format.
template <typename FormatUnit>
bool StartsWith(const FormatUnit* at, const char* text)
{
    for (; *text; ++text, ++at) {
        if (*at != static_cast<FormatUnit>(*text))
            return false;
    }
    return true;
}

template <typename FormatUnit>
size_t ReadDecimal(const FormatUnit*& at)
{
    size_t value = 0;
    while (*at >= '0' && *at <= '9') {
        size_t digit = static_cast<size_t>(*at - '0');
        // Sticks at kNoBound instead of wrapping around when the number is too large.
        value = value > (kNoBound - digit) / 10 ? kNoBound : value * 10 + digit;
        ++at;
    }
    return value;
}

// Reads an integer argument of the given width; 0 bits means the default of 32.
uint64_t TakeUnsigned(va_list& arguments, int bits)
{
    if (bits == 64)
        return va_arg(arguments, unsigned long long);
    // Arguments narrower than int are promoted when passed through "...", so they are read at full
    // width and cut afterwards: 0x12345 with %hx prints 2345.
    unsigned value = va_arg(arguments, unsigned);
    if (bits == 16)
        return static_cast<uint16_t>(value);
    if (bits == 8)
        return static_cast<uint8_t>(value);
    return value;
}

int64_t TakeSigned(va_list& arguments, int bits)
{
    if (bits == 64)
        return va_arg(arguments, long long);
    int value = va_arg(arguments, int);
    // The cast also restores the sign of the narrow type: 200 taken with 8 bits becomes -56.
    if (bits == 16)
        return static_cast<int16_t>(value);
    if (bits == 8)
        return static_cast<int8_t>(value);
    return value;
}

// Output units are UTF-16 when the format is wide and UTF-8 when it is narrow; the default width
// of c and s follows the format's own.
template <typename Unit>
size_t Format(Unit* buffer, size_t capacity, const Unit* format, va_list arguments)
{
    constexpr bool kWide = sizeof(Unit) != 1;
    Output<Unit> out(buffer, capacity);
    va_list args;
    // Works on a copy, so the caller's list is not advanced. The copy is also a true va_list
    // object, which the Take functions need for their reference parameter, since a va_list
    // parameter may have decayed to a pointer.
    va_copy(args, arguments);
    const Unit* at = SafeText(format);
    while (*at) {
        if (*at != '%') {
            // Literal units bypass PutCharacter, so UTF-8 or UTF-16 already present in the format
            // passes through unchanged. The unsigned cast keeps narrow bytes from being
            // sign-extended.
            out.Put(kWide ? static_cast<uint32_t>(*at) : static_cast<unsigned char>(*at));
            ++at;
            continue;
        }
        ++at;
        if (*at == '%') {
            out.Put('%');
            ++at;
            continue;
        }
        Directive directive;
        // Runs before the width is read, so a leading 0 is taken as a flag: %08x means kZero with
        // width 8.
        for (;; ++at) {
            if (*at == '-')
                directive.flags |= kLeft;
            else if (*at == '+')
                directive.flags |= kSign;
            else if (*at == ' ')
                directive.flags |= kBlank;
            else if (*at == '#')
                directive.flags |= kPrefix;
            else if (*at == '0')
                directive.flags |= kZero;
            else
                break;
        }
        if (*at == '*') {
            int width = va_arg(args, int);
            if (width < 0) {
                directive.flags |= kLeft;
                // Widened before negation, because the smallest int has no positive counterpart in
                // 32 bits. A width argument of -5 means left-aligned in 5 columns.
                directive.width = static_cast<size_t>(-static_cast<int64_t>(width));
            } else {
                directive.width = static_cast<size_t>(width);
            }
            ++at;
        } else {
            directive.width = ReadDecimal(at);
        }
        if (*at == '.') {
            ++at;
            directive.hasPrecision = true;
            if (*at == '*') {
                int precision = va_arg(args, int);
                // A negative precision argument counts as no precision at all.
                directive.hasPrecision = precision >= 0;
                directive.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
                ++at;
            } else {
                directive.precision = ReadDecimal(at);
            }
        }
        Length length;
        // Has to be tested before the single l, which would otherwise consume one letter and leave
        // the second as the conversion.
        if (StartsWith(at, "ll")) {
            length.numberBits = 64;
            at += 2;
        } else if (*at == 'h') {
            length = {16, 8};
            ++at;
        } else if (*at == 'l' || *at == 'L') {
            // l stands for 32 bits, the size of long on Windows, and for wide characters with c
            // and s.
            length = {32, 16};
            ++at;
        } else if (StartsWith(at, "I64")) {
            length.numberBits = 64;
            at += 3;
        } else if (StartsWith(at, "I32")) {
            length = {32, 16};
            at += 3;
        } else if (StartsWith(at, "I16")) {
            length = {16, 16};
            at += 3;
        } else if (StartsWith(at, "I8")) {
            length = {8, 8};
            at += 2;
        }
        Unit conversion = *at;
        // The format ended inside a directive. Leaving here keeps the reader from stepping over
        // the terminator; the text produced so far is kept.
        if (conversion == 0)
            break;
        ++at;
        switch (conversion) {
        case 'd':
        case 'i': {
            int64_t value = TakeSigned(args, length.numberBits);
            // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose
            // magnitude does not fit int64_t.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            PutNumber(out, directive, magnitude, value < 0, 10, false, true);
            break;
        }
        case 'u':
            PutNumber(out, directive, TakeUnsigned(args, length.numberBits), false, 10, false, false);
            break;
        case 'o':
            PutNumber(out, directive, TakeUnsigned(args, length.numberBits), false, 8, false, false);
            break;
        case 'x':
        case 'X':
            PutNumber(out, directive, TakeUnsigned(args, length.numberBits), false, 16, conversion == 'X', false);
            break;
        case 'p':
        case 'P': {
            Directive pointer = directive;
            // Pointers print as 16 digits with leading zeros unless the format sets a precision,
            // so null appears as 16 zeros.
            if (!pointer.hasPrecision) {
                pointer.hasPrecision = true;
                pointer.precision = 16;
            }
            uint64_t value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            PutNumber(out, pointer, value, false, 16, conversion == 'P', false);
            break;
        }
        case 'c':
        case 'C':
        case 'w': {
            int bits = length.characterBits;
            if (bits == 0)
                bits = (conversion == 'c') == kWide ? 16 : 8;
            // w is 16 bits whatever the length letters say.
            if (conversion == 'w')
                bits = 16;
            int value = va_arg(args, int);
            // An 8-bit character is sign-extended, so a byte above 0x7F turns negative and
            // PutCharacter writes its replacement unit. Other values keep all 32 bits, which lets
            // a single argument carry a code point above 0xFFFF.
            PutOneCharacter(out, directive, bits == 8 ? static_cast<int64_t>(static_cast<signed char>(value))
                                                      : static_cast<int64_t>(static_cast<uint32_t>(value)));
            break;
        }
        case 's':
        case 'S': {
            int bits = length.characterBits;
            if (bits == 0)
                bits = (conversion == 's') == kWide ? 16 : 8;
            if (bits == 8)
                PutText(out, directive, va_arg(args, const char*));
            else
                PutText(out, directive, va_arg(args, const wchar_t*));
            break;
        }
        case 'n': {
            void* target = va_arg(args, void*);
            // Counts the complete output so far, including units that did not fit the buffer.
            size_t produced = out.Count();
            if (!target)
                break;
            // The length letters set the size of the store. Without any, 64 bits are written, so
            // the target must have room for eight bytes.
            switch (length.numberBits) {
            case 8: *static_cast<int8_t*>(target) = static_cast<int8_t>(produced); break;
            case 16: *static_cast<int16_t*>(target) = static_cast<int16_t>(produced); break;
            case 32: *static_cast<int32_t*>(target) = static_cast<int32_t>(produced); break;
            default: *static_cast<int64_t*>(target) = static_cast<int64_t>(produced); break;
            }
            break;
        }
        // No argument is consumed here. Floating-point conversions such as f end up here too, and
        // a later directive would then read the argument meant for them.
        default:
            // An unknown conversion ends the conversion and prints nothing.
            break;
        }
    }
    va_end(args);
    return out.Finish();
}

template <typename Unit>
Unit* FormatOnHeap(const Unit* format, va_list arguments)
{
    constexpr size_t kLocal = sizeof(Unit) == 1 ? kFormatAllocNarrowBytes : kFormatAllocWideUnits;
    Unit local[kLocal];
    va_list again;
    // Holds the arguments at their start for the second pass.
    va_copy(again, arguments);
    size_t length = Format(local, kLocal, format, arguments);
    Unit* text = nullptr;
    // The length excludes the terminator, so a wide text of 149 units still fits the 150 of the
    // local buffer, while one of 150 needs the second pass.
    if (length < kLocal) {
        // The extra unit carries the terminator along with the text.
        if (AllocText(&text, length + 1))
            MoveUnits(text, local, length + 1);
    } else if (length < kNoBound && AllocText(&text, length + 1)) {
        // The block has exactly the measured size, so the arguments must yield the same text in
        // both passes.
        Format(text, length + 1, format, again);
    }
    va_end(again);
    return text;
}

}  // namespace

size_t FormatWideV(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list arguments)
{
    return Format(buffer, capacity, format, arguments);
}

size_t FormatWide(wchar_t* buffer, size_t capacity, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    size_t length = Format(buffer, capacity, format, arguments);
    va_end(arguments);
    return length;
}

size_t FormatNarrowV(char* buffer, size_t capacity, const char* format, va_list arguments)
{
    return Format(buffer, capacity, format, arguments);
}

size_t FormatNarrow(char* buffer, size_t capacity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    size_t length = Format(buffer, capacity, format, arguments);
    va_end(arguments);
    return length;
}

wchar_t* FormatAlloc(const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    wchar_t* text = FormatOnHeap(format, arguments);
    va_end(arguments);
    return text;
}

char* FormatAlloc(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = FormatOnHeap(format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace validation
