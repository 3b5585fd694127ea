// Bounded printf-style formatter, one engine for 8-bit and 16-bit text.
// Rules that differ from printf on purpose: "." continues the width ("%5.2d"
// has width 52), "%p" prints the low 32 bits, floating conversions consume
// their argument and print nothing, a string that does not fit is cut to
// "..." and fails the call, and a cut at the buffer end outside a conversion
// is no error and leaves no terminator.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ravn/master/osal_format.h"

namespace {

// Expands a format text and a va_list into a caller's buffer of known size, with the same
// templates serving char and char16_t. format() walks the text, stores plain characters itself and
// hands numbers and strings the rest of the buffer through int_to_string and copy_string. Both
// return the characters written without the terminator, or kError, which ends the whole call.
// Because the position advances by that count only, the next piece overwrites the previous
// terminator. The extern "C" functions pick the character type and manage the va_list.
constexpr uint32_t kError = ECAT_FORMAT_ERROR;
// The parsed width saturates here instead of wrapping to a small one. For a number, such a width
// then fails the room check in int_to_string.
constexpr uint32_t kMaxWidth = 0xFFFFFFFFu;

template <typename C>
constexpr const C* null_text();
template <>
constexpr const char* null_text<char>() { return "(null)"; }
template <>
constexpr const char16_t* null_text<char16_t>() { return u"(null)"; }

// The text must be terminated: copy_string measures all of it, even when only a few characters
// will fit.
template <typename C>
size_t text_length(const C* text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Returns the length without the terminator, or kError after a cut. With room 6, "abcdef" does not
// fit: keep is 2, and "ab..." plus the terminator fill the six places exactly.
template <typename C>
uint32_t copy_string(C* out, uint32_t room, const C* text) {
    if (out == nullptr) {
        return kError;
    }
    if (text == nullptr) {
        // A null text given directly becomes an empty string of length 0. "%s" prints "(null)"
        // instead because format() swaps in that text before calling.
        text = null_text<C>() + 6;  // the empty string at its end
    }
    const size_t length = text_length(text);
    // Strictly less, since the terminator needs a place too; the loop below copies it by running
    // up to and including length.
    if (length < room) {
        for (size_t i = 0; i <= length; ++i) {
            out[i] = text[i];
        }
        return static_cast<uint32_t>(length);
    }
    // Three dots and a terminator need four places. With one to three the result is an empty
    // string, and with none the buffer is not touched.
    if (room >= 4) {
        const uint32_t keep = room - 4;
        for (uint32_t i = 0; i < keep; ++i) {
            out[i] = text[i];
        }
        out[keep] = out[keep + 1] = out[keep + 2] = C('.');
        out[keep + 3] = 0;
    } else if (room >= 1) {
        out[0] = 0;
    }
    return kError;
}

// The width counts digits only: fill, then "-", then the digits.
template <typename C>
uint32_t int_to_string(uint32_t value, C* out, uint32_t room, uint32_t width, C pad, uint32_t base,
                       bool negative, bool upper) {
    // Bases beyond 16 have no digits here and base 1 would never end.
    if (room < 1 || base < 2 || base > 16 || out == nullptr || (negative && room < 2)) {
        return kError;
    }
    // Negating in unsigned arithmetic is defined for every value: 0xFFFFFFFB gives 5, and
    // 0x80000000 gives 2147483648, which a signed negation could not hold.
    uint32_t magnitude = negative ? 0u - value : value;
    // 32 digits are the longest case, a full 32-bit value in base 2. They are collected lowest
    // digit first and copied out backwards at the end.
    C digits[32];
    uint32_t count = 0;
    // The body runs at least once, so zero still yields the digit "0".
    do {
        const uint32_t d = magnitude % base;
        digits[count++] = static_cast<C>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + (d - 10));
        magnitude /= base;
    } while (magnitude != 0);
    // Summed in 64 bits so that a huge width cannot wrap past the room check. For -5 with width 4,
    // fill is 3 and total is 5, so room 6 is needed for "   -5".
    const uint64_t fill = width > count ? width - count : 0;
    const uint64_t total = fill + (negative ? 1 : 0) + count;
    // Tested before the first write, so a number that does not fit leaves the buffer unchanged.
    if (total + 1 > room) {
        return kError;
    }
    C* p = out;
    for (uint64_t i = 0; i < fill; ++i) {
        *p++ = pad;
    }
    if (negative) {
        *p++ = C('-');
    }
    while (count > 0) {
        *p++ = digits[--count];
    }
    *p = 0;
    return static_cast<uint32_t>(total);
}

// Returns the characters written without the terminator, or kError. After an error the buffer
// keeps what was written so far, possibly without a terminator, so its content should not be used
// as a string.
template <typename C>
uint32_t format(C* buffer, uint32_t size, const C* fmt, va_list args) {
    if (buffer == nullptr || fmt == nullptr) {
        return kError;
    }
    if (*fmt == 0) {
        if (size >= 1) {
            buffer[0] = 0;
        }
        return 0;
    }
    // Without any room a non-empty format is a cut at the buffer end, not an error, and no
    // argument is read.
    if (size < 1) {
        return 0;
    }
    uint32_t pos = 0;
    // Runs one step into the rest of the buffer; false when it did not fit.
    auto step = [&](uint32_t written) {
        if (written == kError) {
            return false;
        }
        pos += written;
        return true;
    };

    while (*fmt != 0) {
        if (*fmt != C('%')) {
            // With size 3, "abcd" stores "abc" and returns 3.
            if (pos >= size) {
                return pos;  // cut without error, no terminator
            }
            buffer[pos++] = *fmt++;
            continue;
        }
        ++fmt;
        // A lone "%" at the end fails. Having at least one free place here is also what lets "%c"
        // and "%%" store their character without a check of their own.
        if (*fmt == 0 || pos >= size) {
            return kError;
        }

        bool alternate = false;
        bool flag_seen = false;  // any flag other than the ignored " +-"
        C pad = C(' ');
        uint32_t width = 0;
        C size_letter = 0;
        bool converted = false;
        // Reads flags until a conversion letter is done. The terminator of the format falls into
        // the default case, so the scan cannot run past the end.
        while (!converted) {
            const C c = *fmt++;
            switch (c) {
                case C(' '):
                case C('+'):
                case C('-'):
                    // These three are accepted only ahead of other flags and change nothing:
                    // "%-5d" still fills on the left, while "%5-d" fails.
                    if (flag_seen) return kError;
                    break;
                case C('#'):
                    if (flag_seen) return kError;
                    alternate = true;
                    flag_seen = true;
                    break;
                case C('0'):
                case C('1'):
                case C('2'):
                case C('3'):
                case C('4'):
                case C('5'):
                case C('6'):
                case C('7'):
                case C('8'):
                case C('9'):
                    // A zero selects zero padding only as the first flag, as in "%08x". In "%10d"
                    // the 1 has already set flag_seen, so the 0 is a width digit.
                    if (c == C('0') && !flag_seen) {
                        pad = C('0');
                    } else {
                        const uint64_t w = uint64_t{width} * 10 + static_cast<uint32_t>(c - C('0'));
                        width = w > kMaxWidth ? kMaxWidth : static_cast<uint32_t>(w);
                    }
                    flag_seen = true;
                    break;
                case C('.'):
                    if (size_letter != 0) return kError;
                    flag_seen = true;
                    break;
                case C('h'):
                case C('l'):
                case C('w'):
                    // One size letter at most, so "%lld" fails. Only "h" changes how a number is
                    // converted.
                    if (size_letter != 0) return kError;
                    size_letter = c;
                    flag_seen = true;
                    break;
                case C('d'):
                case C('i'): {
                    int32_t v = va_arg(args, int);
                    // A short arrives promoted to int, so it is read as int and then narrowed:
                    // 65535 with "%hd" prints -1.
                    if (size_letter == C('h')) v = static_cast<int16_t>(v);
                    const bool negative = v < 0;
                    // A negative number is filled with spaces, its "-" after the fill.
                    if (!step(int_to_string<C>(static_cast<uint32_t>(v), buffer + pos, size - pos, width,
                                               negative ? C(' ') : pad, 10, negative, false)))
                        return kError;
                    converted = true;
                    break;
                }
                case C('u'):
                case C('o'):
                case C('x'):
                case C('X'): {
                    uint32_t v = va_arg(args, unsigned int);
                    // Drops the upper half that sign extension may have filled: -1 prints ffff
                    // with "%hx" and ffffffff with "%x".
                    if (size_letter == C('h')) v = static_cast<uint16_t>(v);
                    uint32_t base = 10;
                    const C* prefix = nullptr;
                    static constexpr C kOct[] = {C('0'), 0};
                    static constexpr C kHex[] = {C('0'), C('x'), 0};
                    static constexpr C kHexUpper[] = {C('0'), C('X'), 0};
                    if (c == C('o')) {
                        base = 8;
                        prefix = kOct;
                    } else if (c == C('x')) {
                        base = 16;
                        prefix = kHex;
                    } else if (c == C('X')) {
                        base = 16;
                        prefix = kHexUpper;
                    }
                    // The prefix goes before the fill and is not counted in the width: 0x1f with
                    // "%#4x" gives "0x  1f". "%#u" has no prefix.
                    if (alternate && prefix != nullptr && !step(copy_string<C>(buffer + pos, size - pos, prefix)))
                        return kError;
                    if (!step(int_to_string<C>(v, buffer + pos, size - pos, width, pad, base, false, c == C('X'))))
                        return kError;
                    converted = true;
                    break;
                }
                case C('p'): {
                    const void* p = va_arg(args, void*);
                    // A null pointer prints "(null)" and ignores the width. Others default to
                    // eight digits, so 0xbeef prints 0000BEEF.
                    const uint32_t written =
                        p == nullptr ? copy_string<C>(buffer + pos, size - pos, null_text<C>())
                                     : int_to_string<C>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)),
                                                        buffer + pos, size - pos, width != 0 ? width : 8, C('0'),
                                                        16, false, true);
                    if (!step(written)) return kError;
                    converted = true;
                    break;
                }
                case C('c'):
                case C('C'):
                    buffer[pos++] = static_cast<C>(va_arg(args, int));  // the low byte (low 16 bits for W)
                    converted = true;
                    break;
                case C('s'):
                case C('S'): {
                    const C* text = va_arg(args, const C*);
                    // The width is parsed but not applied to strings, so "%10s" prints the bare
                    // text.
                    if (!step(copy_string<C>(buffer + pos, size - pos, text != nullptr ? text : null_text<C>())))
                        return kError;
                    converted = true;
                    break;
                }
                case C('%'):
                    buffer[pos++] = C('%');
                    converted = true;
                    break;
                // The double must still be taken off the list, or the next conversion would read
                // the wrong argument: "%f %d" with 1.5 and 7 prints " 7".
                case C('e'):
                case C('E'):
                case C('f'):
                case C('g'):
                case C('G'):
                    (void)va_arg(args, double);
                    converted = true;
                    break;
                default:  // unknown letter or the end of the format
                    return kError;
            }
        }
    }
    // Text that fills the buffer exactly gets no terminator either. A return value equal to size
    // tells the caller so.
    if (pos < size) {
        buffer[pos] = 0;
    }
    return pos;
}

}  // namespace

extern "C" {

// Walks the caller's own va_list, which must not be read again afterwards; EcatFormatV is the
// variant that leaves it usable.
uint32_t EcatFormatVA(char* buffer, uint32_t size, const char* format_text, va_list args) {
    return format<char>(buffer, size, format_text, args);
}

// Formats from a copy, so the caller can go through the same arguments a second time.
uint32_t EcatFormatV(char* buffer, uint32_t size, const char* format_text, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const uint32_t n = format<char>(buffer, size, format_text, copy);
    va_end(copy);
    return n;
}

uint32_t ecatsprintf(char* buffer, uint32_t size, const char* format_text, ...) {
    va_list args;
    va_start(args, format_text);
    const uint32_t n = format<char>(buffer, size, format_text, args);
    va_end(args);
    return n;
}

uint32_t EcatFormat(char* buffer, uint32_t size, const char* format_text, ...) {
    va_list args;
    va_start(args, format_text);
    const uint32_t n = format<char>(buffer, size, format_text, args);
    va_end(args);
    return n;
}

uint32_t EcatFormatCopyStringA(char* out, uint32_t room, const char* text) {
    return copy_string<char>(out, room, text);
}

// The flag, not the value, decides the sign: 0xFFFFFFFF prints -1 with it and 4294967295 without.
// The pad is used as given, so 0xFFFFFFFB as a negative with width 3 and pad "0" gives "00-5".
uint32_t EcatFormatInt32ToStringA(uint32_t value, char* out, uint32_t room, uint32_t width, char pad,
                                  uint32_t base, uint8_t negative, uint8_t upper_case) {
    return int_to_string<char>(value, out, room, width, pad, base, negative != 0, upper_case != 0);
}

// Here and in the other wide functions, size and room count 16-bit characters, not bytes.
uint32_t EcatFormatVW(EcatWChar* buffer, uint32_t size, const EcatWChar* format_text, va_list args) {
    return format<char16_t>(buffer, size, format_text, args);
}

uint32_t ecatwsprintf(EcatWChar* buffer, uint32_t size, const EcatWChar* format_text, ...) {
    va_list args;
    va_start(args, format_text);
    const uint32_t n = format<char16_t>(buffer, size, format_text, args);
    va_end(args);
    return n;
}

uint32_t EcatFormatCopyStringW(EcatWChar* out, uint32_t room, const EcatWChar* text) {
    return copy_string<char16_t>(out, room, text);
}

uint32_t EcatFormatInt32ToStringW(uint32_t value, EcatWChar* out, uint32_t room, uint32_t width, EcatWChar pad,
                                  uint32_t base, uint8_t negative, uint8_t upper_case) {
    return int_to_string<char16_t>(value, out, room, width, pad, base, negative != 0, upper_case != 0);
}

}  // extern "C"
