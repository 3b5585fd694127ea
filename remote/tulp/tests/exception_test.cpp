/*
 * Checks a printf-like formatter that writes to a stream, and the exceptions that use it for their
 * messages. Arguments are wrapped one by one and handed to vsprint_prim as an array of base
 * pointers, and the tests compare its return code and the text produced. Integer output is held
 * against snprintf, the rest against written-out results. The exception tests raise through
 * TULP_RAISE, catch, and print through format_exception, which is where the placeholders get their
 * values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "tulp/exception.h"

namespace {
namespace exception_test {

// The return code and the text belong together: a failing format still leaves what was written
// before the fault, such as "ab" with -5 for "ab%05".
struct formatted {
  int32_t rc;
  std::string text;
};

// vsprint_prim over the given arguments, with the format's length or an explicit one.
template <class... A>
formatted format_len(const char* fmt, uint64_t len, A... a) {
  std::ostringstream os;
  // The tuple keeps the wrappers alive during the call, as vsprint_prim sees only pointers to
  // them.
  const std::tuple<tulp::argv_reference::wrap<A>...> refs{tulp::argv_reference::wrap<A>{a}...};
  const int32_t rc = std::apply(
      [&](const auto&... r) {
        // The extra element keeps the array from having length zero when there are no arguments;
        // the count passed on leaves it out.
        const tulp::argv_reference::basic* ptrs[sizeof...(A) + 1] = {&r...};
        return tulp::vsprint_prim(os, fmt, len, ptrs, sizeof...(A));
      },
      refs);
  return {rc, os.str()};
}
template <class... A>
formatted format(const char* fmt, A... a) {
  return format_len(fmt, std::char_traits<char>::length(fmt), a...);
}

// The reference result from the C library. A format may consume just one value, and text beyond 63
// characters would be cut.
template <class T>
std::string printf_text(const char* fmt, T v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

TEST(VsprintPrim, IntegerConversionsMatchPrintf) {
  const char* formats[] = {"%d", "%5d", "%-5d", "%05d", "%+d",   "%+05d", "%-+6d|",
                           "%i", "%x",  "%X",   "%#x",  "%#X",  "%o",    "%#o",
                           "%#08x", "[%8x]", "a%db", "%3d%%"};
  // Zero matters for the # flag, which adds no 0x to it; INT_MIN has no positive counterpart in
  // int. With 18 formats this makes 126 comparisons.
  const int values[] = {0, 42, -42, 255, 8, INT_MAX, INT_MIN};
  for (const char* f : formats) {
    for (int v : values) {
      SCOPED_TRACE(std::string(f) + " with " + std::to_string(v));
      const formatted got = format(f, v);
      EXPECT_EQ(got.rc, 0);
      EXPECT_EQ(got.text, printf_text(f, v));
    }
  }
  // Length modifiers are skipped.
  EXPECT_EQ(format("%hd %lld %Lx", 42, 43, 255).text, "42 43 ff");
  for (unsigned long v : {0UL, 42UL, ULONG_MAX}) {
    for (const char* f : {"%lu", "%lx", "%lX", "%12lu", "%-12lo|"}) {
      SCOPED_TRACE(f);
      EXPECT_EQ(format(f, v).text, printf_text(f, v));
    }
  }
  // The argument keeps its 32-bit width: -1 becomes 2^32 - 1 and is not widened to 64 bits first.
  EXPECT_EQ(format("%u", -1).text, "4294967295");
}

TEST(VsprintPrim, CharactersTextsAndStars) {
  struct row {
    formatted got;
    formatted want;
  };
  // The codes seen here are 0 for success, -1 for a text given as a star's width or precision, -2
  // for too few arguments, -3 for an unknown conversion and -5 for a format that ends inside one.
  // For 0x4241 the low byte 0x41 gives 'A', then 0x42 gives 'B'.
  const row rows[] = {
      {format("%c", 65), {0, "A"}},
      {format("[%c]", 0), {0, "[]"}},
      {format("%c", 0x4241), {0, "AB"}},  // value bytes, least significant first
      {format("%c", 'z'), {0, "z"}},
      {format("'%d'", static_cast<char>(-1)), {0, "'-1'"}},  // a byte prints signed
      {format("%d", static_cast<char>(9)), {0, "9"}},
      {format("%s", "abc"), {0, "abc"}},
      {format("[%6s]", "abc"), {0, "[   abc]"}},
      {format("[%-6s]", std::string("abc")), {0, "[abc   ]"}},
      {format("%*d", 5, 42), {0, "   42"}},
      {format("%-*d|", 4, 7), {0, "7   |"}},
      {format("%% %d%%", 5), {0, "% 5%"}},
      {format("% d", 5), {0, "5"}},  // ' ' is accepted and ignored
      {format("%d %d", 42), {-2, "42 "}},
      {format("%"), {-5, ""}},
      {format("%-"), {-5, ""}},
      {format("ab%05"), {-5, "ab"}},
      {format("%.", 1), {-5, ""}},
      {format("x%qy", 1), {-3, "x"}},
      {format("%*d", "wide", 1), {-1, ""}},
      {format("%.*d", std::string("p"), 1), {-1, ""}},
      {format_len("%d!", 2, 7), {0, "7"}},  // never reads past the given length
      {format_len("%d", 1, 7), {-5, ""}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.rc, r.want.rc) << r.want.text;
    EXPECT_EQ(r.got.text, r.want.text);
  }
}

TEST(VsprintPrim, NullTextSetsFailbit) {
  std::ostringstream os;
  const char* none = nullptr;
  const tulp::argv_reference::wrap<const char*> ref(none);
  const tulp::argv_reference::basic* refs[] = {&ref};
  // The return code stays 0 here; a null text shows only in the stream's state, so a caller has to
  // look at both.
  EXPECT_EQ(tulp::vsprint_prim(os, "%s", 2, refs, 1), 0);
  EXPECT_TRUE(os.fail());
}

TEST(VsprintPrim, StreamSettingsRestoredOnEveryExit) {
  // With a single text argument these formats reach several exits: "%" ends too early, "%d %d"
  // lacks an argument, "%q" is unknown and "%*d" finds a text for its width.
  for (const char* fmt : {"%#-08x", "%+.3e", "%", "%d %d", "%q", "%*d"}) {
    std::ostringstream os;
    // Settings that differ from a new stream's, so that resetting to defaults instead of restoring
    // would be noticed.
    os.setf(std::ios::hex | std::ios::showpos, std::ios::basefield | std::ios::showpos);
    os.precision(3);
    os.fill('*');
    os.width(7);
    const auto flags = os.flags();
    const std::string text = "t";
    const tulp::argv_reference::wrap<std::string> ref(text);
    const tulp::argv_reference::basic* refs[] = {&ref};
    tulp::vsprint_prim(os, fmt, std::char_traits<char>::length(fmt), refs, 1);
    EXPECT_EQ(os.flags(), flags) << fmt;
    EXPECT_EQ(os.precision(), 3) << fmt;
    EXPECT_EQ(os.fill(), '*') << fmt;
    // Formatted output normally sets the width back to 0, so the 7 survives only if it is put back
    // on purpose.
    EXPECT_EQ(os.width(), 7) << fmt;
  }
}

std::string printed(const std::exception& e) {
  std::ostringstream os;
  os << tulp::format_exception{e};
  return os.str();
}

TEST(ReflectException, MessageShapeAndOutput) {
  // The raise stands two lines below, and its line number is part of the message. Keep that
  // distance when editing.
  const int line = __LINE__ + 2;
  try {
    TULP_RAISE("_json_parser_list", "Syntax error: list separate need ',' or ']', but is '%c'", 'x');
  } catch (const tulp::reflect_exception& e) {
    const std::string site = "exception_test.cpp(" + std::to_string(line) + "): ";
    // what() carries the format with '%c' still in it; only the printed form below puts in the
    // 'x'.
    EXPECT_EQ(std::string(e.what()), site + "Syntax error: list separate need ',' or ']', but is '%c'");
    EXPECT_STREQ(e.function(), "_json_parser_list");
    EXPECT_STREQ(e.name(), "reflect_exception");
    EXPECT_EQ(printed(e), "reflect_exception: _json_parser_list@" + site +
                              "Syntax error: list separate need ',' or ']', but is 'x'");
  }
}

TEST(ReflectException, HoldersTravelWithCopies) {
  auto make = [] {
    try {
      // A hundred characters, so the argument is too long to be held inside a typical std::string
      // object and a shallow copy would show.
      TULP_RAISE("parser", "Key error: function '%s' not find!", std::string(100, 'n'));
    } catch (const tulp::reflect_exception& e) {
      return e;  // a copy outlives the thrown object
    }
    return tulp::reflect_exception("", "", tulp::base_exception::data_basic());
  };
  const tulp::reflect_exception copy = make();
  EXPECT_NE(printed(copy).find("function '" + std::string(100, 'n') + "' not find!"),
            std::string::npos);

  try {
    // Caught as std::exception, so the arguments must be found through a base reference.
    TULP_RAISE("f", "Index error: condition: a, args: %d == %d", 1, 2);
  } catch (const std::exception& e) {
    EXPECT_NE(printed(e).find("args: 1 == 2"), std::string::npos);
  }
}

TEST(ReflectException, MessageWithoutArgumentsPrintsPercentUnchanged) {
  try {
    TULP_RAISE("write", "System error: 100% used, %d");
  } catch (const std::exception& e) {
    const std::string p = printed(e);
    // "reflect_exception: write" has 24 characters and the message 27. Cutting both ends avoids
    // naming the source position between them.
    EXPECT_EQ(p.substr(0, 24), "reflect_exception: write");
    EXPECT_EQ(p.substr(p.size() - 27), "System error: 100% used, %d");
  }
}

TEST(ReflectException, OtherExceptionsPrintTypeNameAndText) {
  // The type appears as its mangled name: St stands for std, and 13 is the length of
  // "runtime_error".
  EXPECT_EQ(printed(std::runtime_error("boom")), "St13runtime_error: boom");
  EXPECT_EQ(printed(std::out_of_range("far")), "St12out_of_range: far");
}

}  // namespace exception_test
}  // namespace
