// Slaves derived from an ENI brought to OP by the ENI's own init commands and
// cyclic frames, as a configuration tool wrote them: every working counter the
// file expects ("Cnt") must be what the slaves answer.
#include <expat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {
namespace eni_walk_itest {

const std::string kFixtures = RAVN_FIXTURES_DIR;

// One command of the file, init or cyclic. Only one of the two lists is filled, as init commands
// name transitions and cyclic ones name states. An empty cnt or validate means the file asks for
// no such check, and the walk then skips it.
struct eni_command {
  std::vector<std::string> transitions;  // init commands
  std::vector<std::string> states;       // cyclic commands
  uint8_t cmd = 0;
  // The register offset sits in the upper half: Adp 0x03E9 with Ado 0x0120 gives 0x012003E9.
  uint32_t address = 0;  // ADP | ADO << 16, or Addr
  std::vector<uint8_t> data;
  size_t length = 0;
  std::optional<uint16_t> cnt;
  std::optional<std::vector<uint8_t>> validate;
};

// Reads "#x0130" as hex and "304" as decimal, both 304. std::stoul throws on text without a
// number, so callers must pass only elements that hold one.
uint32_t eni_number(const std::string &t) {
  return t.rfind("#x", 0) == 0 ? std::stoul(t.substr(2), nullptr, 16) : std::stoul(t);
}

// Takes two digits per byte in file order, so "0400" becomes {4, 0}. Empty text gives no bytes,
// and a single digit left at the end is ignored.
std::vector<uint8_t> eni_hex(const std::string &t) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(uint8_t(std::stoul(t.substr(i, 2), nullptr, 16)));
  return out;
}

// Collects the init commands (master first, then each slave's, in file
// order) and the cyclic commands.
struct eni_commands {
  std::vector<eni_command> init, cyclic;
  // The open elements, outermost first. The handlers need the ancestors because the same element
  // name means different things at different depths.
  std::vector<std::string> path;
  std::string text;
  // Set only between the opening and closing tag of a command, so a Data or Cmd element elsewhere
  // in the file is ignored.
  std::optional<eni_command> current;

  static void XMLCALL start(void *u, const XML_Char *name, const XML_Char **) {
    auto *r = static_cast<eni_commands *>(u);
    r->path.emplace_back(name);
    r->text.clear();
    const std::string &n = r->path.back();
    const std::string parent = r->path.size() > 1 ? r->path[r->path.size() - 2] : "";
    // A Cmd under Frame is a whole cyclic command, while a Cmd inside a command is just its
    // number. Without the parent test the inner one would wipe the fields read so far.
    if (n == "InitCmd" || (n == "Cmd" && parent == "Frame")) r->current = eni_command{};
  }
  static void XMLCALL end(void *u, const XML_Char *) {
    auto *r = static_cast<eni_commands *>(u);
    // A copy, not a reference, because pop_back destroys the string it is taken from.
    const std::string n = r->path.back();
    r->path.pop_back();
    const std::string parent = r->path.empty() ? "" : r->path.back();
    if (r->current) {
      eni_command &c = *r->current;
      // The closed element is already off the path, so its last entry is the parent. Only direct
      // children count as the command's own, which keeps the Data inside Validate from overwriting
      // the data to send.
      const bool own = parent == "InitCmd" || (parent == "Cmd" && r->path.size() > 1 &&
                                               r->path[r->path.size() - 2] == "Frame");
      if (own && n == "Transition") c.transitions.push_back(r->text);
      else if (own && n == "State") c.states.push_back(r->text);
      else if (own && n == "Cmd") c.cmd = uint8_t(eni_number(r->text));
      else if (own && n == "Adp") c.address = (c.address & 0xFFFF0000u) | eni_number(r->text);
      else if (own && n == "Ado") c.address = (c.address & 0xFFFFu) | eni_number(r->text) << 16;
      else if (own && n == "Addr") c.address = eni_number(r->text);
      else if (own && n == "Data") c.data = eni_hex(r->text);
      else if (own && n == "DataLength") c.length = eni_number(r->text);
      else if (own && n == "Cnt") c.cnt = uint16_t(eni_number(r->text));
      else if (parent == "Validate" && n == "Data") c.validate = eni_hex(r->text);
      // Stored at the closing tag, when all children have been read. The comma keeps the reset
      // under the same condition.
      if (n == "InitCmd") r->init.push_back(std::move(c)), r->current.reset();
      else if (n == "Cmd" && parent == "Frame") r->cyclic.push_back(std::move(c)), r->current.reset();
    }
    r->text.clear();
  }
  // Expat may deliver one element's text in several pieces, so they are appended, and the tag
  // handlers clear the buffer.
  static void XMLCALL chars(void *u, const XML_Char *s, int len) {
    static_cast<eni_commands *>(u)->text.append(s, size_t(len));
  }

  explicit eni_commands(const std::string &file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, start, end);
    XML_SetCharacterDataHandler(p, chars);
    EXPECT_EQ(XML_Parse(p, xml.data(), int(xml.size()), 1), XML_STATUS_OK) << file;
    XML_ParserFree(p);
  }
};

// Pads with zeros up to DataLength: a command with length 2 and no Data sends {0, 0}. Data longer
// than the length is sent whole.
datagram to_datagram(const eni_command &c) {
  std::vector<uint8_t> data = c.data;
  data.resize(std::max(data.size(), c.length), 0);
  return {c.cmd, 0, c.address, data};
}

bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Sends all cyclic commands of the state in one frame, in file order, and repeats it. A state
// without cyclic commands sends nothing.
void run_cyclic(driver &d, const eni_commands &eni, const std::string &state, int cycles) {
  std::vector<datagram> frame;
  std::vector<const eni_command *> used;
  for (const eni_command &c : eni.cyclic)
    if (has(c.states, state)) {
      frame.push_back(to_datagram(c));
      used.push_back(&c);
    }
  for (int i = 0; i < cycles && !frame.empty(); ++i) {
    const auto a = d.run(frame);
    // A lost frame comes back with no datagrams. The assertion ends this function before answers
    // are paired with commands by index, but walk itself goes on.
    ASSERT_EQ(a.size(), frame.size());
    for (size_t k = 0; k < a.size(); ++k) {
      if (used[k]->cnt) {
        EXPECT_EQ(a[k].wkc, *used[k]->cnt) << state << " cyclic command " << k;
      }
    }
  }
}

void walk(const std::string &file) {
  SCOPED_TRACE(file);
  std::string error;
  auto seg = segment::from_eni(file, &error);
  ASSERT_TRUE(seg) << error;
  const eni_commands eni(file);
  ASSERT_FALSE(eni.init.empty());
  driver d{*seg};
  d.step_ns = 1000000;
  // The line starts from INIT; the master resets it as its scan does.
  d.one(phys(BWR, 0, reg::AL_CONTROL, le16(0x0011)));
  // The first label selects init commands, the second the cyclic ones sent afterwards. The order
  // is that of the state machine, since a slave cannot skip a state on its way up.
  const std::pair<const char *, const char *> steps[] = {{"IP", "PREOP"}, {"PS", "SAFEOP"}, {"SO", "OP"}};
  for (const auto &[transition, reached] : steps) {
    for (const eni_command &c : eni.init) {
      if (!has(c.transitions, transition)) continue;
      SCOPED_TRACE(testing::Message() << transition << " cmd " << int(c.cmd) << " ado 0x" << std::hex
                                      << (c.address >> 16));
      // Without a Validate the command is sent once and counts as valid. With one it is repeated
      // up to 50 times until the answer's data match exactly, which gives a slave time to change
      // state. The working counter is checked on each try, not just the last.
      bool valid = !c.validate;
      for (int tries = 0; tries < 50; ++tries) {
        const datagram a = d.one(to_datagram(c));
        if (c.cnt) {
          EXPECT_EQ(a.wkc, *c.cnt);
        }
        if (!c.validate) break;
        if (a.data == *c.validate) {
          valid = true;
          break;
        }
      }
      EXPECT_TRUE(valid);
    }
    // The cyclic frames of the state reached; in SAFEOP they bring the
    // outputs that OP needs, as a master's do.
    run_cyclic(d, eni, reached, 3);
  }
  for (size_t i = 0; i < seg->slave_count(); ++i) EXPECT_EQ(seg->al_state(i), ravnsim::slaves::AL_OP) << i;
}

TEST(EniWalk, OwnLineReachesOpWithTheExpectedCounts) {
  walk(kFixtures + "/slaves/segment_line.xml");
}

// Every ENI fixture that carries sync-manager data gets the same walk.
TEST(EniWalk, EniFixturesWithSyncManagerDataReachOp) {
  for (const auto &entry : std::filesystem::directory_iterator(kFixtures + "/eni")) {
    if (entry.path().extension() != ".xml") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    // A plain text search is enough to choose the files. Without Cnt there would be no expected
    // counters to compare.
    if (xml.find("<StartAddress>") == std::string::npos || xml.find("<Cnt>") == std::string::npos) continue;
    walk(entry.path().string());
  }
}

}  // namespace eni_walk_itest
}  // namespace
