// Every slave of every fixture ENI carries what a configuration tool writes
// for each transition: an AL control write listing it, so that a request
// downwards goes down on every fixture (and the BOOT ones for a slave with a
// bootstrap mailbox).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace eni_fixture_transitions_test {

namespace fs = std::filesystem;
const fs::path kFixtures = RAVN_FIXTURES_DIR;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parts of `text` between each `open` and the next `close`.
std::vector<std::string> elements(const std::string& text, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

std::string value(const std::string& element, const std::string& tag) {
  const size_t at = element.find("<" + tag + ">");
  if (at == std::string::npos) return "";
  const size_t from = at + tag.size() + 2;
  return element.substr(from, element.find('<', from) - from);
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out = {kFixtures / "slaves" / "segment_line.xml"};
  for (const auto& e : fs::directory_iterator(kFixtures / "eni"))
    if (e.path().extension() == ".xml") out.push_back(e.path());
  return out;
}

TEST(EniFixtureTransitions, EverySlaveWritesItsAlControlForEveryTransition) {
  const std::vector<std::string> always = {"IP", "PI", "PS", "SP", "SO", "OS", "SI", "OP", "OI"};
  const std::vector<fs::path> files = fixtures();
  ASSERT_GT(files.size(), 10u);
  for (const fs::path& file : files) {
    const std::vector<std::string> slaves = elements(slurp(file), "<Slave", "</Slave>");
    EXPECT_FALSE(slaves.empty()) << file;
    for (size_t i = 0; i < slaves.size(); ++i) {
      std::set<std::string> written;
      for (const std::string& cmd : elements(slaves[i], "<InitCmd>", "</InitCmd>")) {
        const std::string code = value(cmd, "Cmd");
        if (value(cmd, "Ado") != "#x0120" || (code != "2" && code != "5" && code != "8")) continue;
        for (const std::string& t : elements(cmd, "<Transition>", "</Transition>")) written.insert(t.substr(12));
      }
      std::vector<std::string> wanted = always;
      if (slaves[i].find("<Bootstrap") != std::string::npos) wanted.insert(wanted.end(), {"IB", "BI"});
      for (const std::string& t : wanted)
        EXPECT_TRUE(written.count(t)) << file.filename() << " slave " << i << " transition " << t;
    }
  }
}

}  // namespace eni_fixture_transitions_test
}  // namespace
