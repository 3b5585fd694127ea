// Loading ENI files into a connected master: every shared fixture through the
// file and the chunked paths, the cache file, and the failures that must
// leave the master without a configuration.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/master.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"
#include "ravn/master/users.h"
#include "support/events.h"
#include "support/fake_driver.h"
#include "support/library.h"
#include "support/temp_dir.h"

namespace {
namespace eni_loader_itest {

using ravn::test::EventRecorder;
using ravn::test::FakeDriver;
using ravn::test::TempDir;

// Feeds ENI documents to a master that has a fake driver connected, then checks what the load left
// behind: the configuration in memory, the cache file, the trace lines and the events. A document
// goes in either as a file path or as a run of pieces joined by an id, and many tests hold one
// road against the other. The helpers turn each result into something comparable: dump writes a
// configuration as text, trace empties the error queue, and cache reads the file the loader wrote.
// Each test gets its own master and temporary folder, but within one test the same master is often
// loaded again, so replacing an earlier configuration is exercised as well.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) { return std::string(RAVN_FIXTURES_DIR) + "/eni/" + name; }

// Reading takes the entries out: the loop asks for the next description until the call no longer
// returns ECAT_S_OK. A second call therefore yields only what was reported since, so a test that
// needs the lines twice must keep the vector.
std::vector<std::string> trace(tagEcatMaster* master) {
  std::vector<std::string> lines;
  for (;;) {
    char buffer[512];
    uint32_t length = 0;
    uint16_t severity = 0, location = 0;
    if (EcatErrorGetErrorDesc(&master->error, &severity, &location, buffer, sizeof buffer, &length) != ECAT_S_OK)
      break;
    lines.push_back(std::to_string(severity) + "/" + std::to_string(location) + " " + std::string(buffer, length));
  }
  return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

size_t count_events(const EventRecorder& r, uint32_t code) {
  size_t n = 0;
  for (const tagEcatMasterEvent& e : r.events()) n += e.code == code ? 1 : 0;
  return n;
}

// What a load built, as text: equal dumps mean equal configurations.
std::string dump(tagEcatMaster* m) {
  // Prints counts, addresses and command codes but no pointers, which differ from load to load.
  // Only what is printed here takes part in the comparison, so a new field that a load fills must
  // be added to be covered.
  std::ostringstream s;
  s << "flags " << m->paramFlags << " crc " << (m->crcText != nullptr ? m->crcText : "-") << " cycle "
    << m->configuredCycleTimeUs << " pi " << m->processImage.inputSize << "/" << m->processImage.outputSize << "\n";
  for (uint32_t i = 0; i < m->initCommandCount; ++i)
    s << "mcmd " << int(m->initCommands[i]->u.init.cmd) << " " << m->initCommands[i]->u.init.address.logical << "\n";
  for (uint16_t i = 0; i < m->slaveCount; ++i) {
    const tagEcatSlave* sl = m->slaves[i];
    s << "slave " << (sl->name ? sl->name : "-") << " " << sl->stationAddress << " " << sl->autoIncAddress << " "
      << sl->presence << " cmds " << sl->initCommands->count << " rx " << sl->rxPdoCount << " tx " << sl->txPdoCount
      << " mbx " << (sl->mailbox != nullptr) << "\n";
  }
  for (uint16_t f = 0; f < m->frameCount; ++f) {
    const tagEcatFrame* fr = m->frames[f];
    s << "frame " << fr->cyclicOrdinal << "/" << fr->frameOrdinal << " r" << fr->container->readCount << " w"
      << fr->container->writeCount << "\n";
    for (uint16_t c = 0; c < fr->container->count; ++c)
      s << " cmd " << int(fr->container->commands[c]->u.cyclic.cmd) << " "
        << fr->container->commands[c]->u.cyclic.address.logical << " " << fr->container->commands[c]->framePosition
        << "\n";
  }
  uint32_t vars = 0;
  EcatPiGetVariablesCount(m->variables, &vars);
  s << "vars " << vars << " users " << m->userCount << "\n";
  return s.str();
}

class Loader : public ravn::test::LibraryTest {
 protected:
  // The order matters. The folder must be set before a load, since the cache file goes there, and
  // the driver must be connected, since a load without one is refused with 0x8008. The masks let
  // every severity and location through, because the tests read their messages from the trace.
  void SetUp() override {
    init("[QELMaster]\n");
    handle = create("QELMaster", &master);
    ASSERT_NE(master, nullptr);
    ASSERT_FALSE(dir.path().empty());
    set_folder(dir.path() + "/");
    master->error.traceMode = ECAT_TRACE_MODE_ENABLED;
    master->error.severityMask = 0xFFFF;
    master->error.locationMask = 0xFFFF;
    ASSERT_EQ(driver.connect(master), ECAT_S_OK);
  }
  void TearDown() override {
    // Takes the driver, a member of this class, off the master first, so that the base class tears
    // the master down with no driver attached.
    master->driver = nullptr;
    ravn::test::LibraryTest::TearDown();
  }
  void set_folder(const std::string& folder) {
    std::snprintf(master->DefaultFolder, sizeof master->DefaultFolder, "%s", folder.c_str());
  }
  std::string cache() const { return read_file(dir.file(ECAT_LOADER_CONFIG_FILE)); }
  // Feeds the text in pieces of `piece` bytes and a last empty one.
  EcatResult load_in_pieces(const std::string& text, size_t piece) {
    // An id of 0 asks for a new document; the first call replaces it, and the later pieces carry
    // the new id. The document is closed by the empty last call with the end flag, not by the last
    // bytes: 8193 bytes in pieces of 4096 make calls of 4096, 4096, 1 and 0 bytes. The first
    // failure returns at once, so nothing after the failing piece is fed.
    uint32_t id = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = std::min(piece, text.size() - at);
      const EcatResult r = EcatMasterLoadFromString(master, text.data() + at, static_cast<uint32_t>(n), 0, &id);
      if (r != ECAT_S_OK) return r;
    }
    return EcatMasterLoadFromString(master, nullptr, 0, 1, &id);
  }

  TempDir dir;
  FakeDriver driver{FakeDriver::Mode::Inline, ravn::test::echo_responder([](uint8_t) { return uint16_t{1}; })};
  void* handle = nullptr;
  tagEcatMaster* master = nullptr;
};

// The iterator does not go into subfolders, which keeps the broken documents of eni/bad out of the
// list.
std::vector<std::string> good_fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::string(RAVN_FIXTURES_DIR) + "/eni"))
    if (e.is_regular_file() && e.path().extension() == ".xml") names.push_back(e.path().filename().string());
  return names;
}

TEST_F(Loader, EveryFixtureLoadsFromItsFileWithItsCacheAndOneDoneEvent) {
  for (const std::string& name : good_fixtures()) {
    SCOPED_TRACE(name);
    // A new recorder for each document, so that the counts below belong to this load alone,
    // although the master is the same throughout.
    EventRecorder events(handle, 64);
    ASSERT_EQ(events.result(), ECAT_S_OK);
    ASSERT_EQ(EcatMasterInitFromFileA(master, fixture(name).c_str()), ECAT_S_OK) << ::testing::PrintToString(trace(master));
    EXPECT_NE(master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED, 0u);
    // Looks each slave up by its station address and expects the very same object back, with
    // configuredIndex equal to its place in the array. Two slaves sharing an address would fail
    // here.
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      tagEcatSlave* found = nullptr;
      ASSERT_EQ(EcatMasterGetSlaveByFixAddr(master, master->slaves[i]->stationAddress, &found), ECAT_S_OK);
      EXPECT_EQ(found, master->slaves[i]);
      EXPECT_EQ(found->configuredIndex, i);
    }
    EXPECT_EQ(cache(), read_file(fixture(name)));
    struct stat st {};
    ASSERT_EQ(stat(dir.file(ECAT_LOADER_CONFIG_FILE).c_str(), &st), 0);
    // The mask keeps the permission bits only; 0600 lets the owner read and write and shuts out
    // group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(events.wait_for(ECAT_EVENT_LOADER_DONE));
    // wait_for is satisfied by the first event. The recorder is stopped before counting, so that a
    // second "done" event would show up in the count.
    events.stop();
    EXPECT_EQ(count_events(events, ECAT_EVENT_LOADER_DONE), 1u);
    EXPECT_EQ(count_events(events, ECAT_EVENT_LOADER_ERROR), 0u);
  }
}

TEST_F(Loader, TheMainRoadBuildsSlavesCommandsFramesImageAndVariables) {
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("main_road.xml").c_str()), ECAT_S_OK);
  ASSERT_EQ(master->slaveCount, 4);
  const char* names[] = {"Term 1 (EK1100)", "Term 2 (EL2004)", "Term 3 (EL1004)", "Term 4 (IO16 loop)"};
  for (uint16_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(master->slaves[i]->name, names[i]);
    EXPECT_EQ(master->slaves[i]->stationAddress, 1001 + i);
    // The auto-increment address is the position negated in 16 bits: 0, 0xFFFF, 0xFFFE, 0xFFFD for
    // the four slaves. Without the cast the right side would be a negative int and never equal the
    // unsigned field.
    EXPECT_EQ(master->slaves[i]->autoIncAddress, static_cast<uint16_t>(-i));
    EXPECT_EQ(master->slaves[i]->identity[0], i < 3 ? 2u : 0xa5au);
    EXPECT_GE(master->slaves[i]->initCommands->count, 2);
    EXPECT_EQ(master->slaves[i]->initCommands->commands[0]->owner, i);
  }
  EXPECT_NE(master->slaves[3]->mailbox, nullptr);
  ASSERT_EQ(master->initCommandCount, 1u);
  EXPECT_EQ(master->initCommands[0]->u.init.cmd, ECAT_CMD_BWR);
  EXPECT_EQ(master->etherType, ECAT_MASTER_ETHERTYPE);
  EXPECT_EQ(master->configuredCycleTimeUs, 1000u);
  ASSERT_EQ(master->frameCount, 1);
  // The container lists the same commands twice over: all of them in order, and split into those
  // that write and those that read. Here LWR is the one write and LRD the one read.
  tagEcatCommandContainer* frame = master->frames[0]->container;
  ASSERT_EQ(frame->count, 2);
  ASSERT_EQ(frame->writeCount, 1);
  ASSERT_EQ(frame->readCount, 1);
  EXPECT_EQ(frame->writeCommands[0]->u.cyclic.cmd, ECAT_CMD_LWR);
  EXPECT_EQ(frame->readCommands[0]->u.cyclic.cmd, ECAT_CMD_LRD);
  EXPECT_EQ(master->processImage.inputSize, 3u);
  EXPECT_EQ(master->processImage.outputSize, 3u);
  EXPECT_STREQ(master->crcText, "4F2C1B7A-MAIN-ROAD-0001-9E3D5C7B1A2F4E6D8C0B");
  // The stored length includes the terminating zero.
  EXPECT_EQ(master->crcTextLength, std::strlen(master->crcText) + 1);
  tagEcatPiVarKey* key = nullptr;
  ASSERT_EQ(EcatPiGetVariable(master->variables, "Term 4 (IO16 loop).Outputs.Word", &key), ECAT_S_OK);
  // Offset 8 plus 16 bits ends at bit 24, which is just the 3 bytes of the output image.
  EXPECT_EQ(key->bitOffset, 8u);
  EXPECT_EQ(key->bitSize, 16u);
}

TEST_F(Loader, PiecesOfAnySizeGiveTheSameConfigurationAndCache) {
  for (const std::string& name : good_fixtures()) {
    SCOPED_TRACE(name);
    const std::string text = read_file(fixture(name));
    ASSERT_EQ(EcatMasterInitFromFileA(master, fixture(name).c_str()), ECAT_S_OK);
    // The file load is the reference. Every piece size must then give the same dump and a cache
    // equal to the text, whether a tag is split at each byte or the document fits in a few pieces.
    const std::string whole = dump(master);
    for (size_t piece : {size_t{1}, size_t{100}, size_t{8192}}) {
      SCOPED_TRACE(piece);
      ASSERT_EQ(load_in_pieces(text, piece), ECAT_S_OK) << ::testing::PrintToString(trace(master));
      EXPECT_EQ(dump(master), whole);
      EXPECT_EQ(cache(), text);
    }
    // Read back in 100-byte pieces; at the end: nothing and the end flag.
    std::string back;
    uint8_t end = 0;
    for (uint32_t offset = 0; end == 0;) {
      uint8_t buffer[100];
      // `length` goes in as the room in the buffer and comes out as the bytes delivered, so it is
      // set again on every round; the offset moves on by what was delivered.
      uint32_t length = sizeof buffer;
      ASSERT_EQ(EcatMasterDownloadConfigAsString(master, buffer, &length, offset, &end), ECAT_S_OK);
      back.append(reinterpret_cast<char*>(buffer), length);
      offset += length;
      // Stops the test if more comes back than was stored, instead of letting the text grow while
      // the end flag stays 0.
      ASSERT_LE(back.size(), text.size());
    }
    EXPECT_EQ(back, text);
    uint8_t buffer[10];
    uint32_t length = sizeof buffer;
    // Reading from exactly the end is a success with no bytes and the end flag set, not an error,
    // so a reader that asks once too often does no harm.
    EXPECT_EQ(EcatLoaderGetConfigAsString(master, buffer, &length, static_cast<uint32_t>(text.size()), &end),
              ECAT_S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(end, 1);
  }
}

// Builds the smallest document that still gives each slave a name and a station address of its
// own, counting up from 1000. The tail only makes the names, and so the text, longer.
std::string many_slaves(unsigned count, const std::string& name_tail = "") {
  std::string text =
      "<?xml version=\"1.0\"?>\n<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>\n";
  for (unsigned i = 0; i < count; ++i)
    text += "<Slave><Info><Name>S" + std::to_string(i) + name_tail + "</Name><PhysAddr>" + std::to_string(1000 + i) +
            "</PhysAddr></Info></Slave>\n";
  return text + "</Config></EtherCATConfig>\n";
}

// The text with the first (or last) `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to, bool last = false) {
  const size_t at = last ? text.rfind(from) : text.find(from);
  // A pattern that is not found fails the test here, where the cause is plain; otherwise the
  // unchanged document would load and the failure would appear far from its source.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(Loader, FailedLoadsReportAndLeaveNothingConfigured) {
  TempDir inputs;
  inputs.write("many.xml", many_slaves(4097));
  // The main road with an image the master cannot hold, or a cyclic command
  // whose data lies outside the image.
  const std::string road = read_file(fixture("main_road.xml"));
  inputs.write("big_inputs.xml", replaced(road, "<ByteSize>3</ByteSize>", "<ByteSize>9000</ByteSize>"));
  // The image size follows the variables as well as the declared ByteSize. The last BitOffs moves
  // to 65536, and with 16 bits that is 65552 / 8 = 8194 bytes, over the limit of 8192.
  inputs.write("far_output.xml", replaced(road, "<BitOffs>8</BitOffs>", "<BitOffs>65536</BitOffs>", true));
  // Here the width does it: 65535 bits counted from the variable's own offset round up to 8193
  // bytes.
  inputs.write("wide_input.xml", replaced(road, "<BitSize>16</BitSize>", "<BitSize>65535</BitSize>"));
  inputs.write("input_offset.xml", replaced(road, "<InputOffs>0</InputOffs>", "<InputOffs>1000</InputOffs>"));
  // An offset of 1 is enough: bytes 1 to 3 of a 3-byte command need an image of 4 bytes, and the
  // image has 3.
  inputs.write("output_offset.xml", replaced(road, "<OutputOffs>0</OutputOffs>", "<OutputOffs>1</OutputOffs>"));
  struct Case {
    std::string path;
    EcatResult result;
    std::string message;
  };
  const Case cases[] = {
      {fixture("bad/cut_inside_element.xml"), 0x8006, "XML contains unclosed tags!"},
      {fixture("bad/malformed.xml"), 0x8006, "Parser Error: mismatched tag"},
      {fixture("bad/user_no_password.xml"), ECAT_E_XML_INVALID, "Parsing warning: user data contains empty string."},
      {inputs.file("many.xml"), 0x802B, "Configuration refused: more than 4096 slaves."},
      {inputs.file("big_inputs.xml"), 0x850A, "Process frame max too big > 8 * 1024, input size:9000, output size: 3"},
      {inputs.file("far_output.xml"), 0x850A, "Process frame max too big > 8 * 1024, input size:3, output size: 8194"},
      {inputs.file("wide_input.xml"), 0x850A, "Process frame max too big > 8 * 1024, input size:8193, output size: 3"},
      {inputs.file("input_offset.xml"), 0x850A,
       "Cyclic command 1 of frame 0 (inputs): input offset 1000 and length 3 lie outside the input image of 3 bytes."},
      {inputs.file("output_offset.xml"), 0x850A,
       "Cyclic command 0 of frame 0 (outputs): output offset 1 and length 3 lie outside the output image of 3 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the error is kept: the 4097 slaves raise a warning each, which fill
    // the queue and drop the error whenever the waiter falls behind the load.
    EventRecorder events(handle, 64, {{ECAT_EVENT_LOADER_ERROR, 0x0FFFFFFFu}});
    EXPECT_EQ(EcatMasterInitFromFileA(master, c.path.c_str()), c.result);
    // Kept in a variable because reading the trace empties it, and two messages are looked for.
    const auto lines = trace(master);
    EXPECT_TRUE(has(lines, c.message)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "Unable to load configuration."));
    // A refused document leaves no partial configuration: the flag is clear, the slave count is 0
    // and the cache object is gone, even where the slaves had been parsed before the refusal.
    EXPECT_EQ(master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED, 0u);
    EXPECT_EQ(master->slaveCount, 0);
    EXPECT_EQ(master->configCache, nullptr);
    EXPECT_TRUE(events.wait_for(ECAT_EVENT_LOADER_ERROR));
    // The file on disk outlives the failure and still holds the text that was refused.
    EXPECT_EQ(cache(), read_file(c.path));
  }
}

TEST_F(Loader, AMalformedPieceEndsTheDocumentAndTheNextStartsANewOne) {
  const std::string bad = "<EtherCATConfig><Config></Master>";
  uint32_t id = 0;
  // The piece is not flagged as the last one, yet the parser error closes the document at once.
  EXPECT_EQ(EcatMasterLoadFromString(master, bad.data(), static_cast<uint32_t>(bad.size()), 0, &id), 0x8006);
  EXPECT_EQ(master->configCache, nullptr);
  const std::string good = read_file(fixture("main_road.xml"));
  // Back to 0 to ask for a new document rather than to go on with the one that failed.
  id = 0;
  EXPECT_EQ(EcatMasterLoadFromString(master, good.data(), static_cast<uint32_t>(good.size()), 1, &id), ECAT_S_OK);
  EXPECT_EQ(master->slaveCount, 4);
  EXPECT_EQ(cache(), good);
}

TEST_F(Loader, ChunkedLoadsTakeNewIdsAndRefuseForeignOnes) {
  const std::string text = read_file(fixture("main_road.xml"));
  uint32_t first = 0;
  ASSERT_EQ(EcatMasterLoadFromString(master, text.data(), 10, 0, &first), ECAT_S_OK);
  EXPECT_NE(first, 0u);
  // An id that is neither 0 nor the one handed out is refused, so a second sender cannot slip its
  // pieces into a document in progress.
  uint32_t foreign = first + 1000;
  EXPECT_EQ(EcatMasterLoadFromString(master, text.data() + 10, 10, 0, &foreign), 0x802B);
  uint8_t buffer[8];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  // While a document is open its cache is still being written, and reading it back answers busy.
  EXPECT_EQ(EcatMasterDownloadConfigAsString(master, buffer, &length, 0, &end), ECAT_E_BUSY);
  uint32_t restart = 0;
  // An id of 0 drops the open document and starts over under a different id. The ten bytes fed
  // before leave no trace, since the complete text gives its four slaves.
  ASSERT_EQ(EcatMasterLoadFromString(master, text.data(), static_cast<uint32_t>(text.size()), 1, &restart), ECAT_S_OK);
  EXPECT_NE(restart, first);
  EXPECT_EQ(master->slaveCount, 4);
}

TEST_F(Loader, LoadingNeedsAConnectedMaster) {
  // The driver stays attached but reports itself as not open. Both ways of loading must then
  // refuse with the same code.
  driver.set_opened(false);
  EXPECT_EQ(EcatMasterInitFromFileA(master, fixture("main_road.xml").c_str()), 0x8008);
  EXPECT_EQ(EcatMasterLoadFromString(master, "<a/>", 4, 1, nullptr), 0x8008);
}

TEST_F(Loader, WithoutFolderEveryPieceWarnsAndTheCacheCannotBeRead) {
  set_folder("");
  const std::string text = read_file(fixture("main_road.xml"));
  ASSERT_EQ(load_in_pieces(text, 4096), ECAT_S_OK);
  EXPECT_EQ(master->slaveCount, 4);
  size_t warnings = 0;
  for (const std::string& l : trace(master))
    warnings += l.find("error while caching master configuration.") != std::string::npos ? 1 : 0;
  // The division rounds up: a text of 5000 bytes is two pieces of at most 4096 and gives two
  // warnings. The empty closing call has nothing to cache and adds none.
  EXPECT_EQ(warnings, (text.size() + 4095) / 4096);
  uint8_t buffer[8];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  EXPECT_EQ(EcatLoaderGetConfigAsString(master, buffer, &length, 0, &end), 0x8050);
}

TEST_F(Loader, AFileLoadWhoseCacheCannotBeOpenedWarnsForEveryPiece) {
  // The folder does not exist, so the cache cannot be created. The load itself still succeeds, and
  // the warnings are counted in the pieces of ECAT_LOADER_FILE_PIECE bytes that a file load feeds.
  set_folder(dir.path() + "/missing/");
  const std::string name = fixture("dc_branch.xml");
  ASSERT_EQ(EcatMasterInitFromFileA(master, name.c_str()), ECAT_S_OK);
  size_t warnings = 0;
  for (const std::string& l : trace(master))
    warnings += l.find("error while caching master configuration.") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, (read_file(name).size() + ECAT_LOADER_FILE_PIECE - 1) / ECAT_LOADER_FILE_PIECE);
}

// Long enough that a file load reads and caches it in several chunks.
std::string long_document() { return many_slaves(3500, " of a long line of slaves on one segment"); }

// Empties the trace while counting, so a call right after a load counts the warnings of that load
// alone.
size_t caching_warnings(tagEcatMaster* master) {
  size_t n = 0;
  for (const std::string& l : trace(master)) n += l.find("error while caching master configuration.") != std::string::npos;
  return n;
}

// However a file load writes its cache, the cache ends as the same pieces fed
// one by one leave it: up to the piece that failed, and no further.
TEST_F(Loader, AFileLoadCachesThePiecesItFedAndNoMore) {
  const std::string good = long_document();
  // Makes sure the text reaches well past the farthest break, which is 37 pieces in.
  ASSERT_GT(good.size(), 40u * ECAT_LOADER_FILE_PIECE);
  TempDir inputs;
  struct Case {
    const char* name;
    size_t broken_at;  // where a bad end tag goes (0: none)
  };
  // Offset 100 skips the master's own end tag at 67 and hits the name of the first slave. The two
  // larger offsets put the break well into the file, after many pieces have already been cached.
  const Case cases[] = {{"whole", 0}, {"first_piece", 100}, {"first_chunk", 20 * ECAT_LOADER_FILE_PIECE + 5},
                        {"later_chunk", 37 * ECAT_LOADER_FILE_PIECE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    // The wrong tag has the same 7 characters as the right one, so the length of the text and the
    // piece boundaries stay where they were.
    if (c.broken_at != 0) text.replace(text.find("</Name>", c.broken_at), 7, "</Nome>");
    inputs.write(c.name, text);
    // The load by pieces runs first and sets the expected result and cache. The file load then
    // writes the same cache file anew and has to end with the same bytes.
    const EcatResult pieces = load_in_pieces(text, ECAT_LOADER_FILE_PIECE);
    const std::string expected = cache();
    EXPECT_EQ(pieces, c.broken_at == 0 ? ECAT_S_OK : 0x8006);
    EXPECT_EQ(expected.size() < text.size(), c.broken_at != 0);
    EXPECT_EQ(EcatMasterInitFromFileA(master, inputs.file(c.name).c_str()), pieces);
    EXPECT_EQ(cache(), expected);
  }
}

// Loading the cache itself: the new document empties it first, so only the
// first piece is read and the document ends cut.
TEST_F(Loader, LoadingTheCacheFileItselfReadsWhatItsTruncationLeaves) {
  TempDir inputs;
  inputs.write("long.xml", long_document());
  ASSERT_EQ(EcatMasterInitFromFileA(master, inputs.file("long.xml").c_str()), ECAT_S_OK);
  const std::string text = cache();
  ASSERT_EQ(text, long_document());
  EXPECT_EQ(EcatMasterInitFromFileA(master, dir.file(ECAT_LOADER_CONFIG_FILE).c_str()), 0x8006);
  // The first piece was read before the file was emptied, so it is what gets written back. The
  // rest is gone, and the parser is left with open tags, hence 0x8006.
  EXPECT_EQ(cache(), text.substr(0, ECAT_LOADER_FILE_PIECE));
}

// A cache that fills up part-way: the piece cut short and every piece after
// it warn, as when each piece is appended alone, and the load goes on.
TEST_F(Loader, AFileLoadWhoseCacheFillsUpWarnsForEveryPieceNotWhollyCached) {
  const std::string text = long_document();
  TempDir inputs;
  // Written before the limit is lowered, because this file is itself larger than the limit.
  inputs.write("long.xml", text);
  const size_t pieces = (text.size() + ECAT_LOADER_FILE_PIECE - 1) / ECAT_LOADER_FILE_PIECE;
  // Six whole pieces fit and the seventh is cut after 100 bytes. Every piece but those six is thus
  // incompletely cached, which is the `pieces - 6` expected below.
  const rlim_t room = 6 * ECAT_LOADER_FILE_PIECE + 100;  // inside the first chunk after the first piece
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error that the loader can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = room;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Throws away older lines, so that the first count starts from nothing.
  trace(master);
  const EcatResult by_pieces = load_in_pieces(text, ECAT_LOADER_FILE_PIECE);
  const size_t piece_warnings = caching_warnings(master);
  const std::string piece_cache = cache();
  const EcatResult by_file = EcatMasterInitFromFileA(master, inputs.file("long.xml").c_str());
  const size_t file_warnings = caching_warnings(master);
  const std::string file_cache = cache();
  // The limit holds for the whole process, so results are only collected while it is low and
  // checked once it is back; a failed assertion in between would leave it in place for later
  // tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(by_pieces, ECAT_S_OK);
  EXPECT_EQ(by_file, ECAT_S_OK);
  EXPECT_EQ(master->slaveCount, 3500);
  EXPECT_EQ(piece_warnings, pieces - 6);
  EXPECT_EQ(file_warnings, piece_warnings);
  EXPECT_EQ(piece_cache, text.substr(0, room));
  EXPECT_EQ(file_cache, piece_cache);
}

TEST_F(Loader, TheProjectTextIsStoredOwnerOnlyAndServedBack) {
  const std::string a = "first part;", b = "second part";
  ASSERT_EQ(EcatMasterLoadProjectAsString(master, reinterpret_cast<const uint8_t*>(a.data()),
                                          static_cast<uint32_t>(a.size()), 1, 0),
            ECAT_S_OK);
  // A null, empty piece is refused, but the project text stays open: the next piece is still
  // appended, and the file ends as both parts joined.
  EXPECT_EQ(EcatMasterLoadProjectAsString(master, nullptr, 0, 1, 0), 0x8017);
  ASSERT_EQ(EcatMasterLoadProjectAsString(master, reinterpret_cast<const uint8_t*>(b.data()),
                                          static_cast<uint32_t>(b.size()), 0, 1),
            ECAT_S_OK);
  EXPECT_EQ(read_file(dir.file(ECAT_LOADER_PROJECT_FILE)), a + b);
  struct stat st {};
  ASSERT_EQ(stat(dir.file(ECAT_LOADER_PROJECT_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  ASSERT_EQ(EcatMasterDownloadProjectAsString(master, buffer, &length, 0, &end), ECAT_S_OK);
  // The 64-byte buffer holds all 22 bytes, so a single read delivers the text together with the
  // end flag.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), a + b);
  EXPECT_EQ(end, 1);
  EXPECT_EQ(EcatMasterDownloadLogFileAsByteArray(master, buffer, &length, 0, &end), 0x8005);
}

TEST_F(Loader, ActivePositionsOfConfiguredSlaves) {
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("main_road.xml").c_str()), ECAT_S_OK);
  master->slaves[2]->activePosition = 2;
  const uint16_t numbers[] = {2, 0, 9};
  uint16_t positions[3] = {7, 7, 7};
  // A count of 0 succeeds and must write nothing.
  EXPECT_EQ(EcatMasterGetSlaveActiveIndexPos(master, 0, numbers, positions), ECAT_S_OK);
  // Entries are filled in order until a number fails. Slaves 2 and 0 are answered before 9, which
  // is beyond the four configured, stops the call, so the third position keeps its 7. The caller
  // cannot take the error to mean an untouched array.
  EXPECT_EQ(EcatMasterGetSlaveActiveIndexPos(master, 3, numbers, positions), ECAT_E_INVALIDARG);
  EXPECT_EQ(positions[0], 2);
  EXPECT_EQ(positions[1], ECAT_SLAVE_ABSENT_POSITION);
  EXPECT_EQ(positions[2], 7);
}

TEST_F(Loader, UsersKeepNoPasswordAndNoNameInClearText) {
  const std::string text =
      "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master><Users><User><Name>operator</Name>"
      "<Roles>3</Roles><Password>topsecret</Password></User></Users></Config></EtherCATConfig>";
  // One piece that is also the last has no successor to carry an id, so null is passed for it.
  ASSERT_EQ(EcatMasterLoadFromString(master, text.data(), static_cast<uint32_t>(text.size()), 1, nullptr),
            ECAT_S_OK);
  ASSERT_EQ(master->userCount, 1);
  const tagEcatUser* user = master->users[0];
  EXPECT_EQ(user->password, nullptr);
  ASSERT_NE(user->name, nullptr);
  // The name keeps its 8 characters but not its text, so code that needs the clear name cannot
  // take it from here. The presence bits below cover name and roles only, even though the document
  // gave a password.
  EXPECT_EQ(std::strlen(user->name), 8u);
  EXPECT_STRNE(user->name, "operator");
  EXPECT_EQ(user->roles, 3u);
  EXPECT_EQ(user->presence, ECAT_USER_HAS_NAME | ECAT_USER_HAS_ROLES);
  // The password must not reach the trace either, where it would outlast the load.
  for (const std::string& l : trace(master)) EXPECT_EQ(l.find("topsecret"), std::string::npos);
}

TEST_F(Loader, PdoEntriesBecomeVariablesInTheSlavesRange) {
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("coupler_dio.xml").c_str()), ECAT_S_OK);
  struct Case {
    const char* name;
    uint8_t direction;
    uint32_t bitOffset;
    uint32_t bitSize;
  };
  // Offsets are bits from the start of the image of that direction: channel 4 is bit 3 of the
  // outputs, and the input word at bit 24 fills bytes 3 and 4.
  const Case cases[] = {{"Term 2 (EL2004).Channel 1.Output", ECAT_PI_DIR_OUTPUT, 0, 1},
                        {"Term 2 (EL2004).Channel 4.Output", ECAT_PI_DIR_OUTPUT, 3, 1},
                        {"Term 4 (IO16).Outputs.Word", ECAT_PI_DIR_OUTPUT, 8, 16},
                        {"Term 4 (IO16).Inputs.Word", ECAT_PI_DIR_INPUT, 24, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagEcatPiVarKey* key = nullptr;
    ASSERT_EQ(EcatPiGetVariable(master->variables, c.name, &key), ECAT_S_OK);
    EXPECT_EQ(key->direction, c.direction);
    EXPECT_EQ(key->bitOffset, c.bitOffset);
    EXPECT_EQ(key->bitSize, c.bitSize);
  }
  // Every entry keeps its variable, and the variable answers as the entry's.
  tagEcatSlave* outputs = master->slaves[1];
  ASSERT_EQ(outputs->rxPdoCount, 4u);
  void* handle = outputs->rxPdos[3].handles[0];
  ASSERT_NE(handle, nullptr);
  uint16_t index = 0;
  uint8_t sub = 0;
  uint32_t kind = 0;
  EXPECT_EQ(EcatSlaveCheckPiVarHandle(outputs, handle, &index, &sub, &kind), ECAT_S_OK);
  EXPECT_EQ(index, 0x7030);
  EXPECT_EQ(kind, uint32_t{ECAT_SLAVE_VAR_PDO_ENTRY});
  const uint16_t station = outputs->stationAddress;
  const uint16_t other = static_cast<uint16_t>(station + 1);
  // A null filter matches anything. The slave's own station passes, the next address does not, and
  // in the last call, where the other filters are null, the kind alone makes it fail.
  EXPECT_EQ(EcatSlaveFilterPiVarHandle(handle, &station, nullptr, nullptr, ECAT_SLAVE_VAR_PDO_ENTRY), ECAT_S_OK);
  EXPECT_EQ(EcatSlaveFilterPiVarHandle(handle, &other, nullptr, nullptr, ECAT_SLAVE_VAR_PDO_ENTRY), ECAT_E_FAIL);
  EXPECT_EQ(EcatSlaveFilterPiVarHandle(handle, nullptr, nullptr, nullptr, ECAT_SLAVE_VAR_OTHER), ECAT_E_FAIL);
}

TEST_F(Loader, ASecondCyclicElementNumbersItsFramesOnward) {
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("extras.xml").c_str()), ECAT_S_OK);
  ASSERT_EQ(master->frameCount, 2);
  EXPECT_EQ(master->frames[0]->cyclicOrdinal, 0);
  EXPECT_EQ(master->frames[0]->frameOrdinal, 0);
  EXPECT_EQ(master->frames[1]->cyclicOrdinal, 1);
  // The first frame of the second element is 1, not 0: the numbering runs across the whole
  // document, and the position stored in its command follows it.
  EXPECT_EQ(master->frames[1]->frameOrdinal, 1);
  EXPECT_EQ(master->frames[1]->container->commands[0]->framePosition, 1);
  // A reload numbers from the start again.
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("extras.xml").c_str()), ECAT_S_OK);
  // Counters carried over from the first load would give 3 here.
  EXPECT_EQ(master->frames[1]->cyclicOrdinal, 1);
}

TEST_F(Loader, TheDeclaredStatusVariableMirrorsTheSlaveState) {
  const std::string text =
      "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>"
      "<Slave><Info><Name>S1</Name><PhysAddr>1001</PhysAddr></Info></Slave>"
      "<ProcessImage><Inputs><ByteSize>4</ByteSize><Variable><Name>S1.InfoData.State</Name><DataType>UINT</DataType>"
      "<BitSize>16</BitSize><BitOffs>16</BitOffs></Variable></Inputs></ProcessImage></Config></EtherCATConfig>";
  ASSERT_EQ(EcatMasterLoadFromString(master, text.data(), static_cast<uint32_t>(text.size()), 1, nullptr),
            ECAT_S_OK);
  tagEcatSlave* slave = master->slaves[0];
  ASSERT_EQ(slave->statusVariablePresent, 1);
  // The variable is tied to the slave through the slave's name in front of ".InfoData.State". Bit
  // 16 puts it in bytes 2 and 3 of the input image.
  EXPECT_EQ(slave->statusVariableBitOffset, 16);
  // Started after the load, so that only events from the changes below are recorded.
  EventRecorder events(handle, 16);
  // Setting a state returns the one it replaces.
  EXPECT_EQ(EcatSlaveSetState(slave, ECAT_STATE_PREOP), ECAT_STATE_INIT);
  EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
  uint8_t image[4] = {};
  ASSERT_EQ(EcatProcessImageGetInputs(&master->processImage, 0, image, 4, 1), 1);
  // The low byte of the word carries the state and the high byte the flags, so setting one must
  // leave the other as it is.
  EXPECT_EQ(image[2], ECAT_STATE_PREOP);
  EXPECT_EQ(image[3], 0x01);
  ASSERT_TRUE(events.wait_for(ECAT_EVENT_SLAVE_STATE_CHANGED));
  events.stop();
  for (const tagEcatMasterEvent& e : events.events())
    if (e.code == ECAT_EVENT_SLAVE_STATE_CHANGED) {
      EXPECT_EQ(e.param1, 1001u);
      // The old state is in the low byte and the new one in the high byte.
      EXPECT_EQ(e.param2, ECAT_STATE_INIT + ECAT_STATE_PREOP * 256u);
      EXPECT_EQ(e.param3, uint32_t{ECAT_STATE_PREOP});
    }
}

TEST_F(Loader, SlaveEventsFollowChangesOnly) {
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("main_road.xml").c_str()), ECAT_S_OK);
  tagEcatSlave* slave = master->slaves[0];
  EventRecorder events(handle, 32);
  // Nine calls give six events. The second of two equal calls is silent, and so is the processing
  // unit counter, which is set to 0 with no error counted before. The last call takes the slave
  // offline.
  EcatSlaveSetDLStatus(slave, 0x0002);
  EcatSlaveSetDLStatus(slave, 0x0002);
  EcatSlaveSetDLStatus(slave, 0x0000);
  EcatSlaveSetPortDiagnostics(slave, 1, 0, 5, 0, 0);
  EcatSlaveSetPortDiagnostics(slave, 1, 0, 5, 0, 0);
  EcatSlaveSetPortDiagnostics(slave, 1, 0, 0, 0, 0);
  EcatSlaveSetPDIErrorCounter(slave, 3);
  EcatSlaveSetProcessingUnitErrorCounter(slave, 0);
  EcatSlaveUpdateOnlineState(slave, 0);  // post-init set it online
  // The port is added to the base code of a port event, so port 1 reports as base + 1. Two ports
  // can then be told apart by the code alone.
  const uint32_t expected[] = {ECAT_EVENT_SLAVE_PDI_WATCHDOG_SET, ECAT_EVENT_SLAVE_PDI_WATCHDOG_CLEAR,
                               ECAT_EVENT_SLAVE_PORT_ERRORS + 1,  ECAT_EVENT_SLAVE_PORT_CLEAR + 1,
                               ECAT_EVENT_SLAVE_PDI_ERRORS,       ECAT_EVENT_SLAVE_OFFLINE};
  ASSERT_TRUE(events.wait_for_count(std::size(expected)));
  events.stop();
  const auto seen = events.events();
  // The recorder has been stopped by now, so a seventh event would also fail this check.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].code, expected[i]) << i;
    EXPECT_EQ(seen[i].param1, 1001u);
  }
  // The error count of 5 travels in the second byte, giving 0x0500.
  EXPECT_EQ(seen[2].param2, 5u << 8);
  EXPECT_EQ(seen[5].param2, 0xFFFFFFFFu);
}

TEST_F(Loader, UnnamedSlavesAndIdentifyCommandsWithoutRoomAreDropped) {
  std::string transitions;
  // Sixteen transitions are more than an identify command is accepted with, which makes the reader
  // drop that command.
  for (int i = 0; i < 16; ++i) transitions += "<Transition>IP</Transition>";
  const std::string text =
      "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>"
      "<Slave><ProcessData><Send><BitStart>0</BitStart><BitLength>8</BitLength></Send></ProcessData></Slave>"
      "<Slave><Info><Name>S1</Name><PhysAddr>1001</PhysAddr></Info><HotConnect><GroupMemberCnt>1</GroupMemberCnt>"
      "<IdentifyCmd>" + transitions + "<Cmd>1</Cmd><Adp>0</Adp><Ado>#x0012</Ado><Data>0000</Data></IdentifyCmd>"
      "</HotConnect></Slave></Config></EtherCATConfig>";
  ASSERT_EQ(EcatMasterLoadFromString(master, text.data(), static_cast<uint32_t>(text.size()), 1, nullptr),
            ECAT_S_OK);
  // The slave without a name is left out and does not hold a place: S1, second in the text,
  // becomes slave 0.
  ASSERT_EQ(master->slaveCount, 1);
  EXPECT_STREQ(master->slaves[0]->name, "S1");
  // Only the command is lost. The slave keeps its hot connect group, and a warning in the trace
  // tells of the dropped part.
  EXPECT_NE(master->slaves[0]->hotConnectGroup, nullptr);
  EXPECT_TRUE(has(trace(master), "Parsing warning: invalid structure 'IdentifyCmd/Transition' = II (code 2)."));
}

}  // namespace eni_loader_itest
}  // namespace
