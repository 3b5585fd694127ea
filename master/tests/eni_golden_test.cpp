// Every ENI fixture, fed whole, in 1-byte pieces and in 8192-byte pieces,
// gives the same log of handler calls and descriptor contents as its golden
// text. RAVN_UPDATE_GOLDEN=1 rewrites the golden texts from the whole read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eni_recorder.h"

namespace fs = std::filesystem;

namespace {
namespace eni_golden_test {

const fs::path kFixtures = fs::path(RAVN_FIXTURES_DIR);
const fs::path kGolden = fs::path(__FILE__).parent_path() / "eni_golden";

std::vector<std::string> fixtures() {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(kFixtures / "eni"))
    if (e.is_regular_file() && e.path().extension() == ".xml")
      names.push_back(fs::relative(e.path(), kFixtures).generic_string());
  names.push_back("pimap/logic_map_eni.xml");
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden_name(std::string fixture) {
  std::replace(fixture.begin(), fixture.end(), '/', '_');
  return fixture.substr(0, fixture.size() - 4) + ".log";
}

class EniGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(EniGolden, WholeAndPiecesMatchTheGoldenText) {
  const std::string text = slurp(kFixtures / GetParam());
  ASSERT_FALSE(text.empty()) << GetParam();
  const fs::path golden = kGolden / golden_name(GetParam());
  const std::string whole = eni_test::read_document(text, 0);
  if (std::getenv("RAVN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << whole;
  }
  const std::string expected = slurp(golden);
  ASSERT_FALSE(expected.empty()) << "no golden text " << golden;
  EXPECT_EQ(whole, expected) << "whole";
  EXPECT_EQ(eni_test::read_document(text, 1), expected) << "1-byte pieces";
  EXPECT_EQ(eni_test::read_document(text, 8192), expected) << "8192-byte pieces";
}

// Without end handlers the reader frees what it would hand over (checked by
// the leak checker of the sanitizer build), and the start handlers still run.
TEST_P(EniGolden, WithoutEndHandlersNothingLeaks) {
  const std::string text = slurp(kFixtures / GetParam());
  const std::string log = eni_test::read_document(text, 7, false);
  EXPECT_NE(log.find("freed"), std::string::npos);
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 4);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EniGolden, ::testing::ValuesIn(fixtures()), test_name);

}  // namespace eni_golden_test
}  // namespace
