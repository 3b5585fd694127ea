/*
 * Pins down the text and return values of a printf-like formatter that has a char and a char16_t
 * engine. Formats it shares with snprintf are compared with the C library at run time, while
 * deliberate differences are compared with texts written out in tables. The table rows hold
 * lambdas, because a variadic call cannot be stored as data, and one macro argument feeds both
 * engines so that their formats cannot drift apart. Later tests probe the edge of the output
 * buffer with sentinel characters, check that the va_list entry points agree, and call the number
 * and string steps directly.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "ravn/master/osal_format.h"

namespace {
namespace format_table_test {

// What a failing call returns in place of a count. A successful call returns the characters
// written, without the terminator.
constexpr uint32_t kErr = ECAT_FORMAT_ERROR;
using Narrow = std::function<uint32_t(char*, uint32_t)>;
using Wide = std::function<uint32_t(char16_t*, uint32_t)>;

// Copies each char to one 16-bit unit with no decoding, so it is right for ASCII text only, which
// is what the tables hold.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- the subset shared with snprintf ----------------------------------------

struct SameRow {
    const char* format;
    Narrow ours;
    Wide wide;  // the same format and arguments on the 16-bit engine
    // Takes a size_t and returns int like snprintf itself, so the loop casts the count before it
    // compares.
    std::function<int(char*, size_t)> libc;
};

// The format must be a string literal: u"" in front of it turns the joined literal into a char16_t
// one. The lambdas capture nothing and evaluate the arguments anew on each call, so pass
// constants, not locals of the test. At least one argument is needed because of the comma before
// it.
#define SAME(fmt, ...)                                                                  \
    SameRow {                                                                           \
        fmt, [](char* b, uint32_t n) { return ecatsprintf(b, n, fmt, __VA_ARGS__); },    \
            [](char16_t* b, uint32_t n) { return ecatwsprintf(b, n, u"" fmt, __VA_ARGS__); }, \
            [](char* b, size_t n) { return snprintf(b, n, fmt, __VA_ARGS__); }          \
    }

// A row belongs here only if snprintf gives the same text and count; a format that differs goes
// into the DIFF table with its text written out.
TEST(FormatSharedWithSnprintf, SameTextAndCountOnBothEngines) {
    const SameRow rows[] = {
        SAME("%d", 0),
        SAME("%d", 12345),
        SAME("%d", -12345),
        SAME("%d", INT_MIN),
        SAME("%i", INT_MAX),
        SAME("%u", 0xFFFFFFFFu),
        SAME("%x", 0xDEADBEEFu),
        SAME("%X", 0xDEADBEEFu),
        SAME("%o", 8u),
        SAME("%c", 'Q'),
        SAME("[%08X]", 0x1Au),
        SAME("%8d|%3d", 42, 12345),
        SAME("%08d", 42),
        SAME("%4x", 0xABu),
        SAME("%010u", 7u),
        SAME("%d%%", 50),
        SAME("a%db%xc%Xd", 1, 2u, 0xC0u),
        SAME("%hd", 0x7FFF),
        SAME("%hu", 65535),
    };
    for (const SameRow& row : rows) {
        char expected[128];
        const int n = row.libc(expected, sizeof(expected));
        char got[128];
        // Without this fill a forgotten terminator could go unnoticed on a stack that happens to
        // hold zeros; with it the comparison below runs on into the Z characters and fails.
        memset(got, 'Z', sizeof(got));
        EXPECT_EQ(row.ours(got, sizeof(got)), static_cast<uint32_t>(n)) << row.format;
        EXPECT_STREQ(got, expected) << row.format;

        char16_t wgot[128];
        // The size is in characters, not bytes: sizeof(wgot) would be 256 and allow writing past
        // the end.
        EXPECT_EQ(row.wide(wgot, 128), static_cast<uint32_t>(n)) << row.format;
        EXPECT_EQ(std::u16string(wgot), widen(expected)) << row.format;
    }
}

TEST(FormatSharedWithSnprintf, Strings) {
    struct Row {
        const char* format;
        const char* arg;
    };
    // The argument is passed twice for each row. "%s=%s" uses both and gives "k=k"; formats with
    // one conversion ignore the second, as printf allows.
    const Row rows[] = {{"%s", "hello"}, {"<%s>", ""}, {"%s=%s", "k"}, {"%S", "upper S"}};
    for (const Row& row : rows) {
        char expected[64];
        char got[64];
        // In the C library "%S" takes a wchar_t string, so the expected text is made with "%s"
        // while the engine still gets "%S" with a char string.
        const int n = snprintf(expected, sizeof(expected), strcmp(row.format, "%S") == 0 ? "%s" : row.format,
                               row.arg, row.arg);
        EXPECT_EQ(ecatsprintf(got, sizeof(got), row.format, row.arg, row.arg), static_cast<uint32_t>(n));
        EXPECT_STREQ(got, expected) << row.format;
    }
    char16_t w[32];
    // On the 16-bit engine "%s" and "%S" both take char16_t strings.
    EXPECT_EQ(ecatwsprintf(w, 32, u"%s/%S", u"ab", u"cd"), 5u);
    EXPECT_EQ(std::u16string(w), u"ab/cd");
}

// ---- deliberate differences ----------------------------------------------------

struct DiffRow {
    const char* format;
    Narrow ours;
    Wide wide;
    // The return value expected from both engines, either a count or kErr.
    uint32_t result;
    const char* text;  // nullptr: not checked (the call failed part way)
};

// Unlike SAME, a row may have no arguments: __VA_OPT__ drops the comma, which "%5" and "100%" rely
// on. The expected count and text come first.
#define DIFF(res, txt, fmt, ...)                                                          \
    DiffRow {                                                                             \
        fmt, [](char* b, uint32_t n) { return ecatsprintf(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            [](char16_t* b, uint32_t n) { return ecatwsprintf(b, n, u"" fmt __VA_OPT__(, ) __VA_ARGS__); }, res, txt \
    }

// With the digit "7" this makes the 52 characters that "%5.2d" produces when its digits are read
// as one width.
const std::string k51Spaces(51, ' ');

TEST(FormatDifferences, OnBothEngines) {
    // A named string, because the row keeps only the pointer from c_str(), which must stay valid
    // until the loop ends.
    const std::string width52 = k51Spaces + "7";
    // Where a result is hard to see: in "%#08x" the "0" comes after "#", so it does not select
    // zero padding, and the width 8 covers the digits but not the prefix. That gives "0x", six
    // spaces and "ff", 10 characters. Floating arguments still have to be consumed, or the "%d"
    // after them would read the wrong argument.
    const DiffRow rows[] = {
        // "." continues the width: 52, not width 5 precision 2.
        DIFF(52, width52.c_str(), "%5.2d", 7),
        // Negative numbers: spaces before the "-", whatever the pad.
        DIFF(6, "    -5", "%5d", -5),
        DIFF(6, "    -5", "%05d", -5),
        // " ", "+", "-" are ignored (no left alignment, no plus sign).
        DIFF(5, "    3", "%-5d", 3),
        DIFF(1, "3", "%+d", 3),
        DIFF(1, "3", "% d", 3),
        // "%p": low 32 bits, upper case, 8 digits unless a width is given.
        DIFF(8, "9ABCDEF0", "%p", reinterpret_cast<void*>(0x123456789ABCDEF0ull)),
        DIFF(8, "0000001F", "%p", reinterpret_cast<void*>(0x1F)),
        DIFF(4, "001F", "%4p", reinterpret_cast<void*>(0x1F)),
        DIFF(6, "(null)", "%p", nullptr),
        // Floating conversions are consumed and print nothing.
        DIFF(2, "|7", "%f|%d", 1.5, 7),
        DIFF(1, "9", "%e%E%g%G%d", 1.0, 2.0, 3.0, 4.0, 9),
        // Size letters: "h" narrows, "l" and "w" do nothing, two are an error.
        DIFF(6, "-32768", "%hd", 0x18000),
        DIFF(5, "32769", "%hu", 0x18001u),
        DIFF(4, "2345", "%hx", 0x12345u),
        DIFF(1, "1", "%ld", 1),
        DIFF(1, "1", "%wd", 1),
        DIFF(kErr, nullptr, "%lld", 1),
        DIFF(kErr, nullptr, "%hld", 1),
        // "#": "0" for octal, "0x"/"0X" for hex; "0" pads only as the first flag.
        DIFF(3, "010", "%#o", 8u),
        DIFF(4, "0xff", "%#x", 255u),
        DIFF(4, "0XFF", "%#X", 255u),
        DIFF(10, "0x      ff", "%#08x", 255u),
        // Characters: the low byte (16 bits on W).
        DIFF(1, "A", "%c", 0x10041),
        // Flag order and unknown letters.
        DIFF(kErr, nullptr, "%0-5d", 1),
        DIFF(kErr, nullptr, "%5#x", 1u),
        DIFF(kErr, nullptr, "%h.2d", 1),
        DIFF(kErr, nullptr, "%q", 1),
        DIFF(kErr, nullptr, "%5"),
        DIFF(kErr, nullptr, "100%"),
        DIFF(kErr, nullptr, "%99999999999d", 1),
    };
    for (const DiffRow& row : rows) {
        char got[128];
        memset(got, 0, sizeof(got));
        EXPECT_EQ(row.ours(got, sizeof(got)), row.result) << row.format;
        if (row.text != nullptr) {
            EXPECT_STREQ(got, row.text) << row.format;
        }

        char16_t wgot[128] = {};
        EXPECT_EQ(row.wide(wgot, 128), row.result) << "W " << row.format;
        if (row.text != nullptr) {
            EXPECT_EQ(std::u16string(wgot), widen(row.text)) << "W " << row.format;
        }
    }
}

// With snprintf "%10s|" would pad to 11 characters; here the width is accepted and has no effect,
// so "ab|" counts 3.
TEST(FormatDifferences, StringsTakeNoWidthAndPrintNullAsText) {
    char a[16];
    EXPECT_EQ(ecatsprintf(a, 16, "%10s|", "ab"), 3u);
    EXPECT_STREQ(a, "ab|");
    EXPECT_EQ(ecatsprintf(a, 16, "%s", static_cast<const char*>(nullptr)), 6u);
    EXPECT_STREQ(a, "(null)");
    char16_t w[16];
    EXPECT_EQ(ecatwsprintf(w, 16, u"%10s|", u"ab"), 3u);
    EXPECT_EQ(std::u16string(w), u"ab|");
    EXPECT_EQ(ecatwsprintf(w, 16, u"%S", static_cast<const char16_t*>(nullptr)), 6u);
    EXPECT_EQ(std::u16string(w), u"(null)");
}

// 0x10041 keeps its low 16 bits, 0x0041, which is "A"; 0x263A fits in 16 bits and comes through
// unchanged.
TEST(FormatDifferences, WideCharacterKeepsSixteenBits) {
    char16_t w[4];
    EXPECT_EQ(ecatwsprintf(w, 4, u"%c", 0x10041), 1u);
    EXPECT_EQ(w[0], u'A');
    EXPECT_EQ(ecatwsprintf(w, 4, u"%C", 0x263A), 1u);
    EXPECT_EQ(w[0], u'\u263A');
    EXPECT_EQ(ecatwsprintf(w, 4, u"%s", static_cast<const char16_t*>(nullptr)), kErr);  // "(null)" does not fit 4
}

// ---- the buffer boundary ----------------------------------------------------

template <typename C>
struct Buffer {
    // Larger than the sizes the tests pass, so a write beyond the stated size lands inside the
    // array, where it can be checked.
    C data[16];
    // A "Z" that survives shows that the formatter did not touch that position.
    Buffer() { std::fill(std::begin(data), std::end(data), C('Z')); }
};

// Size 3 holds "abc" with no terminator, size 4 has room for it. Callers therefore cannot treat
// the result as a C string when the count equals the size.
TEST(FormatBoundary, ExactlyFullIsNoErrorAndHasNoTerminator) {
    Buffer<char> b;
    EXPECT_EQ(ecatsprintf(b.data, 3, "abc"), 3u);
    // Compared by length, since there is no terminator to stop at; the fourth character must still
    // be the sentinel.
    EXPECT_EQ(std::string(b.data, 4), "abcZ");
    Buffer<char> c;
    EXPECT_EQ(ecatsprintf(c.data, 4, "abc"), 3u);
    EXPECT_STREQ(c.data, "abc");
    Buffer<char> d;
    EXPECT_EQ(ecatsprintf(d.data, 3, "abcdef"), 3u);  // cut outside a conversion: no error
    EXPECT_EQ(std::string(d.data, 4), "abcZ");

    Buffer<char16_t> w;
    EXPECT_EQ(ecatwsprintf(w.data, 3, u"abc"), 3u);
    EXPECT_EQ(std::u16string(w.data, 4), u"abcZ");
}

// The room must hold the kept characters, three dots and the terminator: of size 6, two characters
// remain for the text, giving "ab...". Unlike plain format text, a cut string is reported as an
// error.
TEST(FormatBoundary, StringThatDoesNotFitIsCutToDots) {
    Buffer<char> b;
    EXPECT_EQ(ecatsprintf(b.data, 6, "%s", "abcdefgh"), kErr);
    EXPECT_STREQ(b.data, "ab...");
    EXPECT_EQ(b.data[6], 'Z');
    Buffer<char> c;
    // "xy" uses 2 of 8, and the remaining 6 are shared out as above.
    EXPECT_EQ(ecatsprintf(c.data, 8, "xy%s", "abcdefgh"), kErr);  // the cut uses the room left
    EXPECT_STREQ(c.data, "xyab...");

    Buffer<char16_t> w;
    EXPECT_EQ(ecatwsprintf(w.data, 6, u"%s", u"abcdefgh"), kErr);
    EXPECT_EQ(std::u16string(w.data), u"ab...");
}

// Numbers need room for a terminator even in the middle of a format, whereas plain text and "%c"
// may fill the last position.
TEST(FormatBoundary, ConversionsMustFitWithTheirTerminator) {
    Buffer<char> b;
    EXPECT_EQ(ecatsprintf(b.data, 3, "abc%d", 1), kErr);  // "%" met with the output full
    Buffer<char> c;
    EXPECT_EQ(ecatsprintf(c.data, 3, "ab%d", 5), kErr);  // "5" fits, its terminator does not
    EXPECT_EQ(std::string(c.data, 2), "ab");             // what was written stays
    Buffer<char> d;
    EXPECT_EQ(ecatsprintf(d.data, 4, "ab%d", 5), 3u);
    EXPECT_STREQ(d.data, "ab5");
    Buffer<char> e;
    EXPECT_EQ(ecatsprintf(e.data, 3, "ab%c", 'c'), 3u);  // a character needs no terminator room
    EXPECT_EQ(std::string(e.data, 4), "abcZ");
    Buffer<char> f;
    // "0x" takes 2 of the 4 positions; "ff" with its terminator would need 3 more.
    EXPECT_EQ(ecatsprintf(f.data, 4, "%#x", 0xFFu), kErr);  // prefix fits, digits do not
}

// Size 0 is not an error: the call returns 0 and leaves the buffer alone, even for a format with
// text. Size 1 with an empty format stores just the terminator.
TEST(FormatBoundary, EmptyFormatsAndZeroSizes) {
    Buffer<char> b;
    EXPECT_EQ(ecatsprintf(b.data, 0, ""), 0u);
    EXPECT_EQ(b.data[0], 'Z');
    EXPECT_EQ(ecatsprintf(b.data, 1, ""), 0u);
    EXPECT_EQ(b.data[0], '\0');
    Buffer<char> c;
    EXPECT_EQ(ecatsprintf(c.data, 0, "abc"), 0u);
    EXPECT_EQ(c.data[0], 'Z');
    // Null pointers are tried with a nonzero size, so the error comes from the pointer and not
    // from lack of room.
    EXPECT_EQ(ecatsprintf(nullptr, 8, "abc"), kErr);
    EXPECT_EQ(ecatsprintf(c.data, 8, nullptr), kErr);
    EXPECT_EQ(ecatwsprintf(nullptr, 8, u"abc"), kErr);
}

// ---- the front-ends agree ----------------------------------------------------

uint32_t via_v(char* b, uint32_t n, const char* fmt, ...) {
    // The entry points under test take a va_list, so a variadic wrapper has to build one.
    va_list args;
    va_start(args, fmt);
    const uint32_t first = EcatFormatV(b, n, fmt, args);
    // EcatFormatV works on a copy, so the same list formats again.
    const uint32_t second = EcatFormatV(b, n, fmt, args);
    va_end(args);
    // A differing second count becomes kErr, which fails the caller's check for 6. Only the counts
    // are compared; the buffer holds the second text.
    return first == second ? first : kErr;
}

uint32_t via_va(char* b, uint32_t n, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The list is used once here: after a callee has read from a va_list, the caller may do no
    // more than end it.
    const uint32_t r = EcatFormatVA(b, n, fmt, args);
    va_end(args);
    return r;
}

uint32_t via_vw(char16_t* b, uint32_t n, const char16_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const uint32_t r = EcatFormatVW(b, n, fmt, args);
    va_end(args);
    return r;
}

TEST(FormatFrontEnds, AllGiveTheSameText) {
    char a[32], b[32], c[32], d[32];
    EXPECT_EQ(ecatsprintf(a, 32, "%s:%04d", "x", 7), 6u);
    EXPECT_EQ(EcatFormat(b, 32, "%s:%04d", "x", 7), 6u);
    EXPECT_EQ(via_v(c, 32, "%s:%04d", "x", 7), 6u);
    EXPECT_EQ(via_va(d, 32, "%s:%04d", "x", 7), 6u);
    EXPECT_STREQ(a, "x:0007");
    EXPECT_STREQ(b, a);
    EXPECT_STREQ(c, a);
    EXPECT_STREQ(d, a);
    char16_t w[32];
    EXPECT_EQ(via_vw(w, 32, u"%s:%04d", u"x", 7), 6u);
    EXPECT_EQ(std::u16string(w), u"x:0007");
}

// ---- the steps -------------------------------------------------------------------

TEST(FormatSteps, NumberStep) {
    // The fields up to upper stand in the order of the step's own parameters, with the output
    // pointer left out. The room includes the terminator: 123 needs 4.
    struct Row {
        uint32_t value, room, width;
        char pad;
        uint32_t base;
        // The value travels as unsigned bits, and this flag makes the step read them as a signed
        // number: 0x80000000 becomes "-2147483648" with it set.
        uint8_t negative, upper;
        uint32_t result;
        const char* text;
    };
    // In the "***-42" row the two digits are padded to width 5 with three stars, and the sign
    // comes on top, which makes 6 characters. Bases 0, 1 and 17 are refused, while 2, 10 and 16
    // work.
    const Row rows[] = {
        {0, 8, 0, ' ', 10, 0, 0, 1, "0"},
        {255, 8, 0, ' ', 16, 0, 1, 2, "FF"},
        {255, 8, 0, ' ', 16, 0, 0, 2, "ff"},
        {5, 8, 4, '0', 2, 0, 0, 4, "0101"},
        {static_cast<uint32_t>(-42), 8, 5, '*', 10, 1, 0, 6, "***-42"},  // width counts digits only
        {0x80000000u, 16, 0, ' ', 10, 1, 0, 11, "-2147483648"},
        {123, 4, 0, ' ', 10, 0, 0, 3, "123"},
        {123, 3, 0, ' ', 10, 0, 0, kErr, nullptr},  // no room for the terminator
        {1, 0, 0, ' ', 10, 0, 0, kErr, nullptr},
        {1, 8, 0, ' ', 0, 0, 0, kErr, nullptr},
        {1, 8, 0, ' ', 1, 0, 0, kErr, nullptr},   // would never end
        {1, 8, 0, ' ', 17, 0, 0, kErr, nullptr},  // no digits for it
        {static_cast<uint32_t>(-1), 1, 0, ' ', 10, 1, 0, kErr, nullptr},
    };
    for (const Row& r : rows) {
        char out[32];
        EXPECT_EQ(EcatFormatInt32ToStringA(r.value, out, r.room, r.width, r.pad, r.base, r.negative, r.upper),
                  r.result)
            << r.value << " base " << r.base;
        if (r.text != nullptr) {
            EXPECT_STREQ(out, r.text);
        }
        char16_t wout[32];
        EXPECT_EQ(EcatFormatInt32ToStringW(r.value, wout, r.room, r.width, static_cast<char16_t>(r.pad), r.base,
                                           r.negative, r.upper),
                  r.result);
        if (r.text != nullptr) {
            EXPECT_EQ(std::u16string(wout), widen(r.text));
        }
    }
    EXPECT_EQ(EcatFormatInt32ToStringA(1, nullptr, 8, 0, ' ', 10, 0, 0), kErr);
}

TEST(FormatSteps, StringStep) {
    struct Row {
        const char* text;
        uint32_t room;
        uint32_t result;
        const char* out;
    };
    // Room 5 fits "abcd" with its terminator. Room 4 leaves space for the dots alone, room 7 keeps
    // three characters before them, and room 3 cannot hold the dots, so the result is an empty
    // string. With room 0 nothing can be stored, so the text is not checked.
    const Row rows[] = {
        {"abcd", 5, 4, "abcd"},  {"abcd", 4, kErr, "..."},   {"abcdefgh", 7, kErr, "abc..."},
        {"abcd", 3, kErr, ""},   {"", 1, 0, ""},             {"abcd", 0, kErr, nullptr},
    };
    for (const Row& r : rows) {
        char out[16];
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(EcatFormatCopyStringA(out, r.room, r.text), r.result) << r.text << " in " << r.room;
        if (r.out != nullptr) {
            EXPECT_STREQ(out, r.out);
        }
        char16_t wout[16];
        const std::u16string wtext = widen(r.text);
        EXPECT_EQ(EcatFormatCopyStringW(wout, r.room, wtext.c_str()), r.result);
        if (r.out != nullptr) {
            EXPECT_EQ(std::u16string(wout), widen(r.out));
        }
    }
    char16_t w[4];
    // The "(null)" text seen with "%s" is therefore not made by this step.
    EXPECT_EQ(EcatFormatCopyStringW(w, 4, nullptr), 0u);  // null is the empty string
    EXPECT_EQ(w[0], u'\0');
}

}  // namespace format_table_test
}  // namespace
