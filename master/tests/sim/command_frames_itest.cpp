// The master's commands, built from ENI descriptors and packed into Ethernet
// frames, judged from outside: tshark decodes a capture of them, and a
// simulated line of three slaves answers them, each answer validated by the
// command that sent it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravnsim/segment/pcap.h"
#include "ravnsim/segment/segment.h"
#include "tests/sim/segment_support.h"
#include "tests/master_record_support.h"
#include "tests/support/ecat_wire.h"
#include "tests/support/tshark.h"
#include "tests/support/command_ptr.h"

namespace {
namespace command_frames_itest {

using ravn::test::CommandPtr;
using ravn::test::three_slaves;
using ravn::test::make_master;
using ravn::test::MasterPtr;

// Has to match the line built by three_slaves(); the working counters of 3 in sample_commands()
// follow from it as well.
constexpr uint16_t kSlaves = 3;
constexpr uint16_t kStation = 0x1001;  // station address of position 0
constexpr uint32_t kLogical = 0x00010000;

// ---- commands from descriptors, as the ENI loader makes them -------------------

struct InitSpec {
  uint8_t cmd;
  uint16_t adp;
  uint16_t ado;
  uint32_t length;
  std::vector<uint8_t> data;  // empty: DataLength only
  int cnt = -1;
  std::vector<uint8_t> validate = {};
  std::vector<uint8_t> mask = {};
  uint32_t kind = ECAT_COMMAND_KIND_INIT;
};

// Builds the descriptor an init command is made from and runs it through the setter. The
// descriptor points into s, so both last only for this call. Failures are reported as non-fatal,
// and the command is returned either way.
CommandPtr init_command(InitSpec s) {
  tagEcatDescInitCmd d{};
  d.Cmd = s.cmd;
  d.Address.Phys.Adp = s.adp;
  d.Address.Phys.Ado = s.ado;
  d.TransitionCount = 1;
  d.Transitions[0].Transition = 0x0102;
  // Presence tells which fields the descriptor holds, so each optional field below sets its bit
  // together with its value.
  d.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_TRANSITION;
  d.DataLength = s.length;
  if (s.data.empty()) {
    d.Presence |= ECAT_DESC_INITCMD_DATALENGTH;
  } else {
    d.Data = s.data.data();
    // The data's own size replaces s.length, so the two cannot disagree.
    d.DataLength = static_cast<uint32_t>(s.data.size());
    d.Presence |= ECAT_DESC_INITCMD_DATA;
  }
  // -1 stands for no expected working counter; 0 would be a real expectation.
  if (s.cnt >= 0) {
    d.Cnt = static_cast<uint16_t>(s.cnt);
    d.Presence |= ECAT_DESC_INITCMD_CNT;
  }
  if (!s.validate.empty()) {
    d.ValidateData = s.validate.data();
    d.ValidateDataLength = static_cast<uint16_t>(s.validate.size());
    d.Presence |= ECAT_DESC_INITCMD_VALIDATE_DATA;
  }
  if (!s.mask.empty()) {
    d.ValidateDataMask = s.mask.data();
    d.ValidateDataMaskLength = static_cast<uint16_t>(s.mask.size());
    d.Presence |= ECAT_DESC_INITCMD_VALIDATE_MASK;
  }
  CommandPtr command(EcatCommandCreate());
  command->kind = s.kind;
  EXPECT_EQ(EcatCommandInitSetParams(command.get(), &d), ECAT_S_OK);
  // The acyclic reads of sample_commands() take the same parameters but are not put through the
  // check for init commands.
  if (s.kind == ECAT_COMMAND_KIND_INIT) {
    EXPECT_EQ(EcatCommandInitVerifyParams(command.get()), 1);
  }
  return command;
}

// A logical address is used whole. A physical one is packed with the register in the upper half:
// 0x01300000 is Adp 0 and Ado 0x0130. An offset of -1 leaves the field out, since 0 is a valid
// offset in the process image.
CommandPtr cyclic_command(uint8_t cmd, uint32_t address, bool logical, uint32_t length, int inputOffs,
                          int outputOffs) {
  tagEcatDescCyclicCmd d{};
  d.States[0] = 8;
  d.StateCount = 1;
  d.Cmd = cmd;
  d.DataLength = length;
  d.Presence = ECAT_DESC_CCMD_STATE | ECAT_DESC_CCMD_CMD | ECAT_DESC_CCMD_DATALENGTH;
  if (logical) {
    d.Address.Addr = address;
    d.Presence |= ECAT_DESC_CCMD_ADDR;
  } else {
    d.Address.Phys.Adp = static_cast<uint16_t>(address);
    d.Address.Phys.Ado = static_cast<uint16_t>(address >> 16);
    d.Presence |= ECAT_DESC_CCMD_ADP | ECAT_DESC_CCMD_ADO;
  }
  if (inputOffs >= 0) {
    d.InputOffs = static_cast<uint32_t>(inputOffs);
    d.Presence |= ECAT_DESC_CCMD_INPUTOFFS;
  }
  if (outputOffs >= 0) {
    d.OutputOffs = static_cast<uint32_t>(outputOffs);
    d.Presence |= ECAT_DESC_CCMD_OUTPUTOFFS;
  }
  CommandPtr command(EcatCommandCyclicCreate());
  EXPECT_EQ(EcatCommandCyclicSetParams(command.get(), &d), ECAT_S_OK);
  EXPECT_EQ(EcatCommandCyclicVerifyParams(command.get()), 1);
  return command;
}

// What the segment must see of each command, in list order.
struct Expected {
  uint8_t cmd;
  bool logical;
  // Logical address, or register << 16 | slave address: the status read of station 0x1001 is
  // 0x01301001.
  uint32_t address;
  uint16_t length;
};

// Entry i of expected describes command i of owned; adding through add() keeps the two in step.
// The pointers handed out by add() and list() are valid as long as the set lives.
struct CommandSet {
  std::vector<CommandPtr> owned;
  std::vector<Expected> expected;

  tagEcatCommand* add(CommandPtr c, Expected e) {
    owned.push_back(std::move(c));
    expected.push_back(e);
    return owned.back().get();
  }
  std::vector<tagEcatCommand*> list() const {
    std::vector<tagEcatCommand*> out;
    for (const CommandPtr& c : owned) out.push_back(c.get());
    return out;
  }
};

// The start of a line of three slaves, its cyclic frame and a few acyclic reads.
CommandSet sample_commands() {
  // The order matters: the APWR commands assign the station addresses that the FPRD commands then
  // use. A broadcast is counted by each of the three slaves, hence 3, while a command to one slave
  // expects 1.
  CommandSet set;
  set.add(init_command({ECAT_CMD_BRD, 0, 0x0000, 1, {}, 3}), {ECAT_CMD_BRD, false, 0x00000000, 1});
  for (uint16_t pos = 0; pos < kSlaves; ++pos) {
    const uint16_t station = static_cast<uint16_t>(kStation + pos);
    // Each slave adds one to the position address as the frame passes, and the one that receives 0
    // is addressed. Position 1 is therefore 0xFFFF and position 2 is 0xFFFE.
    const uint16_t adp = static_cast<uint16_t>(-pos);
    // The station address goes out low byte first: 0x1002 becomes 0x02, 0x10. In the expected
    // address the shift binds tighter than the or, giving 0x0010FFFF for position 1.
    set.add(init_command({ECAT_CMD_APWR, adp, 0x0010, 2, {uint8_t(station), uint8_t(station >> 8)}, 1}),
            {ECAT_CMD_APWR, false, adp | 0x0010u << 16, 2});
  }
  set.add(init_command({ECAT_CMD_BWR, 0, 0x0120, 2, {0x01, 0x00}, 3}), {ECAT_CMD_BWR, false, 0x01200000, 2});
  for (uint16_t pos = 0; pos < kSlaves; ++pos) {
    const uint16_t station = static_cast<uint16_t>(kStation + pos);
    // Two bytes are read but one is validated: under the mask 0x1F, the AL status must show INIT,
    // which is 1.
    set.add(init_command({ECAT_CMD_FPRD, station, 0x0130, 2, {}, 1, {0x01}, {0x1F}}),
            {ECAT_CMD_FPRD, false, station | 0x0130u << 16, 2});
  }
  set.add(cyclic_command(ECAT_CMD_LRW, kLogical, true, 4, 0, 0), {ECAT_CMD_LRW, true, kLogical, 4});
  // Its input offset of 4 places the data right behind the 4 input bytes of the LRW.
  set.add(cyclic_command(ECAT_CMD_LRD, kLogical + 0x100, true, 2, 4, -1), {ECAT_CMD_LRD, true, kLogical + 0x100, 2});
  set.add(cyclic_command(ECAT_CMD_BRD, 0x01300000, false, 2, -1, -1), {ECAT_CMD_BRD, false, 0x01300000, 2});
  // The acyclic reads carry no expected counter and no validation data.
  set.add(init_command({ECAT_CMD_FPRD, kStation + 2, 0x0000, 8, {}, -1, {}, {}, ECAT_COMMAND_KIND_ACYCLIC}),
          {ECAT_CMD_FPRD, false, (kStation + 2) | 0u << 16, 8});
  set.add(init_command({ECAT_CMD_APRD, 0xFFFF, 0x0130, 2, {}, -1, {}, {}, ECAT_COMMAND_KIND_ACYCLIC}),
          {ECAT_CMD_APRD, false, 0xFFFFu | 0x0130u << 16, 2});
  return set;
}

// All datagrams of a frame carry its index; first and count lead from a datagram's position in the
// frame back to its command in the list.
struct BuiltFrame {
  std::vector<uint8_t> bytes;
  uint8_t index;
  size_t first;  // position of its first command in the list
  size_t count;
};

// Packs the whole list, one frame after another, as a send queue would.
std::vector<BuiltFrame> pack(tagEcatMaster* master, std::vector<tagEcatCommand*> list, uint32_t maxFrame) {
  std::vector<BuiltFrame> frames;
  size_t next = 0;
  uint8_t index = ECAT_FRAME_INDEX_ACYCLIC_FIRST;
  while (next < list.size()) {
    std::vector<uint8_t> buffer(maxFrame);
    uint32_t length = 0;
    uint16_t placed = 0;
    // The builder takes commands from the rest of the list and reports in placed how many went in.
    // The result 1 is accepted beside ECAT_S_OK, and placed alone decides where the next frame
    // starts.
    const EcatResult r =
        EcatFrameBuildEthernetFrame(master, list.data() + next, static_cast<uint16_t>(list.size() - next), index,
                                    buffer.data(), maxFrame, &length, &placed);
    EXPECT_TRUE(r == ECAT_S_OK || r == 1u) << std::hex << r;
    // With nothing placed, next would not advance and the loop would not end. The check after the
    // loop then reports the commands left over.
    if (placed == 0 || ECAT_FAILED(r)) break;
    buffer.resize(length);
    frames.push_back({std::move(buffer), index, next, placed});
    next += placed;
    ++index;
  }
  EXPECT_EQ(next, list.size());
  return frames;
}

class TempCapture {
 public:
  TempCapture() {
    // A writable array, since mkstemp replaces the X characters in place. The file it creates
    // serves only to obtain the name: the capture gets that name with .pcap added, and the first
    // file is removed.
    char name[] = "/tmp/ravn_frames_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = std::string(name) + ".pcap";
    std::filesystem::remove(name);
  }
  ~TempCapture() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Base 0 accepts tshark's 0x numbers as well as decimal ones. An empty text would throw, which is
// why decimal_list() tests for it first.
unsigned long number(const std::string& text) { return std::stoul(text, nullptr, 0); }

// Joins per-datagram values the way the tshark helper aggregates them.
std::string joined(const std::vector<unsigned long>& values) {
  std::string out;
  for (unsigned long v : values) out += (out.empty() ? "" : ";") + std::to_string(v);
  return out;
}

// Brings a field to the form of joined(): "0x04;0x05" becomes "4;5". An empty field stays empty
// and so equals the joined list of a frame without such datagrams.
std::string decimal_list(const std::string& field) {
  std::vector<unsigned long> values;
  if (!field.empty())
    for (const std::string& v : ravn::test::split(field, ';')) values.push_back(number(v));
  return joined(values);
}

void check_with_tshark(tagEcatMaster* master, uint32_t maxFrame, size_t frameCount) {
  SCOPED_TRACE("frames of at most " + std::to_string(maxFrame) + " bytes");
  CommandSet set = sample_commands();
  const std::vector<BuiltFrame> frames = pack(master, set.list(), maxFrame);
  ASSERT_EQ(frames.size(), frameCount);
  TempCapture capture;
  {
    // The inner scope destroys the writer before tshark opens the file. Each frame is stamped 1000
    // later than the one before.
    ravnsim::segment::pcap_writer writer;
    std::string error;
    ASSERT_TRUE(writer.open(capture.path(), &error)) << error;
    uint64_t t = 1'000'000'000;
    for (const BuiltFrame& f : frames) ASSERT_TRUE(writer.write(f.bytes.data(), f.bytes.size(), t += 1000));
  }
  EXPECT_EQ(ravn::test::tshark_unhealthy(capture.path()), "") << "malformed packets or expert errors";
  const auto rows = ravn::test::tshark_fields(
      capture.path(), {"eth.type", "ecatf.type", "ecatf.length", "ecat.cmd", "ecat.idx", "ecat.adp", "ecat.ado",
                       "ecat.lad", "ecat.subframe.length", "ecat.cnt"});
  ASSERT_EQ(rows.size(), frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::vector<std::string>& row = rows[f];
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(number(row[0]), 0x88A4u);
    EXPECT_EQ(number(row[1]), 1u);
    // The frame without its 14-byte Ethernet header and 2-byte EtherCAT header. The equality also
    // means that the built frame holds no padding.
    EXPECT_EQ(number(row[2]), frames[f].bytes.size() - 16);
    std::vector<unsigned long> cmd, idx, adp, ado, lad, len, cnt;
    for (size_t i = 0; i < frames[f].count; ++i) {
      const Expected& e = set.expected[frames[f].first + i];
      cmd.push_back(e.cmd);
      idx.push_back(frames[f].index);
      // tshark shows a logical address for logical commands and adp and ado for the others, so
      // these lists can be shorter than the number of datagrams.
      if (e.logical) {
        lad.push_back(e.address);
      } else {
        adp.push_back(e.address & 0xFFFF);
        ado.push_back(e.address >> 16);
      }
      len.push_back(e.length);
      // The working counter leaves the master as 0; slaves count it up.
      cnt.push_back(0);
    }
    EXPECT_EQ(decimal_list(row[3]), joined(cmd));
    EXPECT_EQ(decimal_list(row[4]), joined(idx));
    EXPECT_EQ(decimal_list(row[5]), joined(adp));
    EXPECT_EQ(decimal_list(row[6]), joined(ado));
    EXPECT_EQ(decimal_list(row[7]), joined(lad));
    EXPECT_EQ(decimal_list(row[8]), joined(len));
    EXPECT_EQ(decimal_list(row[9]), joined(cnt));
  }
}

TEST(CommandFrames, TsharkDecodesEveryDatagram) {
  RAVN_REQUIRE_TSHARK();
  MasterPtr plain = make_master();
  MasterPtr fromEni = make_master();
  tagEcatDescMaster desc{};
  std::memset(desc.Destination, 0xFF, 6);
  const uint8_t source[6] = {0x02, 0x01, 0x05, 0x2A, 0x10, 0x01};
  std::memcpy(desc.Source, source, 6);
  // On a little-endian host this value lies in memory as 88 A4, the order on the wire, and tshark
  // has to read it back as 0x88A4.
  desc.EtherType = 0xA488;  // "a488"
  desc.Presence = ECAT_DESC_MASTER_DESTINATION | ECAT_DESC_MASTER_SOURCE | ECAT_DESC_MASTER_ETHERTYPE;
  EcatMasterSetParams(fromEni.get(), &desc);
  for (tagEcatMaster* master : {plain.get(), fromEni.get()}) {
    SCOPED_TRACE(master == plain.get() ? "default template" : "ENI template");
    // The 13 sample commands hold 33 data bytes and 12 bytes of header and counter each: 33 + 156
    // + 16 = 205 bytes, so one large frame takes them all. Both frame counts depend on
    // sample_commands() and change with it.
    check_with_tshark(master, ECAT_FRAME_MAX_SIZE, 1);
    check_with_tshark(master, ECAT_FRAME_MIN_SIZE, 5);
  }
}

// ---- the answers of a line of three slaves ----------------------------------------


struct Exchange {
  EcatResult result;
  std::vector<std::string> lines;
};

// Sends the frames and validates each answered datagram by its command.
std::vector<Exchange> exchange(ravnsim::segment::segment& segment, tagEcatMaster* master,
                               const std::vector<tagEcatCommand*>& list, const std::vector<BuiltFrame>& frames) {
  // The preset is no success code, so a command whose datagram never came back fails the later
  // comparison with ECAT_S_OK.
  std::vector<Exchange> results(list.size(), Exchange{0xFFFFFFFFu, {}});
  uint64_t now = 1'000'000;
  for (const BuiltFrame& f : frames) {
    const auto answer = segment.process(f.bytes.data(), f.bytes.size(), now += 100'000);
    if (!answer) {
      ADD_FAILURE() << "frame " << unsigned(f.index) << " not answered";
      continue;
    }
    uint16_t index = 0;
    EXPECT_EQ(EcatFrameGetCommandIndex(answer->frame.data(), static_cast<uint16_t>(answer->frame.size()), &index), 1);
    EXPECT_EQ(index, f.index);
    size_t seen = 0;
    const std::string error =
        ravn::test::walk_answer(answer->frame.data(), answer->frame.size(), [&](const ravn::test::AnsweredDatagram& a) {
          // Inside the lambda a failed ASSERT leaves only this call. The datagram is then not
          // counted, and the comparison of seen with f.count fails too.
          ASSERT_LT(a.position, f.count);
          tagEcatCommand* command = list[f.first + a.position];
          results[f.first + a.position].result =
              EcatCommandValidateEthercatTelegram(command, a.header, a.data, a.length, a.wkc);
          // Read right after the validation, so that the last line is the one this command has
          // just caused.
          results[f.first + a.position].lines = ravn::test::trace_lines(master);
          ++seen;
        });
    EXPECT_EQ(error, "");
    EXPECT_EQ(seen, f.count);
  }
  return results;
}

// The same commands run twice, in one large frame and in several small ones. The second round can
// expect the same results because the writes only repeat the station addresses and the request for
// INIT.
TEST(CommandFrames, AnswersOfThreeSlavesAreValidatedByTheirCommands) {
  auto segment = three_slaves();
  ASSERT_TRUE(segment);
  MasterPtr master = make_master();
  CommandSet set = sample_commands();
  // Besides the sample: the BRD expecting two slaves, the AL status read
  // expecting PREOP. The segment's slaves are in INIT.
  set.add(init_command({ECAT_CMD_BRD, 0, 0x0000, 1, {}, 2}), {ECAT_CMD_BRD, false, 0, 1});
  set.add(init_command({ECAT_CMD_FPRD, kStation + 1, 0x0130, 2, {}, 1, {0x02}, {0x1F}}),
              {ECAT_CMD_FPRD, false, (kStation + 1) | 0x0130u << 16, 2});
  const std::vector<tagEcatCommand*> list = set.list();
  // The commands were made without a master. Their errors are directed to this one, whose trace
  // exchange() reads.
  for (tagEcatCommand* c : list) c->error = &master->error;

  for (uint32_t maxFrame : {ECAT_FRAME_MAX_SIZE, ECAT_FRAME_MIN_SIZE}) {
    SCOPED_TRACE("frames of at most " + std::to_string(maxFrame) + " bytes");
    const std::vector<BuiltFrame> frames = pack(master.get(), list, maxFrame);
    const std::vector<Exchange> results = exchange(*segment, master.get(), list, frames);
    ASSERT_EQ(results.size(), list.size());
    // The two commands added last are meant to fail; the 13 before them must succeed.
    const size_t extra = list.size() - 2;
    for (size_t i = 0; i < extra; ++i) EXPECT_EQ(results[i].result, ECAT_S_OK) << "command " << i;

    // All three slaves count the broadcast while the command expects 2, so the text reports the
    // received value 3.
    EXPECT_EQ(results[extra].result, ECAT_E_INVALID_WKC);
    ASSERT_FALSE(results[extra].lines.empty());
    EXPECT_NE(results[extra].lines.back().find("Process frame error: invalid working counter for init command (Cmd: "
                                               "7, Addr: 0x00000000, ) (received value is #3)."),
              std::string::npos)
        << results[extra].lines.back();

    // The slave is in INIT, so its status byte under the mask 0x1F is 0x01 and not the wanted
    // 0x02. The counter of 1 is right, which leaves the data as the error. The address in the text
    // is register 0x0130 over station 0x1002.
    EXPECT_EQ(results[extra + 1].result, ECAT_E_FRAME_INTERNAL_DATA);
    ASSERT_FALSE(results[extra + 1].lines.empty());
    EXPECT_NE(results[extra + 1].lines.back().find("Process frame error: invalid byte at position #0 (received "
                                                   "value is 0x01) for init command (Cmd: 4, Addr: 0x01301002, )."),
              std::string::npos)
        << results[extra + 1].lines.back();
  }
  // The station addresses reached the slaves.
  for (uint16_t pos = 0; pos < kSlaves; ++pos) EXPECT_EQ(segment->read16(pos, 0x0010), kStation + pos);
}

}  // namespace command_frames_itest
}  // namespace
