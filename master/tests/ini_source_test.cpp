// INI sources: file paths, the embedded scheme and other schemes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ravn/master/error.h"
#include "ravn/master/ini.h"

namespace {
namespace ini_source_test {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so dir, n and k start afresh there. Within one
// test, n and k keep their values from one parse() to the next.
class IniSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array. If it fails, the test body is skipped.
    char tmpl[] = "/tmp/ravn-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // A fresh parser per source: a parser continues in the state the last source left.
  EcatResult parse(const char* source, EcatResult (*how)(const char*, tagEcatIniParserEx*) = EcatIniParserParse) {
    tagEcatIniParserEx* parser = EcatIniParserExCreate();
    EcatIniParserExAttachLookUpVariable(parser, "S", "N", ECAT_INI_VAR_INTEGER, &n, 4);
    EcatIniParserExAttachLookUpVariable(parser, "S", "K", ECAT_INI_VAR_STRING, k, sizeof(k));
    const EcatResult r = how(source, parser);
    EcatIniParserExDestroy(parser);
    return r;
  }
  // Both adapters are static because a non-static member does not convert to the plain function
  // pointer that parse() takes.
  static EcatResult parse_file(const char* path, tagEcatIniParserEx* p) { return EcatIniParserParseFile(path, nullptr, p); }
  static EcatResult parse_string(const char* text, tagEcatIniParserEx* p) {
    return EcatIniParserParseString(text, nullptr, p);
  }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    // Binary mode keeps CRLF as written. The temporary stream is closed, and so flushed, at the
    // end of this statement, before the path is used.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir;
  uint32_t n = 0;
  char k[32] = "";
};

TEST_F(IniSource, EmbeddedTextIsParsedFromTheSourceItself) {
  EXPECT_EQ(parse("embedded://x/[S]\nN=1\nK=last"), ECAT_S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(k, "last");  // the final zero byte ends the last line
  EXPECT_EQ(parse("embedded:///[S]\nN=2\n"), ECAT_S_OK);  // empty authority
  EXPECT_EQ(n, 2u);
}

TEST_F(IniSource, MalformedSourcesAreRefused) {
  const std::string long_scheme(256, 'e');
  const std::string long_authority(256, 'a');
  // An empty source has no scheme and is tried as a file path, hence its different result.
  struct Row {
    const char* source;
    EcatResult expected;
  } rows[] = {
      {nullptr, ECAT_E_FAIL},
      {"embedded://", ECAT_E_FAIL},
      {"embedded://x", ECAT_E_FAIL},
      {"", ECAT_E_FILE_OPEN},
  };
  for (const Row& r : rows) EXPECT_EQ(parse(r.source), r.expected) << (r.source ? r.source : "null");
  EXPECT_EQ(parse((long_scheme + "://x/[S]\nN=1\n").c_str()), ECAT_E_FAIL);
  EXPECT_EQ(parse(("embedded://" + long_authority + "/[S]\nN=1\n").c_str()), ECAT_E_FAIL);
  // Both long sources carry text that would set n to 1, so 0 shows that none of it was assigned.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(parse(nullptr, parse_file), ECAT_E_FAIL);
  EXPECT_EQ(parse(nullptr, parse_string), ECAT_E_FAIL);
}

TEST_F(IniSource, FilePathWithCrlfAndNoFinalLineFeed) {
  // N=41 has no line end, so it is assigned only if reading the file also ends the text for the
  // parser.
  const std::string path = write("a.ini", "; comment\r\n[S]\r\nK=file\r\nN=41");
  EXPECT_EQ(parse(path.c_str()), ECAT_S_OK);
  EXPECT_EQ(n, 41u);
  EXPECT_STREQ(k, "file");
  EXPECT_EQ(parse((dir / "missing.ini").c_str()), ECAT_E_FILE_OPEN);
}

TEST_F(IniSource, FileLargerThanOneReadChunk) {
  // A key split across the reader's chunk boundary must still be read whole.
  std::string text = "[S]\n";
  // 4 + 2 + 4087 + 1 = 4094 bytes come before the key, so "N=" takes offsets 4094 and 4095 and its
  // digits start at 4096.
  text += "; " + std::string(4096 - text.size() - 5, 'c') + "\n";  // ends 3 bytes before 4096
  text += "N=123456\n";
  const std::string path = write("big.ini", text);
  EXPECT_EQ(parse(path.c_str(), parse_file), ECAT_S_OK);
  EXPECT_EQ(n, 123456u);
}

TEST_F(IniSource, OtherSchemesNameARelativePath) {
  write("etc/x.ini", "[S]\nN=7\n");
  // Whatever the scheme and host, the path is looked up as etc/x.ini from the working directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);  // each test case runs in its own process
  EXPECT_EQ(parse("file:///etc/x.ini"), ECAT_S_OK);
  EXPECT_EQ(n, 7u);
  // Cleared so that the next 7 can only come from the second source.
  n = 0;
  EXPECT_EQ(parse("any://host/etc/x.ini"), ECAT_S_OK);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(parse("file://host/nothing.ini"), ECAT_E_FILE_OPEN);
}

}  // namespace ini_source_test
}  // namespace
