// An outside check of the ENI fixtures: xmllint accepts every well-formed
// one, so the reader's tests are not fed documents only this reader reads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {
namespace eni_fixtures_xmllint_test {

const fs::path kFixtures = fs::path(RAVN_FIXTURES_DIR);
// Deliberately not XML: the reader's tests of Expat errors.
const std::set<std::string> kMalformed = {"eni/bad/cut_inside_element.xml", "eni/bad/malformed.xml"};

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EniFixtures, XmllintAcceptsEveryWellFormedFixture) {
  ASSERT_EQ(run("xmllint --version >/dev/null 2>&1"), 0) << "xmllint is missing (package libxml2-utils)";
  size_t checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(kFixtures)) {
    if (!e.is_regular_file() || e.path().extension() != ".xml") continue;
    const std::string relative = fs::relative(e.path(), kFixtures).generic_string();
    if (kMalformed.count(relative) != 0) {
      EXPECT_NE(run("xmllint --noout '" + e.path().string() + "' >/dev/null 2>&1"), 0) << relative;
      continue;
    }
    EXPECT_EQ(run("xmllint --noout '" + e.path().string() + "'"), 0) << relative;
    ++checked;
  }
  EXPECT_GE(checked, 8u);
}

}  // namespace eni_fixtures_xmllint_test
}  // namespace
