// Prepared cyclic frames of coupler_dio.xml against the simulated segment
// behind the fake driver (answers on the driver's thread). The master gets
// the ENI's cyclic commands and the slaves are brought to OP by the ENI's
// own init commands, both read from the file's text; the test thread stands
// in for the cycle, and tshark judges the segment's capture.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/cyclic_frames.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/params.h"
#include "ravnsim/segment/segment.h"
#include "tests/cyclic_frames_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"

namespace ravn::test {
namespace {
namespace cyclic_segment_itest {

constexpr int kSafeOpPasses = 3;  // process data before the slaves take OP
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";

// Returns the whole file as one string. The helpers below search this text by tag and do not parse
// XML, so they depend on how the fixture is written.
std::string fixture_text() {
  std::ifstream in(kEni);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the text between the first `<name>` and the next `</name>`. An absent element and an empty
// one both give "", so callers use that as the test for an optional element. A tag written with
// attributes is not found.
std::string element(const std::string& block, const std::string& name) {
  const size_t a = block.find("<" + name + ">");
  if (a == std::string::npos) return "";
  // The 2 is for the angle brackets of the opening tag.
  const size_t from = a + name.size() + 2;
  return block.substr(from, block.find("</" + name + ">", from) - from);
}

// Takes both notations of the file: "#x10" gives 16 and "10" gives 10. std::stoul throws on an
// empty string, so an optional element has to be checked before it comes here.
uint32_t eni_number(const std::string& text) {
  return static_cast<uint32_t>(text.rfind("#x", 0) == 0 ? std::stoul(text.substr(2), nullptr, 16) : std::stoul(text));
}

// Two digits make a byte, in text order: "0a1b" gives 0x0A, 0x1B. An empty string gives no bytes,
// and a single digit left at the end is dropped.
std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Blocks of an element in document order: from `open` to `close`, or to
// the next `open` when `close` is empty.
std::vector<std::string> blocks(const std::string& text, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    // The block starts with its opening tag and stops before the closing one. With an empty
    // `close` the last block has no following `open` and runs to the end of the text.
    const size_t end = close.empty() ? text.find(open, at + 1) : text.find(close, at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

// The ENI's init commands of one transition ("IP", "PS", "SO"), master first.
std::vector<CommandPtr> init_commands(const std::string& text, const std::string& transition) {
  std::vector<CommandPtr> out;
  for (const std::string& b : blocks(text, "<InitCmd>", "</InitCmd>")) {
    // An init command may name several transitions; it is taken when the wanted one is among them.
    if (b.find("<Transition>" + transition + "</Transition>") == std::string::npos) continue;
    const std::vector<uint8_t> data = hex_bytes(element(b, "Data"));
    const std::string length = element(b, "DataLength");
    // Bytes given in Data settle the length themselves. Only a command without them reads
    // DataLength and passes no data, so eni_number() never sees a missing length when Data is
    // there.
    out.push_back(acyclic(static_cast<uint8_t>(eni_number(element(b, "Cmd"))),
                          static_cast<uint16_t>(eni_number(element(b, "Adp"))),
                          static_cast<uint16_t>(eni_number(element(b, "Ado"))),
                          static_cast<uint16_t>(data.empty() ? eni_number(length) : data.size()),
                          data.empty() ? nullptr : data.data()));
  }
  return out;
}

// The ENI's cyclic frame as the master holds it.
void add_cyclic_frame(tagEcatMaster* master, const std::string& text) {
  tagEcatFrame* frame = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  // Narrowed to the Cyclic element first, so that commands elsewhere in the file cannot be picked
  // up.
  const std::string cyclic = element(text, "Cyclic");
  // The line break in the search text tells the outer Cmd element, whose children start on the
  // next line, from the inner one that holds the number, as in `<Cmd>12</Cmd>`.
  for (const std::string& b : blocks(cyclic, "<Cmd>\n", "")) {
    tagEcatCommand* command = EcatCommandCyclicCreate();
    tagEcatCyclicCommandPart& c = command->u.cyclic;
    // Drops the six characters of the outer tag and its line break; otherwise element(body, "Cmd")
    // would find the outer element and not the command number.
    const std::string body = b.substr(6);
    c.cmd = static_cast<uint8_t>(eni_number(element(body, "Cmd")));
    c.presence = ECAT_CYCCMD_CMD | ECAT_CYCCMD_DATALENGTH | ECAT_CYCCMD_CNT;
    // A command has either one logical address or an ADP and ADO pair. The presence bits record
    // which, as they do for the offsets below, so an offset of 0 stays distinct from one not
    // given.
    if (!element(body, "Addr").empty()) {
      c.address.logical = eni_number(element(body, "Addr"));
      c.presence |= ECAT_CYCCMD_ADDR;
    } else {
      c.address.phys.adp = static_cast<uint16_t>(eni_number(element(body, "Adp")));
      c.address.phys.ado = static_cast<uint16_t>(eni_number(element(body, "Ado")));
      c.presence |= ECAT_CYCCMD_ADP | ECAT_CYCCMD_ADO;
    }
    c.dataLength = eni_number(element(body, "DataLength"));
    c.cnt = static_cast<uint16_t>(eni_number(element(body, "Cnt")));
    if (!element(body, "InputOffs").empty()) {
      c.inputOffset = eni_number(element(body, "InputOffs"));
      c.presence |= ECAT_CYCCMD_INPUTOFFS;
    }
    if (!element(body, "OutputOffs").empty()) {
      c.outputOffset = eni_number(element(body, "OutputOffs"));
      c.presence |= ECAT_CYCCMD_OUTPUTOFFS;
    }
    // A command may list several states; each one found adds its bit to the mask, chosen by the
    // first letter of the name.
    for (const char* state : {"PREOP", "SAFEOP", "OP"})
      if (body.find(std::string("<State>") + state + "</State>") != std::string::npos)
        c.stateMask = static_cast<uint8_t>(c.stateMask | (state[0] == 'P' ? ECAT_STATE_PREOP
                                                          : state[0] == 'S' ? ECAT_STATE_SAFEOP
                                                                            : ECAT_STATE_OP));
    EcatCommandContainerAddCmd(frame->container, command);
  }
  ASSERT_EQ(EcatMasterAddFrame(master, frame), 1);
}

// The fixture with its LRW of the process data split into an LRD of the
// inputs and an LWR of the outputs (working counters 2 and 2).
std::string split_process_data(std::string text) {
  const std::string lrw = "<Cmd>12</Cmd>";
  // The inner `<Cmd>12</Cmd>` is found first, then the outer opening tag by searching backwards.
  // The end is the first `</Cmd>` after OutputOffs, which skips the inner closing tag; the 6 takes
  // the closing tag itself in.
  const size_t cmd = text.find(lrw);
  const size_t begin = text.rfind("<Cmd>\n", cmd - 1);
  const size_t end = text.find("</Cmd>", text.find("<OutputOffs>", cmd)) + 6;
  const std::string block = text.substr(begin, end - begin);
  // Copies the LRW block with another command number, a working counter of 2, and one offset
  // element cut out with both its tags. An LRW counts 1 for a read and 2 for a write, so 2 reads
  // and 2 writes made 6; as separate commands each side counts 2.
  auto variant = [&](const char* code, const char* drop) {
    std::string b = block;
    b.replace(b.find(lrw), lrw.size(), std::string("<Cmd>") + code + "</Cmd>");
    b.replace(b.find("<Cnt>6</Cnt>"), 12, "<Cnt>2</Cnt>");
    const size_t at = b.find(std::string("<") + drop + ">");
    b.erase(at, b.find("</" + std::string(drop) + ">", at) + std::string(drop).size() + 3 - at);
    return b;
  };
  // 10 is the LRD, which keeps InputOffs, and 11 the LWR, which keeps OutputOffs. Both copies
  // still begin with the outer tag and its line break, so add_cyclic_frame() finds two commands.
  text.replace(begin, end - begin, variant("10", "OutputOffs") + "\n        " + variant("11", "InputOffs"));
  return text;
}

// A test calls start() first, then changes what it needs on the master, then calls prepare(), and
// only then runs passes. Answers arrive on the driver's thread, so results are looked at after
// pass() has drained the driver.
class CyclicSegment : public ::testing::Test {
 protected:
  // The text shapes only the master's commands; the slaves always come from the unsplit fixture.
  // Each step needs the ones before it: the driver's callback uses the segment, and bring_up()
  // sends the cyclic frame just added.
  void start(const std::string& text) {
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(kEni, &error);
    ASSERT_TRUE(segment_) << error;
    ASSERT_TRUE(segment_->start_capture(dir_.file("segment.pcap"), &error)) << error;
    driver_ = std::make_unique<FakeDriver>(
        FakeDriver::Mode::Thread,
        [this](std::vector<uint8_t>& frame) {
          // Guards the segment and now_, which moves on by 50'000 with each frame. Returning false
          // means the frame gets no answer.
          std::lock_guard<std::mutex> lock(segmentMutex_);
          const auto answer = segment_->process(frame.data(), frame.size(), now_ += 50'000);
          if (!answer) return false;
          frame = answer->frame;
          return true;
        },
        std::chrono::microseconds(100));
    connected_ = std::make_unique<Connected>(*driver_);
    master_ = connected_->get();
    master_->params = &params_;
    ASSERT_EQ(EcatProcessImageCreateProcessImage(&master_->processImage, 64, 64), 1);
    ASSERT_NO_FATAL_FAILURE(add_cyclic_frame(master_, text));
    ASSERT_NO_FATAL_FAILURE(bring_up(text));
    // No state machine runs here; bring_up() left the field at SAFEOP although the slaves are in
    // OP by now.
    master_->masterState = ECAT_STATE_OP;
  }

  // Pending answers are drained while the master still exists, and the pointer to params_ is taken
  // back before the master goes. The checks cover a start() that stopped early.
  void TearDown() override {
    if (driver_) driver_->drain();
    if (master_ != nullptr) master_->params = nullptr;
    connected_.reset();
  }

  // The ENI's init commands, transition by transition, with process data
  // in SAFEOP before the slaves take OP; the slaves end in OP.
  void bring_up(const std::string& text) {
    for (const char* transition : {"IP", "PS", "SO"}) {
      if (transition[0] == 'S') {
        master_->masterState = ECAT_STATE_SAFEOP;
        // No hooks here, so the SAFEOP passes leave answers_ empty and the tests count only their
        // own passes.
        ASSERT_EQ(EcatSendSchedulerPrepareCyclicFramesForSending(&master_->sendScheduler, nullptr, nullptr, nullptr,
                                                                 nullptr),
                  ECAT_S_OK);
        for (int p = 0; p < kSafeOpPasses; ++p) pass(ECAT_PASS_COMBINED);
      }
      for (CommandPtr& command : init_commands(text, transition)) {
        // One command to a frame. The vector from init_commands() keeps ownership; the list only
        // lends the pointer for the call.
        tagEcatCommand* list[] = {command.get()};
        EcatMasterSendFrame(master_, list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr);
      }
    }
    for (size_t s = 0; s < segment_->slave_count(); ++s) ASSERT_EQ(segment_->al_state(s), ECAT_STATE_OP) << s;
  }

  // Prepares anew, this time with hooks that record into answers_. Settings such as
  // separateIOUpdate, a frame's task or its shift have to be in place before this call.
  EcatResult prepare() {
    return EcatSendSchedulerPrepareCyclicFramesForSending(&master_->sendScheduler, PostHooks::read, &answers_,
                                                          PostHooks::write, &answers_);
  }
  // One pass, its answers delivered before the next (as a cycle's period would).
  EcatResult pass(uint32_t flags) {
    const EcatResult r = EcatSendSchedulerSendPreparedFrames(&master_->sendScheduler, flags);
    // Twice, because with separate I/O the answer to the read frame causes the write frame to be
    // sent; the second drain waits for the answer to that one.
    driver_->drain();
    driver_->drain();
    return r;
  }
  void set_outputs(uint8_t value) {
    ASSERT_EQ(EcatProcessImageSetOutputs(&master_->processImage, 0, &value, nullptr, 1), 1);
    ASSERT_EQ(EcatProcessImageUpdateWithForcedOutputs(master_), ECAT_S_OK);
  }
  // Ends the capture before tshark reads the file, so it belongs after the last pass of a test.
  std::vector<std::vector<std::string>> capture(const std::vector<std::string>& fields) {
    segment_->stop_capture();
    return tshark_fields(dir_.file("segment.pcap"), fields);
  }

  TempDir dir_;
  tagEcatIniParams params_{};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::mutex segmentMutex_;
  uint64_t now_ = 1'000'000;
  // Declared after the segment, the mutex and the clock that its callback uses, so it is destroyed
  // before them.
  std::unique_ptr<FakeDriver> driver_;
  std::unique_ptr<Connected> connected_;
  tagEcatMaster* master_ = nullptr;
  PostHooks answers_;
};

TEST_F(CyclicSegment, FiftyPassesExchangeTheProcessData) {
  RAVN_REQUIRE_TSHARK();
  ASSERT_NO_FATAL_FAILURE(start(fixture_text()));
  ASSERT_EQ(prepare(), ECAT_S_OK);
  ASSERT_EQ(master_->sendScheduler.preparedCount, 1);
  tagEcatCommand** commands = master_->sendScheduler.preparedFrames[0].item.commands;
  for (int p = 0; p < 50; ++p) {
    // Runs through 0 to 15 again and again, so an output left over from the pass before does not
    // match.
    const uint8_t outputs = static_cast<uint8_t>(p & 0x0F);
    ASSERT_NO_FATAL_FAILURE(set_outputs(outputs));
    ASSERT_EQ(pass(ECAT_PASS_COMBINED), ECAT_S_OK) << p;
    // Slave 1 is the EL2004: bits 0-3 of output byte 0.
    EXPECT_EQ(segment_->outputs(1).at(0) & 0x0F, outputs) << p;
  }
  EXPECT_EQ(answers_.reads, std::vector<uint32_t>(50, 0));
  EXPECT_EQ(commands[0]->u.cyclic.cnt, 6);
  EXPECT_EQ(commands[1]->u.cyclic.cnt, 4);

  const auto rows = capture({"ecat.idx", "ecat.lad", "ecat.subframe.length", "ecat.cnt", "ecat.subframe.more"});
  // A frame with two datagrams shows both values joined by a semicolon. The init commands went out
  // one to a frame, so the semicolon in the prefix keeps them out.
  const auto prepared = [](const std::vector<std::string>& row) { return row[0].rfind("0x21;", 0) == 0; };  // index 33
  ASSERT_FALSE(rows.empty());
  size_t frames = 0;
  for (const auto& row : rows) {
    if (!prepared(row)) continue;
    ++frames;
    EXPECT_EQ(row[0], "0x21;0x21");
    EXPECT_EQ(row[1], "0x01000000") << "the LRW's logical address (the BRD has none)";
    EXPECT_EQ(row[2], "5;2");
    EXPECT_EQ(row[4], "1;0") << "the first datagram says more follow";
  }
  // 2 * (50 + 3) = 106, since the SAFEOP passes of bring_up() are in the capture too.
  EXPECT_EQ(frames, 2u * (50 + kSafeOpPasses)) << "each frame and its answer";
  size_t answered = 0;
  // Each pass is drained before the next, so a frame's answer is the row right after it. Asking
  // for "6;4" in the second row keeps an answer followed by the next request from counting as a
  // pair.
  for (size_t i = 0; i + 1 < rows.size(); ++i)
    if (prepared(rows[i]) && prepared(rows[i + 1]) && rows[i + 1][3] == "6;4") ++answered;
  EXPECT_EQ(answered, 50u + kSafeOpPasses) << "working counters as the ENI's Cnt";
  EXPECT_EQ(tshark_unhealthy(dir_.file("segment.pcap")), "");
}

TEST_F(CyclicSegment, SeparateIoUpdateSendsTheWriteFrameAfterEachReadAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(split_process_data(fixture_text())));
  master_->separateIOUpdate = 1;
  ASSERT_EQ(prepare(), ECAT_S_OK);
  // One frame for the reads and one for the LWR.
  ASSERT_EQ(master_->sendScheduler.preparedCount, 2);
  for (int p = 0; p < 10; ++p) {
    // Falls from 0x0F to 0x06, a new value each pass, so the check below shows that the write went
    // out within the same pass.
    const uint8_t outputs = static_cast<uint8_t>(0x0F - p);
    ASSERT_NO_FATAL_FAILURE(set_outputs(outputs));
    ASSERT_EQ(pass(ECAT_PASS_COMBINED), ECAT_S_OK);
    EXPECT_EQ(segment_->outputs(1).at(0) & 0x0F, outputs & 0x0F) << p;
  }
  std::vector<char> expected;
  for (int p = 0; p < 10; ++p) expected.insert(expected.end(), {'r', 'w'});
  EXPECT_EQ(answers_.order, expected);
  EXPECT_EQ(answers_.reads, std::vector<uint32_t>(10, 0));
  EXPECT_EQ(answers_.writes, std::vector<uint32_t>(10, 0));
}

TEST_F(CyclicSegment, FrameOfTaskSlotOneGoesEverySecondPass) {
  ASSERT_NO_FATAL_FAILURE(start(fixture_text()));
  params_.ForcePreparedFrames = 1;
  ASSERT_GT(master_->frameCount, 0);
  master_->frames[0]->task = 1;
  ASSERT_EQ(prepare(), ECAT_S_OK);
  std::vector<EcatResult> results;
  for (int p = 0; p < 6; ++p) results.push_back(pass(ECAT_PASS_COMBINED));
  // The passes alternate between 2 and 0, and the three read answers below match the three zeros:
  // the frame went out in every second pass only.
  EXPECT_EQ(results, (std::vector<EcatResult>{2, 0, 2, 0, 2, 0}));
  EXPECT_EQ(answers_.reads, std::vector<uint32_t>(3, 0));
}

TEST_F(CyclicSegment, ShiftFactorFallsBackToThePerCyclePath) {
  ASSERT_NO_FATAL_FAILURE(start(split_process_data(fixture_text())));
  ASSERT_GT(master_->frameCount, 0);
  master_->frames[0]->shift = 1;
  // bring_up() had prepared this frame while its shift was still 0. The failed call leaves nothing
  // of that preparation behind, as the next check shows.
  EXPECT_EQ(prepare(), ECAT_E_FAIL);
  EXPECT_EQ(master_->sendScheduler.preparedPresent, 0);
  tagEcatCommandContainer* frame = master_->frames[0]->container;
  std::vector<tagEcatCommand*> reads;
  std::vector<tagEcatCommand*> writes;
  // Everything but the LWR counts as a read here, so the BRD travels with the LRD.
  for (uint16_t c = 0; c < frame->count; ++c)
    (frame->commands[c]->u.cyclic.cmd == ECAT_CMD_LWR ? writes : reads).push_back(frame->commands[c]);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(set_outputs(0x0A));
  // The call takes reads and writes as two lists, each with its own hook. The order checked below
  // shows the write answered after the read, which is why two drains are needed again.
  ASSERT_EQ(EcatSendSchedulerSendFrameEx(&master_->sendScheduler, reads.data(), static_cast<uint16_t>(reads.size()),
                                         PostHooks::read, &answers_, writes.data(), 1, PostHooks::write, &answers_, 0,
                                         ECAT_SEND_PRIORITY_CYCLIC_HIGH),
            ECAT_S_OK);
  driver_->drain();
  driver_->drain();
  EXPECT_EQ(answers_.order, (std::vector<char>{'r', 'w'}));
  EXPECT_EQ(answers_.reads, std::vector<uint32_t>{0});
  EXPECT_EQ(answers_.writes, std::vector<uint32_t>{0});
  EXPECT_EQ(segment_->outputs(1).at(0) & 0x0F, 0x0A);
}

}  // namespace cyclic_segment_itest
}  // namespace
}  // namespace ravn::test
