// The served file functions through the call runner, against a work directory of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/call_helpers.h"
#include "support/tulp_test_util.h"
#include "tulp/helper_file_transfer.h"
#include "tulp_wire_values.h"

namespace {
namespace file_functions_test {

namespace fs = std::filesystem;
using namespace tulp_test;
using testing::HasSubstr;

// Gives each test a new directory tree and a new connection context. Requests go through run as
// encoded calls, so a test sees just what a remote caller would: a reply or an error text. The
// helpers expect success and unpack element 0 of the reply; tests that want a failure call run
// themselves.
struct workdir_fixture : testing::Test {
  fs::path root;  // holds the work directory "wd/" and files outside it
  tulp_connect_user_data_item_array conn;

  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/tulp-files-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directory(root / "wd");
    // Touch the factories so the functions are linked in.
    for (auto f : tulp::file_function_factories) f();
    set_workdir((root / "wd").string() + "/");
  }
  void TearDown() override { fs::remove_all(root); }

  // The work directory is kept in the connection's user data, so it can be changed between calls
  // without rebuilding the context.
  void set_workdir(const std::string& path) {
    conn.context()
        .user_data_get()
        .get<tulp::transfer_workdir_item>(tulp::transfer_workdir_slot)
        .path = path;
  }
  call_result run(const std::string& request) { return call(request, conn.context()); }

  // A failure is recorded but does not stop the helper, which still decodes the reply; the name in
  // the message tells which open it was.
  uint64_t open(const std::string& name, const std::string& mode) {
    const call_result r = run(wire::request("remote_file_open", {wire::str(name), wire::str(mode)}));
    EXPECT_EQ(r.error.text, "no exception") << name;
    return wire::list_u64(r.reply, 0);
  }
  std::string read(uint64_t h, uint32_t offset, uint32_t length) {
    const call_result r =
        run(wire::request("remote_file_read", {wire::u(h), wire::u(offset), wire::u(length)}));
    EXPECT_EQ(r.error.text, "no exception");
    return wire::list_string(r.reply, 0);
  }
  uint32_t write(uint64_t h, const std::string& data) {
    const call_result r = run(wire::request("remote_file_write", {wire::u(h), wire::str(data)}));
    EXPECT_EQ(r.error.text, "no exception");
    return static_cast<uint32_t>(wire::list_u64(r.reply, 0));
  }
  // Hands back the error instead of checking it, since closing an unknown handle is also tested.
  raised close(uint64_t h) { return run(wire::request("remote_file_close", {wire::u(h)})).error; }
  std::string content(const std::string& name) {
    std::ifstream in(root / "wd" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

using FileFunctions = workdir_fixture;

TEST_F(FileFunctions, ModesWriteAppendAndReadInTheWorkDirectory) {
  // The first handle is 1, and the next open gets 2 although 1 has been closed: numbers are not
  // used again.
  uint64_t h = open("f.bin", "wb");
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(write(h, "abc"), 3u);
  EXPECT_EQ(write(h, "def"), 3u);  // at the current position
  EXPECT_EQ(close(h).text, "no exception");
  h = open("f.bin", "ab");
  EXPECT_EQ(h, 2u) << "handles count per connection";
  EXPECT_EQ(write(h, "gh"), 2u);
  EXPECT_EQ(close(h).text, "no exception");
  EXPECT_EQ(content("f.bin"), "abcdefgh");

  h = open("f.bin", "rb");
  // The content is "abcdefgh", so offset 2 and length 3 give "cde". From offset 6 only two bytes
  // remain, and a request for 100 returns just those without an error.
  EXPECT_EQ(read(h, 2, 3), "cde");
  EXPECT_EQ(read(h, 6, 100), "gh");
  EXPECT_EQ(read(h, 100, 5), "") << "past the end";
  EXPECT_EQ(close(h).text, "no exception");

  const raised mode = run(wire::request("remote_file_open", {wire::str("f.bin"), wire::str("r")})).error;
  // A plain "r" is refused even though the file exists; the binary forms are the ones accepted.
  EXPECT_EQ(mode.text, "f.bin open mode \"r\"not support[support list:wb, rb, ab]");
}

TEST_F(FileFunctions, HandlesAreCheckedAndCapped) {
  const uint64_t h = open("a", "wb");
  EXPECT_EQ(close(h).text, "no exception");
  // A closed handle gives the same error as one that was never opened, like the 7 below.
  EXPECT_EQ(close(h).text, "file handle 1 isn't exist.");
  EXPECT_EQ(run(wire::request("remote_file_read", {wire::u(7), wire::u(0), wire::u(1)})).error.text,
            "file handle 7 isn't exist.");

  const call_result missing =
      run(wire::request("remote_file_open", {wire::str("missing"), wire::str("rb")}));
  EXPECT_EQ(missing.error.text, "missing open failed.");

  // The handle closed above does not count, so 16 opens succeed and the seventeenth is refused.
  for (int i = 0; i < 16; ++i) open("n" + std::to_string(i), "wb");
  const call_result seventeenth =
      run(wire::request("remote_file_open", {wire::str("n16"), wire::str("wb")}));
  EXPECT_EQ(seventeenth.error.text, "n16 open failed.");
  // The refusal has to come before the file is created, or a rejected call would leave an empty
  // n16 behind.
  EXPECT_FALSE(fs::exists(root / "wd" / "n16"));
}

TEST_F(FileFunctions, AReadIsClampedToTheEntryBuffer) {
  const std::string big(100000, 'x');
  std::ofstream(root / "wd" / "big", std::ios::binary) << big;
  const uint64_t h = open("big", "rb");
  // Asking for 100,000 bytes returns 65,536 and no error, so a reader of large files has to go on
  // from the new offset.
  EXPECT_EQ(read(h, 0, 100000).size(), 65536u);
}

TEST_F(FileFunctions, GetInfoGivesTheSizeOrAllOnes) {
  std::ofstream(root / "wd" / "cfg", std::ios::binary) << std::string(1234, 'c');
  struct {
    const char* name;
    // The size 0xFFFFFFFF stands for no usable file. A path outside gets the same answer as a
    // missing one, even "../wd/cfg", which leads back to the existing cfg.
    uint64_t size;
  } const cases[] = {{"cfg", 1234}, {"missing", 0xFFFFFFFF}, {"/etc/passwd", 0xFFFFFFFF},
                     {"../wd/cfg", 0xFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const call_result r = run(wire::request("remote_file_get_info", {wire::str(c.name)}));
    ASSERT_EQ(r.error.text, "no exception");
    EXPECT_EQ(tulp_test::hex(r.reply),
              tulp_test::hex(wire::list({wire::boolean(false), wire::u(c.size), wire::u(0), wire::u(0)})));
  }
}

TEST_F(FileFunctions, NamesStayBeneathTheWorkDirectory) {
  fs::create_directory(root / "wd" / "sub");
  std::ofstream(root / "outside") << "secret";
  // Two ways out that the name alone does not show: a link to a file outside, and a link to the
  // directory above. They have to be refused when the path is opened, since "link" is a
  // well-formed name.
  fs::create_symlink(root / "outside", root / "wd" / "link");
  fs::create_directory_symlink(root, root / "wd" / "dirlink");
  struct {
    std::string name;
    // The name is a std::string, so that "x\0y" with its length of 3 keeps the zero byte; a C
    // string would end after the x and look valid.
    bool opens;
  } const cases[] = {
      {"sub/x", true},         {"config_file", true},     {"fireware.bin", true},
      {"/etc/passwd", false},  {"../x", false},           {"a/../../x", false},
      {"~/x", false},          {"sub/../x", false},       {"./x", false},
      {"sub//x", false},       {"sub/", false},           {"\\x", false},
      {"a\\b", false},         {"", false},               {std::string("x\0y", 3), false},
      {"link", false},         {"dirlink/outside", false}, {"sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Append mode creates a file that does not exist, so "sub/x" can open and a name wrongly let
    // through would leave a trace for the checks after the loop.
    const call_result r = run(wire::request("remote_file_open", {wire::str(c.name), wire::str("ab")}));
    if (c.opens) {
      EXPECT_EQ(r.error.text, "no exception");
      EXPECT_EQ(close(wire::list_u64(r.reply, 0)).text, "no exception");
    } else {
      EXPECT_THAT(r.error.text, HasSubstr(" open failed."));
    }
  }
  EXPECT_EQ(content("../outside"), "secret");
  // Where "../x" would land: one level above the work directory, still inside the test's own tree.
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_FALSE(fs::exists("/x"));
}

TEST_F(FileFunctions, NothingOpensBeforeTheWorkDirectoryIsSet) {
  set_workdir("");
  char cwd_pattern[] = "/tmp/tulp-cwd-XXXXXX";
  const fs::path cwd = mkdtemp(cwd_pattern);
  const fs::path old = fs::current_path();
  // With no work directory set, "x" could resolve against the process's current directory. Moving
  // to an empty one makes such a file visible, and the old directory is restored before the checks
  // because the setting is shared by the whole process.
  fs::current_path(cwd);
  const call_result r = run(wire::request("remote_file_open", {wire::str("x"), wire::str("wb")}));
  fs::current_path(old);
  EXPECT_EQ(r.error.text, "x open failed.");
  EXPECT_TRUE(fs::is_empty(cwd));
  fs::remove_all(cwd);
}

// The name rule by itself, without touching the disk. It judges whole path components: "..a"
// passes because it merely begins with two dots, while ".." and the last part of "a/." are
// refused.
TEST(ConfinedNames, RuleTable) {
  struct {
    std::string name;
    bool ok;
  } const cases[] = {{"a", true},   {"a/b", true}, {"a.b", true},  {"..a", true},
                     {".", false},  {"..", false}, {"a/.", false}, {"/a", false},
                     {"~a", false}, {"a/", false}, {"\\", false},  {std::string(1, '\0'), false}};
  for (const auto& c : cases) EXPECT_EQ(tulp::confined_name_ok(c.name), c.ok) << c.name;
}

}  // namespace file_functions_test
}  // namespace
