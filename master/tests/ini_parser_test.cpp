// INI engine: one table of texts and what they assign, each fed whole, byte by
// byte and in uneven pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "ini/ini_internal.h"
#include "ravn/master/ini.h"

namespace {
namespace ini_parser_test {

// One destination for each type and width the table uses. The parser writes through raw pointers
// to these fields, so a Dest must stay in place for as long as text is fed to the parser it is
// bound to.
struct Dest {
  char k[16];
  int32_t n;
  uint16_t w;
  uint8_t b;
  uint8_t t;
  char q[64];
};

// Every byte starts as 0xEE, so a refused or skipped value shows as unchanged: an untouched n
// holds 0xEEEEEEEE and not the 0 that an empty value assigns. The strings start as "unset", with
// 0xEE still behind their terminators.
Dest fresh() {
  Dest d;
  std::memset(&d, 0xEE, sizeof(d));
  std::strcpy(d.k, "unset");
  std::strcpy(d.q, "unset");
  return d;
}

// A failing ASSERT_EQ returns from this helper only, so the calling test goes on with the bindings
// made so far.
void bind(tagEcatIniParserEx* p, Dest& d) {
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_STRING, d.k, sizeof(d.k)), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "N", ECAT_INI_VAR_INTEGER, &d.n, 4), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "W", ECAT_INI_VAR_INTEGER, &d.w, 2), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "B", ECAT_INI_VAR_BOOLEAN, &d.b, 1), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "T", ECAT_INI_VAR_STATE, &d.t, 1), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "Q", ECAT_INI_VAR_STRING, d.q, sizeof(d.q)), ECAT_S_OK);
}

// The strings are compared over the whole buffer, not just up to the terminator. For "Value" in K
// the parser must also clear the 10 bytes behind the terminator, or the 0xEE filling shows up as a
// difference.
void expect_same(const Dest& got, const Dest& want, const std::string& how) {
  EXPECT_EQ(std::memcmp(got.k, want.k, sizeof(want.k)), 0) << how << ": K='" << got.k << "' want '" << want.k << "'";
  EXPECT_EQ(got.n, want.n) << how;
  EXPECT_EQ(got.w, want.w) << how;
  EXPECT_EQ(got.b, want.b) << how;
  EXPECT_EQ(got.t, want.t) << how;
  EXPECT_EQ(std::memcmp(got.q, want.q, sizeof(want.q)), 0) << how << ": Q='" << got.q << "' want '" << want.q << "'";
}

// Builds an expected string: zero everywhere, then at most size - 1 characters, so the last byte
// stays a terminator. K with its 16 bytes holds 15 characters.
void set(char* field, size_t size, const std::string& value) {
  std::memset(field, 0, size);
  std::memcpy(field, value.data(), std::min(value.size(), size - 1));
}

// A case whose change does nothing expects every field to stay as fresh() left it.
struct Case {
  const char* name;
  std::string text;
  std::function<void(Dest&)> change;  // what the text assigns, applied to fresh()
};

// Well past the 4095 characters that the table still accepts as a value.
const std::string kLong5000(5000, 'x');
const std::string kLongSection(200, 's');
const std::string kLongKey(300, 'k');

// Integers are cut to the width of their destination, not refused: 70000 - 65536 = 4464 in the two
// bytes of W, 4294967297 = 2^32 + 1 gives 1 in N, and 260 = 256 + 4 gives 4 in T. Text with
// letters in it leaves the field alone. An empty value counts as 0 or as an empty string when a
// line end follows, but assigns nothing when the text ends right after the equals sign.
std::vector<Case> cases() {
  // An over-long value is dropped whole, not cut, and reading goes on with the next line. An
  // over-long section header still closes [S], so N=2 and W=2 below it assign nothing until [S] is
  // opened again.
  return {
      {"equals", "[S]\nK=Value\n", [](Dest& d) { set(d.k, 16, "Value"); }},
      {"blanks around equals", "[S]\nK = Value\n", [](Dest& d) { set(d.k, 16, "Value"); }},
      {"blank only", "[S]\nK Value\n", [](Dest& d) { set(d.k, 16, "Value"); }},
      {"tab only", "[S]\nK\tValue\n", [](Dest& d) { set(d.k, 16, "Value"); }},
      {"double equals", "[S]\nK==Value\n", [](Dest& d) { set(d.k, 16, "Value"); }},
      {"trailing blanks dropped", "[S]\nK=abc  \t\n", [](Dest& d) { set(d.k, 16, "abc"); }},
      {"quoted keeps blanks and semicolon", "[S]\nQ=\"a ; b  c \"\n", [](Dest& d) { set(d.q, 64, "a ; b  c "); }},
      {"later quotes are ordinary", "[S]\nQ=a\"b\"\n", [](Dest& d) { set(d.q, 64, "a\"b\""); }},
      {"quoted value spans lines", "[S]\nQ=\"a\nb\"\nN=1\n", [](Dest& d) { set(d.q, 64, "a\nb"); d.n = 1; }},
      {"quoted key", "[S]\n\"K\"=q\n", [](Dest& d) { set(d.k, 16, "q"); }},
      {"empty quotes assign nothing", "[S]\nK=\"\"\n", [](Dest&) {}},
      {"empty value assigns empty", "[S]\nK=\nN=\n", [](Dest& d) { set(d.k, 16, ""); d.n = 0; }},
      {"empty value before CR", "[S]\r\nN=\r\n", [](Dest& d) { d.n = 0; }},
      {"empty value at end of text", "[S]\nN=", [](Dest&) {}},
      {"comment after value", "[S]\nN=12 ; note\n", [](Dest& d) { d.n = 12; }},
      {"digits then letters refused", "[S]\nN=12abc\n", [](Dest&) {}},
      {"hex refused", "[S]\nN=0x10\n", [](Dest&) {}},
      {"sign", "[S]\nN=-5\nW=+7\n", [](Dest& d) { d.n = -5; d.w = 7; }},
      {"word refused, the next line read", "[S]\nN=many\nW=5\n", [](Dest& d) { d.w = 5; }},
      {"blank before the number", "[S]\nN=\" 12\"\n", [](Dest& d) { d.n = 12; }},
      {"sign alone refused", "[S]\nN=-\n", [](Dest&) {}},
      {"two bytes keep the low bits", "[S]\nW=70000\n", [](Dest& d) { d.w = 4464; }},
      {"four bytes keep the low bits", "[S]\nN=4294967297\n", [](Dest& d) { d.n = 1; }},
      {"boolean", "[S]\nB=2\n", [](Dest& d) { d.b = 1; }},
      {"boolean true refused", "[S]\nB=true\n", [](Dest&) {}},
      {"state name refused", "[S]\nT=OP\n", [](Dest&) {}},
      {"state low byte", "[S]\nT=260\n", [](Dest& d) { d.t = 4; }},
      {"string cut to size", "[S]\nK=0123456789ABCDEFGHIJ\n", [](Dest& d) { set(d.k, 16, "0123456789ABCDE"); }},
      {"CRLF", "[S]\r\nK=crlf\r\nN=8\r\n", [](Dest& d) { set(d.k, 16, "crlf"); d.n = 8; }},
      {"key at end of file", "[S]\nN=9", [](Dest& d) { d.n = 9; }},
      {"key at end of file after CRLF lines", "[S]\r\nW=3\r\nN=9", [](Dest& d) { d.w = 3; d.n = 9; }},
      {"same key twice: later wins", "[S]\nN=1\nN=2\n", [](Dest& d) { d.n = 2; }},
      {"key before the first header", "N=1\n[S]\n", [](Dest&) {}},
      {"names are case-sensitive", "[s]\nN=1\n[S]\nn=2\n", [](Dest&) {}},
      {"comment line", "[S]\n; N=5\n  ;K=x\n", [](Dest&) {}},
      {"other section", "[X]\nN=1\n", [](Dest&) {}},
      {"header starting with a blank is ignored", "[S]\n[ X]\nN=3\n", [](Dest& d) { d.n = 3; }},
      {"header with comment", "[X]\n[S] ; comment\nN=4\n", [](Dest& d) { d.n = 4; }},
      {"key without value swallows the next line", "[S]\nK\nN=5\nW=6\n", [](Dest& d) { d.w = 6; }},
      {"over-long value dropped, next line read", "[S]\nQ=" + kLong5000 + "\nN=6\n", [](Dest& d) { d.n = 6; }},
      {"4095 characters still a value", "[S]\nQ=" + std::string(4095, 'y') + "\n",
       [](Dest& d) { set(d.q, 64, std::string(63, 'y')); }},
      {"4096 characters dropped", "[S]\nQ=" + std::string(4096, 'y') + "\n", [](Dest&) {}},
      {"over-long quoted value dropped", "[S]\nQ=\"" + kLong5000 + "\"\nN=7\n", [](Dest& d) { d.n = 7; }},
      {"over-long section matches nothing", "[S]\nN=1\n[" + kLongSection + "]\nN=2\nW=2\n[S]\nW=3\n",
       [](Dest& d) { d.n = 1; d.w = 3; }},
      {"over-long key skips its line", "[S]\n" + kLongKey + "=1\nN=3\n", [](Dest& d) { d.n = 3; }},
  };
}

// Feeds a text plus its terminating zero byte in pieces of the given sizes (cycled).
void feed(tagEcatIniParserEx* p, const std::string& text, const std::vector<size_t>& pieces) {
  // The zero byte ends a last line that has no line feed. "[S]", a line feed and "N=9" make 7
  // bytes, 8 with the zero; pieces of 3, 1 and 7 then cut them into 3, 1 and the remaining 4.
  const std::string all = text + '\0';
  size_t at = 0;
  // The sizes are cycled by index modulo their count, so the list must not be empty, and at least
  // one size must be above zero or the loop never ends.
  for (size_t i = 0; at < all.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], all.size() - at);
    ASSERT_EQ(EcatIniParserExParse(p, all.data() + at, static_cast<uint32_t>(n)), ECAT_S_OK);
    at += n;
  }
}

// The expected record comes from applying the case's change to a fresh one. All three ways of
// feeding must reach it, so no result may depend on where one call's text stops.
TEST(IniParser, TableFedWholeByteByByteAndInPieces) {
  for (const Case& c : cases()) {
    Dest want = fresh();
    c.change(want);

    const struct {
      const char* how;
      std::vector<size_t> pieces;
    } feeds[] = {{"whole", {}}, {"byte by byte", {1}}, {"pieces", {3, 1, 7, 2, 64, 5}}};
    for (const auto& f : feeds) {
      Dest got = fresh();
      // Each feed needs its own parser: the section and a half-read line carry over between calls,
      // so a reused one could start inside the previous case's section.
      tagEcatIniParserEx* p = EcatIniParserExCreate();
      ASSERT_NE(p, nullptr);
      bind(p, got);
      // An empty list stands for the whole text in one call and must not reach feed().
      if (f.pieces.empty())
        ASSERT_EQ(EcatIniParserParseString(c.text.c_str(), nullptr, p), ECAT_S_OK);
      else
        feed(p, c.text, f.pieces);
      expect_same(got, want, std::string(c.name) + " / " + f.how);
      EcatIniParserExDestroy(p);
    }
  }
}

TEST(IniParser, StateCarriesOverBetweenCalls) {
  Dest d = fresh();
  tagEcatIniParserEx* p = EcatIniParserExCreate();
  bind(p, d);
  const char first[] = "[S]\nN=1";
  const char second[] = "23\nW=4\n";
  // The literal's own zero byte is left out, since it would end the value at once as 1.
  ASSERT_EQ(EcatIniParserExParse(p, first, sizeof(first) - 1), ECAT_S_OK);
  // Neither a line end nor a zero byte has been seen, so the value may still grow and nothing is
  // assigned yet. The second text then completes 1 and 23 to 123.
  EXPECT_EQ(d.n, static_cast<int32_t>(0xEEEEEEEE));
  ASSERT_EQ(EcatIniParserExParse(p, second, sizeof(second) - 1), ECAT_S_OK);
  EXPECT_EQ(d.n, 123);
  EXPECT_EQ(d.w, 4);
  EcatIniParserExDestroy(p);
}

// Attaching a key again adds a binding and does not replace the earlier one. Each converts the
// text on its own: 42abc fits the 8 bytes of a, is cut to three characters and a terminator in the
// 4 bytes of b, and is refused for the integer without disturbing the other two.
TEST(IniParser, EveryBindingOfAKeyGetsTheValue) {
  char a[8] = "", b[4] = "";
  uint32_t n = 0;
  tagEcatIniParserEx* p = EcatIniParserExCreate();
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_STRING, a, sizeof(a)), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_STRING, b, sizeof(b)), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_INTEGER, &n, 4), ECAT_S_OK);
  ASSERT_EQ(EcatIniParserParseString("[S]\nK=42abc\n", nullptr, p), ECAT_S_OK);
  EXPECT_STREQ(a, "42abc");
  EXPECT_STREQ(b, "42a");
  EXPECT_EQ(n, 0u) << "not a number: the integer binding keeps its value";
  EcatIniParserExDestroy(p);
}

TEST(IniParser, TheFirstRefusedValueIsKeptWithItsSectionAndKey) {
  Dest d = fresh();
  tagEcatIniParserEx* p = EcatIniParserExCreate();
  bind(p, d);
  // Null means that nothing has been refused so far.
  EXPECT_EQ(ravn::ini::first_refusal(p), nullptr);
  ASSERT_EQ(EcatIniParserParseString("[S]\nN=7\nW=abc\nB=on\nK=text\n", nullptr, p), ECAT_S_OK);
  // W=abc and B=on are the two refusals, as a boolean takes a number too. The second raises the
  // count but leaves the message of the first in place, and the lines around them are still
  // assigned.
  EXPECT_EQ(ravn::ini::refusal_count(p), 2u);
  ASSERT_NE(ravn::ini::first_refusal(p), nullptr);
  EXPECT_STREQ(ravn::ini::first_refusal(p), "[S] W=abc is not a decimal number");
  EXPECT_EQ(d.n, 7);
  EXPECT_STREQ(d.k, "text");
  EcatIniParserExDestroy(p);
}

// A null parser has a result of its own, while the other bad arguments share ECAT_E_INVALIDARG.
// The type is a plain int in the rows so that the refused 0 and 5 fit the same table.
TEST(IniParser, BindingArgumentsAreChecked) {
  tagEcatIniParserEx* p = EcatIniParserExCreate();
  uint32_t v = 0;
  struct Row {
    tagEcatIniParserEx* parser;
    const char* section;
    const char* key;
    int type;
    void* dest;
    uint32_t size;
    EcatResult expected;
  } rows[] = {
      {nullptr, "S", "K", 2, &v, 4, ECAT_E_INVALIDPOINTER},
      {p, nullptr, "K", 2, &v, 4, ECAT_E_INVALIDARG},
      {p, "S", nullptr, 2, &v, 4, ECAT_E_INVALIDARG},
      {p, "S", "K", 2, nullptr, 4, ECAT_E_INVALIDARG},
      {p, "S", "K", 2, &v, 0, ECAT_E_INVALIDARG},
      {p, "S", "K", 0, &v, 4, ECAT_E_INVALIDARG},
      {p, "S", "K", 5, &v, 4, ECAT_E_INVALIDARG},
      {p, "S", "K", 2, &v, 3, ECAT_E_INVALIDARG},  // no integer of 3 bytes
      {p, "S", "K", 2, &v, 4, ECAT_S_OK},
      {p, "S", "K", 3, &v, 1, ECAT_S_OK},
      {p, "S", "K", 1, &v, 1, ECAT_S_OK},
  };
  for (const Row& r : rows)
    EXPECT_EQ(EcatIniParserExAttachLookUpVariable(r.parser, r.section, r.key, static_cast<EcatIniVarType>(r.type),
                                                  r.dest, r.size),
              r.expected)
        << r.type << "/" << r.size;
  EXPECT_EQ(EcatIniParserExParse(nullptr, "x", 1), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatIniParserExParse(p, nullptr, 1), ECAT_E_INVALIDARG);
  // An empty piece is no error, unlike a null text with a length.
  EXPECT_EQ(EcatIniParserExParse(p, "x", 0), ECAT_S_OK);
  EcatIniParserExDestroy(p);
}

TEST(IniParser, StaticParserHasSixtyFourSlotsAndResets) {
  // Static storage starts at zero, which the checks of values[64] rely on.
  static uint32_t values[65];
  tagEcatIniParserEx* p = EcatIniParserExCreateStatic();
  for (uint32_t i = 0; i < ECAT_INI_STATIC_SLOTS; ++i)
    ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_INTEGER, &values[i], 4), ECAT_S_OK);
  // The array has 65 elements, so ECAT_INI_STATIC_SLOTS must be 64 for values[64] to be the
  // binding that finds no free slot.
  EXPECT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_INTEGER, &values[64], 4),
            ECAT_E_OUTOFMEMORY);
  ASSERT_EQ(EcatIniParserParseString("[S]\nK=5\n", nullptr, p), ECAT_S_OK);
  EXPECT_EQ(values[0], 5u);
  EXPECT_EQ(values[63], 5u);
  EXPECT_EQ(values[64], 0u);

  // Destroying the static parser resets it: no bindings, no section.
  EcatIniParserExDestroy(p);
  EXPECT_EQ(EcatIniParserExCreateStatic(), p);
  // This would fail with ECAT_E_OUTOFMEMORY if the 64 earlier bindings still held their slots.
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_INTEGER, &values[64], 4), ECAT_S_OK);
  // Had [S] survived the reset as the current section, K=6 would be assigned here.
  ASSERT_EQ(EcatIniParserParseString("K=6\n", nullptr, p), ECAT_S_OK);  // no header yet
  EXPECT_EQ(values[64], 0u);
  EXPECT_EQ(values[0], 5u);
  // The static parser is one shared object, so it is reset again and keeps no binding for its next
  // user.
  EcatIniParserExDestroy(p);
}

TEST(IniParser, GrowableParserTakesManyBindings) {
  // The parser holds addresses of the elements, so the vector must not be resized while it is in
  // use.
  std::vector<uint32_t> values(500, 0);
  tagEcatIniParserEx* p = nullptr;
  ASSERT_EQ(EcatMasterIniParserCreate(&p), ECAT_S_OK);
  ASSERT_NE(p, nullptr);
  for (uint32_t& v : values)
    ASSERT_EQ(EcatMasterIniParserAttachLookUpVariable(p, "S", "K", ECAT_INI_VAR_INTEGER, &v, 4), ECAT_S_OK);
  const char text[] = "[S]\nK=77\n";
  ASSERT_EQ(EcatMasterIniParserParse(p, text, sizeof(text)), ECAT_S_OK);
  for (uint32_t v : values) ASSERT_EQ(v, 77u);
  EXPECT_EQ(EcatMasterIniParserDestroy(p), ECAT_S_OK);
  // Null is an error for this function, whereas EcatIniParserExDestroy below accepts it.
  EXPECT_EQ(EcatMasterIniParserDestroy(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterIniParserCreate(nullptr), ECAT_E_INVALIDPOINTER);
  EcatIniParserExDestroy(nullptr);  // nothing
}

}  // namespace ini_parser_test
}  // namespace
