// FoE and VoE through the master's entry points against the segment's FoE
// and VoE servers (foe_voe.xml, slaves from foe_voe.json): files written and
// read back, refusals with the slave's text, BUSY answers, a read mailbox
// larger than the write mailbox, a bootstrap download, a transfer cut by
// INIT, a mute slave (before and in the middle of a transfer), VoE telegrams
// both ways, tshark's reading of the capture, and eni_run against r5sim; and
// a long file to the DC slave of coe_dc.xml (FoE added) in OP with its clock
// in sync.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "dc/dc_internal.h"
#include "eni_run_report.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_foe.h"
#include "ravn/master/mailbox_voe.h"
#include "ravn/master/master.h"
#include "ravnsim/segment/segment.h"
#include "ravnsim/slave_model.h"
#include "ravnsim/segment/registers.h"
#include "sim/coupler_on_wire.h"
#include "support/scoped_env.h"
#include "support/tshark.h"
#include "tests/master_record_support.h"
#include "tests/support/poll_until.h"

namespace ravn::test {
namespace {
namespace foe_voe_segment_stest {

const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/foe_voe.xml";
const std::string kSlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/foe_voe.json";

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kA = 1, kB = 2;  // segment and master positions
constexpr uint16_t kStationA = 1002;
constexpr uint32_t kSecretPassword = 0x5EC2E7;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// What the VoE callback saw: it runs in the mailbox task and copies.
struct VoESeen {
  uint16_t fixedAddress;
  uint32_t vendorId;
  uint16_t vendorType;
  uint64_t user;
  uint32_t direction;
  Bytes data;
  EcatResult result;
};
std::mutex gVoEMutex;
std::vector<VoESeen> gVoE;

void voe_callback(tagEcatVoENotification* n) {
  VoESeen s{n->fixedAddress, n->vendorId, n->vendorType, n->user, n->direction, {}, n->result};
  if (n->data != nullptr) s.data.assign(n->data, n->data + n->length);
  std::lock_guard<std::mutex> lock(gVoEMutex);
  gVoE.push_back(std::move(s));
}

std::vector<VoESeen> voe_seen() {
  std::lock_guard<std::mutex> lock(gVoEMutex);
  return gVoE;
}

class FoEVoEOnWire : public CouplerOnWire {
 public:
  FoEVoEOnWire() : CouplerOnWire(kEni, kSlaves) {}

 protected:
  FoEVoEOnWire(std::string eni, std::string slaves) : CouplerOnWire(std::move(eni), std::move(slaves)) {}

 protected:
  void SetUp() override {
    CouplerOnWire::SetUp();
    if (HasFatalFailure()) return;
    master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
    master_->error.severityMask = 0xFFFF;
    master_->error.locationMask = 0xFFFF;
    ASSERT_EQ(EcatMasterStart(master_, 1000, 2000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
    ASSERT_TRUE(all_in(ECAT_STATE_OP)) << states();
  }

  // The master's and the slaves' states with the slaves' refusals, for a failure's message.
  std::string states() {
    std::string out = "master " + std::to_string(std::atomic_ref<uint8_t>(master_->masterState).load());
    for (size_t i = 0; i < segment_->slave_count(); ++i) {
      out += "; slave " + std::to_string(i) + " " + std::to_string(segment_->al_state(i)) + ":";
      for (const auto& e : segment_->al_history(i))
        out += " " + std::to_string(e.from) + ">" + std::to_string(e.to) + "/" + std::to_string(e.code);
    }
    return out;
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return poll_until(done, bound, std::chrono::milliseconds(5));
  }

  bool all_in(uint8_t state) {
    return wait_until(
        [&] {
          if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != state) return false;
          for (size_t i = 0; i < segment_->slave_count(); ++i)
            if (segment_->al_state(i) != state) return false;
          return true;
        },
        std::chrono::seconds(60));
  }

  bool slave_in(uint16_t slave, uint8_t state) {
    return wait_until([&] { return segment_->al_state(slave) == state; });
  }

  // Written in pieces; the close's answer.
  EcatResult write_file(uint16_t slave, const char* name, const Bytes& data, size_t piece, uint32_t password = 0) {
    const EcatResult opened = EcatMasterFoEOpen(master_, slave, name, password, ECAT_FOE_OPEN_WRITE);
    if (opened != ECAT_S_OK) return opened;
    size_t at = 0;
    while (at < data.size()) {
      uint32_t size = static_cast<uint32_t>(std::min(piece, data.size() - at));
      const EcatResult r = EcatMasterFoEWrite(master_, slave, const_cast<uint8_t*>(data.data() + at), &size);
      if (r != ECAT_S_OK) {
        EcatMasterFoEClose(master_, slave);
        return r;
      }
      at += size;
    }
    return EcatMasterFoEClose(master_, slave);
  }

  // Read in pieces until a read delivers 0 bytes with result 0; the first
  // failing answer otherwise.
  EcatResult read_file(uint16_t slave, const char* name, Bytes* out, size_t piece, uint32_t password = 0,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    out->clear();
    const EcatResult opened = EcatMasterFoEOpen(master_, slave, name, password, ECAT_FOE_OPEN_READ);
    if (opened != ECAT_S_OK) return opened;
    Bytes buffer(piece);
    for (;;) {
      uint32_t size = static_cast<uint32_t>(piece);
      const EcatResult r = EcatMasterFoERead(master_, slave, buffer.data(), &size);
      if (r != ECAT_S_OK) {
        EcatMasterFoEClose(master_, slave);
        return r;
      }
      if (size == 0) break;
      out->insert(out->end(), buffer.begin(), buffer.begin() + size);
      if (pause.count() != 0) std::this_thread::sleep_for(pause);
    }
    return EcatMasterFoEClose(master_, slave);
  }

  // The transfer again while it ends with the step time-out, two minutes at
  // most (a bound for a stuck run): a loaded machine's line may pass no frame
  // for longer than the step's 10 s. Any other end is the answer.
  static EcatResult again_after_timeouts(const std::function<EcatResult()>& transfer) {
    EcatResult r = ECAT_E_TIMEOUT;
    wait_until(
        [&] {
          r = transfer();
          return r != ECAT_E_TIMEOUT;
        },
        std::chrono::seconds(120));
    return r;
  }

  // Whether the slave left OP since the start (a line that passed no frame
  // for long takes it through INIT, which closes its mailbox under a transfer).
  bool left_op(uint16_t slave) {
    for (const auto& e : segment_->al_history(slave))
      if (e.from == ECAT_STATE_OP) return true;
    return false;
  }

  // Every stored line, one a line (a failure's message).
  std::string trace_text() {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

  bool traced(const std::string& text) {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The DATA packets the master wrote to a slave, in order (from the oracle).
  std::vector<ravnsim::segment::foe_packet> data_packets(uint16_t slave) {
    std::vector<ravnsim::segment::foe_packet> out;
    for (const auto& p : segment_->foe_packets(slave))
      if (p.opcode == 3) out.push_back(p);
    return out;
  }

  std::vector<std::string> lines_;
};

TEST_F(FoEVoEOnWire, AFileWrittenInPiecesIsStoredAndReadsBackEqual) {
  const Bytes data = random_bytes(100000, 1);
  ASSERT_EQ(again_after_timeouts([&] { return write_file(kA, "data.bin", data, 1000); }), ECAT_S_OK)
      << states() << "\n" << trace_text();
  EXPECT_EQ(segment_->foe_file(kA, "data.bin"), data);
  Bytes back;
  ASSERT_EQ(again_after_timeouts([&] { return read_file(kA, "data.bin", &back, 777); }), ECAT_S_OK)
      << states() << "\n" << trace_text();
  EXPECT_EQ(back, data);

  // A multiple of the packet size (128 - 12) ends with an empty DATA.
  const Bytes even = random_bytes(116 * 50, 2);
  size_t before = 0;  // the packets before the last try
  ASSERT_EQ(again_after_timeouts([&] {
              before = data_packets(kA).size();
              return write_file(kA, "even.bin", even, 1000);
            }),
            ECAT_S_OK);
  EXPECT_EQ(segment_->foe_file(kA, "even.bin"), even);
  const auto packets = data_packets(kA);
  ASSERT_EQ(packets.size() - before, 51u);
  EXPECT_EQ(packets.back().value, 51u);
  EXPECT_EQ(packets.back().length, 0u);
  EXPECT_EQ(packets[packets.size() - 2].length, 116u);
}

// A long file (256 KiB, some 2,300 packets each way through a 128-byte
// mailbox; 1 MiB takes over a minute, near the test's bound) is stored whole
// and reads back equal, or its transfer ends with the step time-out; never
// with another error or a short file.
TEST_F(FoEVoEOnWire, ALongFileIsStoredWholeAndReadsBackEqual) {
  const Bytes data = random_bytes(256 * 1024, 9);
  const EcatResult written = write_file(kA, "large.bin", data, 64 * 1024);
  RecordProperty("written", static_cast<int>(written));
  ASSERT_TRUE(written == ECAT_S_OK || written == ECAT_E_TIMEOUT) << std::hex << written << "\n" << trace_text();
  if (written != ECAT_S_OK) return;
  EXPECT_TRUE(segment_->foe_file(kA, "large.bin") == data) << "stored whole";
  Bytes back;
  const EcatResult read = read_file(kA, "large.bin", &back, 64 * 1024);
  RecordProperty("read", static_cast<int>(read));
  // The step time-out answers 0x8018 on every call; "not readable" is left
  // for a transfer cut otherwise (a lost frame that takes the slave through
  // INIT cuts it).
  ASSERT_TRUE(read == ECAT_S_OK || read == ECAT_E_TIMEOUT || read == ECAT_E_FILE_READ)
      << std::hex << read << "\n" << trace_text();
  if (read == ECAT_S_OK) {
    EXPECT_TRUE(back == data) << "read back equal (" << back.size() << " bytes)";
  }
}

// The coe_dc fixture with FoE beside CoE on its DC slave (the reference
// clock), for the master and the segment alike.
std::string coe_dc_with_foe() {
  static TempDir dir;
  std::ifstream in(std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  const std::string coe = "<Protocol>CoE</Protocol>";
  const size_t at = xml.find(coe);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(xml.find(coe, at + 1), std::string::npos) << "one mailbox slave in the fixture";
  if (at != std::string::npos) xml.insert(at + coe.size(), "<Protocol>FoE</Protocol>");
  const std::string path = dir.file("coe_dc_foe.xml");
  std::ofstream(path, std::ios::binary) << xml;
  return path;
}

class FoEOnDcWire : public FoEVoEOnWire {
 public:
  FoEOnDcWire() : FoEVoEOnWire(coe_dc_with_foe(), {}) {}

 protected:
  static constexpr uint16_t kDcSlave = 1;  // "Term 2 (CoE DC IO)", the reference clock

  // The master's DC unit synchronised with the slave's clock set, and the
  // slave's cyclic unit and SYNC0 on. (The transfer is judged here, not the
  // DC unit's status word.)
  bool dc_running() {
    uint8_t synced = 0, configured = 0;
    return EcatDCSyncGetSyncState(master_->dc, &synced) == ECAT_S_OK && synced != 0 &&
           EcatDCSyncIsDcConfigured(master_->dc, master_->slaves[kDcSlave], &configured) == ECAT_S_OK &&
           configured != 0 && (segment_->read(kDcSlave, ravnsim::segment::reg::DC_ACTIVATION, 1)[0] & 0x03) == 0x03;
  }

  // The DC unit's words and the slave's activation, for a failure's message.
  std::string dc_text() {
    uint8_t synced = 0, configured = 0;
    uint32_t status = 0;
    EcatDCSyncGetSyncState(master_->dc, &synced);
    EcatDCGetDCStatus(master_->dc, &status);
    EcatDCSyncIsDcConfigured(master_->dc, master_->slaves[kDcSlave], &configured);
    return "synchronised " + std::to_string(synced) + " status " + std::to_string(status) + " configured " +
           std::to_string(configured) + " activation " +
           std::to_string(segment_->read(kDcSlave, ravnsim::segment::reg::DC_ACTIVATION, 1)[0]) + "; " + states();
  }
};

// A long file to the DC slave while the line is in OP and the clocks run:
// the cyclic frames, the DC datagrams and the mailbox share the cycle; the
// file is stored whole and reads back equal, or the transfer ends with the
// step time-out (or the closed mailbox's word when a line that passed no
// frame for long took the slave through INIT), never with another error or
// a short file. The slave's
// replies are lost now and then (the frame that emptied its send mailbox,
// once in every 40 FoE packets), as a loaded line loses them: the master
// asks for them again.
TEST_F(FoEOnDcWire, ALongFileIsStoredWholeAndReadsBackEqualWhileTheClocksRun) {
  ASSERT_TRUE(wait_until([&] { return dc_running(); }, std::chrono::seconds(60))) << dc_text();
  std::atomic<bool> done{false};
  std::atomic<unsigned> dropped{0};
  std::thread loser([&] {
    for (size_t next = segment_->foe_packets(kDcSlave).size() + 40; !done.load(); next += 40) {
      if (!wait_until([&] { return done.load() || segment_->foe_packets(kDcSlave).size() >= next; },
                      std::chrono::seconds(120)))
        return;
      if (done.load()) return;
      segment_->drop_mailbox_reads(kDcSlave, 1);
      dropped.fetch_add(1);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done.store(true);
      thread.join();
    }
  } join{done, loser};
  const Bytes data = random_bytes(128 * 1024, 12);
  const EcatResult written = write_file(kDcSlave, "dc.bin", data, 10 * 1000);
  RecordProperty("written", static_cast<int>(written));
  // A slave taken through INIT closes its mailbox under the transfer.
  const auto cut = [&](EcatResult r) {
    return left_op(kDcSlave) && (r == ECAT_E_INVALID_SLAVE_STATE || r == ECAT_E_ABORTED || r == ECAT_E_FILE_READ);
  };
  ASSERT_TRUE(written == ECAT_S_OK || written == ECAT_E_TIMEOUT || cut(written))
      << std::hex << written << "\n" << dc_text() << "\n" << trace_text();
  if (written != ECAT_S_OK) return;
  EXPECT_TRUE(segment_->foe_file(kDcSlave, "dc.bin") == data) << "stored whole";
  Bytes back;
  const EcatResult read = read_file(kDcSlave, "dc.bin", &back, 7 * 1000);
  RecordProperty("read", static_cast<int>(read));
  RecordProperty("dropped", static_cast<int>(dropped.load()));
  ASSERT_TRUE(read == ECAT_S_OK || read == ECAT_E_TIMEOUT || read == ECAT_E_FILE_READ || cut(read))
      << std::hex << read << "\n" << dc_text() << "\n" << trace_text();
  if (read == ECAT_S_OK) {
    EXPECT_TRUE(back == data) << "read back equal (" << back.size() << " bytes)";
  }
  EXPECT_GT(dropped.load(), 0u) << "replies were lost";
}

// A stop in the middle of a long write or read, from another thread while
// the client is in its calls: the transfer ends with an error for the
// client (a call or the close), never with success or a wait without end;
// a cut write leaves no file in the slave, a cut read no end of file. The
// stop ends it whatever step it was in: the close answers the stop's word,
// never the step time-out's.
class FoEStopOnWire : public FoEVoEOnWire {
 protected:
  void stop_in_the_middle(bool reading) {
    const Bytes data = random_bytes(256 * 1024, 13);
    ASSERT_TRUE(segment_->set_foe_file(kA, "long.bin", data));
    const char* name = reading ? "long.bin" : "stopped.bin";
    const size_t before = segment_->foe_packets(kA).size();
    ASSERT_EQ(EcatMasterFoEOpen(master_, kA, name, 0, reading ? ECAT_FOE_OPEN_READ : ECAT_FOE_OPEN_WRITE), ECAT_S_OK)
        << trace_text();
    std::thread stopper([&] {
      EXPECT_TRUE(wait_until([&] { return segment_->foe_packets(kA).size() >= before + 20; })) << "under way";
      EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
    });
    Bytes buffer(data);
    size_t at = 0;
    EcatResult r = ECAT_S_OK;
    for (;;) {
      uint32_t size = 1000;
      if (reading) {
        r = EcatMasterFoERead(master_, kA, buffer.data(), &size);
        if (r != ECAT_S_OK || size == 0) break;
      } else {
        if (at == data.size()) break;
        size = static_cast<uint32_t>(std::min<size_t>(size, data.size() - at));
        r = EcatMasterFoEWrite(master_, kA, buffer.data() + at, &size);
        if (r != ECAT_S_OK) break;
      }
      at += size;
    }
    const EcatResult closed = EcatMasterFoEClose(master_, kA);
    stopper.join();
    RecordProperty("call", static_cast<int>(r));
    RecordProperty("close", static_cast<int>(closed));
    RecordProperty("bytes", static_cast<int>(at));
    EXPECT_TRUE(r != ECAT_S_OK || closed != ECAT_S_OK)
        << "a stopped transfer ended well: " << at << " bytes, " << std::hex << r << " " << closed;
    EXPECT_LT(at, data.size()) << "the stop came before the end";
    EXPECT_NE(r, ECAT_E_TIMEOUT) << "the stop ended the call";
    EXPECT_EQ(closed, ECAT_E_ABORTED) << "the stop's word, not the step time-out's: " << std::hex << closed;
    if (reading) {
      EXPECT_NE(r, ECAT_S_OK) << "no end of file for a cut read";
    } else {
      EXPECT_NE(closed, ECAT_S_OK) << std::hex << closed;
      EXPECT_FALSE(segment_->foe_file(kA, name)) << "no file from a cut write";
    }
  }
};

TEST_F(FoEStopOnWire, AStopInTheMiddleOfALongWriteEndsItWithAnError) { stop_in_the_middle(false); }

TEST_F(FoEStopOnWire, AStopInTheMiddleOfALongReadEndsItWithAnError) { stop_in_the_middle(true); }

TEST_F(FoEVoEOnWire, RefusalsAnswerTheOpenAndStoreTheSlavesText) {
  Bytes got;
  EXPECT_EQ(read_file(kA, "nothing.bin", &got, 100), ECAT_E_FILE_OPEN);
  EXPECT_TRUE(wait_until([&] { return traced("FoE Error: (0x00008001) \"Not found.\"\nno such file"); }))
      << trace_text();
  EXPECT_EQ(read_file(kA, "secret.bin", &got, 100, kSecretPassword + 1), ECAT_E_FILE_OPEN);
  EXPECT_TRUE(wait_until([&] { return traced("FoE Error: (0x00008002) \"Access denied.\"\nwrong password"); }));
  // The right password opens it; a refused open leaves nothing to close.
  ASSERT_EQ(read_file(kA, "secret.bin", &got, 100, kSecretPassword), ECAT_S_OK);
  EXPECT_EQ(got, ravnsim::slaves::foe_seeded_content(300, 11));
}

TEST_F(FoEVoEOnWire, BusyAnswersBringTheSamePacketAgainAndTheDataStayIntact) {
  // Write: three BUSY answers after 10 of 60 packets.
  const Bytes data = random_bytes(116 * 60 + 30, 3);
  ASSERT_EQ(EcatMasterFoEOpen(master_, kA, "busy.bin", 0, ECAT_FOE_OPEN_WRITE), ECAT_S_OK);
  size_t at = 0;
  while (at < data.size()) {
    if (at >= 116 * 10 && at < 116 * 10 + 200) {
      ASSERT_TRUE(wait_until([&] { return data_packets(kA).size() >= 10; }));
      segment_->foe_busy(kA, 3);
    }
    uint32_t size = static_cast<uint32_t>(std::min<size_t>(200, data.size() - at));
    ASSERT_EQ(EcatMasterFoEWrite(master_, kA, const_cast<uint8_t*>(data.data() + at), &size), ECAT_S_OK);
    at += size;
  }
  ASSERT_EQ(EcatMasterFoEClose(master_, kA), ECAT_S_OK);
  EXPECT_EQ(segment_->foe_file(kA, "busy.bin"), data);
  EXPECT_EQ(segment_->foe_repeat_counts(kA).data, 3u);
  // The packet answered BUSY came three more times, as it was.
  const auto packets = data_packets(kA);
  size_t repeated = 0;
  for (size_t i = 1; i < packets.size(); ++i)
    if (packets[i].value == packets[i - 1].value) {
      ++repeated;
      EXPECT_EQ(packets[i].length, packets[i - 1].length);
    }
  EXPECT_EQ(repeated, 3u);

  // Read: three BUSY answers; the last ACK goes out again each time.
  ASSERT_TRUE(segment_->set_foe_file(kA, "read.bin", data));
  segment_->foe_busy(kA, 3);
  Bytes back;
  ASSERT_EQ(read_file(kA, "read.bin", &back, 500), ECAT_S_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(segment_->foe_repeat_counts(kA).acks, 3u);
}

// Slave B's read area is 1,024 bytes, its write area 128: a read's DATA
// carry 1,012 bytes each, so 50,000 bytes take 50 packets (49 full, one of
// 412), not the 432 of the write area's size; the master ACKs each once.
TEST_F(FoEVoEOnWire, AReadMailboxLargerThanTheWriteMailboxDoesNotStall) {
  Bytes back;
  ASSERT_EQ(read_file(kB, "big.bin", &back, 100, 0, std::chrono::milliseconds(5)), ECAT_S_OK);
  EXPECT_EQ(back, ravnsim::slaves::foe_seeded_content(50000, 5));
  // The last ACK is confirmed before the slave's turn takes it.
  const auto acks = [&] {
    std::vector<uint32_t> numbers;
    for (const auto& p : segment_->foe_packets(kB))
      if (p.opcode == 4) numbers.push_back(p.value);
    return numbers;
  };
  wait_until([&] { return acks().size() >= 50; }, std::chrono::seconds(10));
  std::vector<uint32_t> expected(50);
  for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(acks(), expected) << "one ACK per DATA of read area - 12 bytes";
}

TEST_F(FoEVoEOnWire, FirmwareGoesThroughTheBootstrapMailboxInBoot) {
  const Bytes firmware = random_bytes(20000, 4);
  ASSERT_EQ(EcatMasterSetRequestSlaveState(master_, ECAT_STATE_BOOT, kA), ECAT_S_OK);
  ASSERT_TRUE(slave_in(kA, ECAT_STATE_BOOT));
  // The IB init commands moved the mailbox to the bootstrap areas.
  EXPECT_EQ(segment_->read16(kA, 0x0800), 0x1400);
  EXPECT_EQ(segment_->read16(kA, 0x0802), 512);
  EXPECT_EQ(segment_->read16(kA, 0x0808), 0x1600);
  const size_t before = data_packets(kA).size();
  ASSERT_TRUE(wait_until([&] { return write_file(kA, "firmware.efw", firmware, 1000) == ECAT_S_OK; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(segment_->foe_file(kA, "firmware.efw"), firmware);
  const auto packets = data_packets(kA);
  ASSERT_GT(packets.size(), before);
  EXPECT_EQ(packets[before].length, 500u) << "DATA of the bootstrap write area - 12";

  ASSERT_EQ(EcatMasterSetRequestSlaveState(master_, ECAT_STATE_OP, kA), ECAT_S_OK);
  ASSERT_TRUE(slave_in(kA, ECAT_STATE_OP));
  EXPECT_EQ(segment_->read16(kA, 0x0802), 128);
  ASSERT_TRUE(wait_until([&] {
    return EcatMasterFoEOpen(master_, kA, "firmware.efw", 0, ECAT_FOE_OPEN_WRITE) == ECAT_E_FILE_OPEN;
  }));
  EXPECT_TRUE(wait_until([&] { return traced("(0x00008008) \"Bootstrap only.\""); }));

  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  // The master's DATA went into the bootstrap write area.
  const std::string capture = dir_.file("segment.pcap");
  const std::string writes = run_tshark("-r " + shell_quote(capture) + " -Y " +
                                        shell_quote("eth.src.lg == 0 && ecat.cmd == 5 && ecat.adp == 1002 && "
                                                    "ecat.ado == 0x1400 && ecat_mailbox.foe_opmode == 3") +
                                        " -T fields -e ecat_mailbox.length");
  EXPECT_NE(writes.find("506"), std::string::npos) << writes;  // a DATA of 500 bytes
}

TEST_F(FoEVoEOnWire, InitInTheMiddleOfAWriteFailsItsClose) {
  const Bytes data = random_bytes(30000, 5);
  ASSERT_EQ(EcatMasterFoEOpen(master_, kA, "cut.bin", 0, ECAT_FOE_OPEN_WRITE), ECAT_S_OK);
  uint32_t size = 3000;
  ASSERT_EQ(EcatMasterFoEWrite(master_, kA, const_cast<uint8_t*>(data.data()), &size), ECAT_S_OK);
  ASSERT_TRUE(wait_until([&] { return data_packets(kA).size() >= 3; }));
  ASSERT_EQ(EcatMasterSetRequestSlaveState(master_, ECAT_STATE_INIT, kA), ECAT_S_OK);
  ASSERT_TRUE(slave_in(kA, ECAT_STATE_INIT));
  EXPECT_EQ(EcatMasterFoEClose(master_, kA), ECAT_E_ABORTED);
  EXPECT_FALSE(segment_->foe_file(kA, "cut.bin"));
  ASSERT_EQ(EcatMasterSetRequestSlaveState(master_, ECAT_STATE_OP, kA), ECAT_S_OK);
  ASSERT_TRUE(slave_in(kA, ECAT_STATE_OP));
  ASSERT_TRUE(wait_until([&] { return write_file(kA, "cut.bin", data, 1000) == ECAT_S_OK; }));
  EXPECT_EQ(segment_->foe_file(kA, "cut.bin"), data);
}

TEST_F(FoEVoEOnWire, AMuteSlaveFailsTheOpenAfterTheTransferTimeOut) {
  segment_->hold_mailbox_replies(kA, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatMasterFoEOpen(master_, kA, "mute.bin", 0, ECAT_FOE_OPEN_WRITE), ECAT_E_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ECAT_FOE_TRANSFER_TIMEOUT_MS - 500));
  EXPECT_TRUE(wait_until([&] { return traced("(0x00008018)"); })) << trace_text();
  EcatMasterFoEClose(master_, kA);
  segment_->hold_mailbox_replies(kA, false);
  // The late answer to the lost request is read and dropped first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Bytes data = random_bytes(500, 6);
  ASSERT_EQ(write_file(kA, "mute.bin", data, 500), ECAT_S_OK);
  EXPECT_EQ(segment_->foe_file(kA, "mute.bin"), data);
}

// A slave that goes mute in the middle of a read or a write: the transfer
// time-out ends it, and the call that runs into it and the close both say
// 0x8018; once the slave answers again the same file goes through.
TEST_F(FoEVoEOnWire, ASlaveMuteInTheMiddleOfATransferEndsItWithTheTimeOut) {
  const Bytes data = random_bytes(20000, 10);
  ASSERT_EQ(write_file(kA, "middle.bin", data, 1000), ECAT_S_OK) << trace_text();
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    const uint16_t access = reading ? ECAT_FOE_OPEN_READ : ECAT_FOE_OPEN_WRITE;
    ASSERT_EQ(EcatMasterFoEOpen(master_, kA, "middle.bin", 0, access), ECAT_S_OK);
    Bytes buffer(data);
    uint32_t size = 777;
    const EcatResult first = reading ? EcatMasterFoERead(master_, kA, buffer.data(), &size)
                                     : EcatMasterFoEWrite(master_, kA, buffer.data(), &size);
    ASSERT_EQ(first, ECAT_S_OK);
    segment_->hold_mailbox_replies(kA, true);
    EcatResult r = ECAT_S_OK;
    for (size_t at = size; r == ECAT_S_OK && at < data.size(); at += size) {
      size = static_cast<uint32_t>(std::min<size_t>(777, data.size() - at));
      r = reading ? EcatMasterFoERead(master_, kA, buffer.data(), &size)
                  : EcatMasterFoEWrite(master_, kA, buffer.data() + at, &size);
    }
    EXPECT_EQ(r, ECAT_E_TIMEOUT) << states() << "\n" << trace_text();
    EXPECT_EQ(EcatMasterFoEClose(master_, kA), ECAT_E_TIMEOUT);
    segment_->hold_mailbox_replies(kA, false);
  }
  Bytes back;
  ASSERT_TRUE(wait_until([&] { return read_file(kA, "middle.bin", &back, 1000) == ECAT_S_OK; }));
  EXPECT_EQ(back, data);
}

TEST_F(FoEVoEOnWire, VoETelegramsGoBothWays) {
  {
    std::lock_guard<std::mutex> lock(gVoEMutex);
    gVoE.clear();
  }
  ASSERT_EQ(EcatMasterSlaveVoESetCallBackHandler(master_, kStationA, reinterpret_cast<void*>(&voe_callback)),
            ECAT_S_OK);
  static const uint8_t payload[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(EcatMasterSlaveVoEAddWriteData(master_, kStationA, 2, 1, 0x1234567890ull, 4, payload, 1000), 7u);
  ASSERT_TRUE(wait_until([&] { return voe_seen().size() >= 2; }));
  const auto telegrams = segment_->voe_telegrams(kA);
  ASSERT_EQ(telegrams.size(), 1u);
  EXPECT_EQ(telegrams[0].vendor_id, 2u);
  EXPECT_EQ(telegrams[0].vendor_type, 1u);
  EXPECT_EQ(telegrams[0].data, Bytes(payload, payload + 4));
  const auto seen = voe_seen();
  const auto confirmed = std::find_if(seen.begin(), seen.end(), [](const VoESeen& s) { return s.direction == 1; });
  ASSERT_NE(confirmed, seen.end());
  EXPECT_EQ(confirmed->user, 0x1234567890ull);
  EXPECT_EQ(confirmed->result, ECAT_S_OK);
  EXPECT_EQ(confirmed->fixedAddress, kStationA);
  const auto echo = std::find_if(seen.begin(), seen.end(), [](const VoESeen& s) { return s.direction == 0; });
  ASSERT_NE(echo, seen.end());
  EXPECT_EQ(echo->vendorId, 2u);
  EXPECT_EQ(echo->vendorType, 1u);
  EXPECT_EQ(echo->user, 0u);
  EXPECT_EQ(echo->data, Bytes(payload, payload + 4));

  // SM0 kept full: the first entry fills it, the second times out.
  segment_->set_voe_echo(kA, false);
  segment_->keep_mailbox_full(kA, true);
  static const uint8_t first[1] = {1}, second[1] = {2};
  EXPECT_EQ(EcatMasterSlaveVoEAddWriteData(master_, kStationA, 2, 1, 1, 1, first, 1000), 7u);
  ASSERT_TRUE(wait_until([&] { return voe_seen().size() >= 3; }));
  const auto queued = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatMasterSlaveVoEAddWriteData(master_, kStationA, 2, 1, 2, 1, second, 50), 7u);
  ASSERT_TRUE(wait_until([&] {
    const auto s = voe_seen();
    return std::any_of(s.begin(), s.end(), [](const VoESeen& v) { return v.user == 2 && v.direction == 1; });
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(45));
  const auto after = voe_seen();
  const auto timedOut = std::find_if(after.begin(), after.end(), [](const VoESeen& v) { return v.user == 2; });
  EXPECT_EQ(timedOut->result, 0x8018u);
  EXPECT_TRUE(wait_until([&] { return traced("Remove timeout VoE data. Slave 1002(fix address)"); }))
      << trace_text();
  segment_->keep_mailbox_full(kA, false);

  // Unsolicited: 6 bytes are dropped, 7 give the callback 1 byte.
  const size_t count = voe_seen().size();
  ASSERT_TRUE(segment_->push_voe(kA, 2, 9, {}));
  EXPECT_TRUE(wait_until([&] { return traced("VoE: Wrong data size. Slave 1002(fix address)"); }))
      << trace_text();
  ASSERT_TRUE(segment_->push_voe(kA, 2, 9, {0x5A}));
  ASSERT_TRUE(wait_until([&] { return voe_seen().size() > count; }));
  const auto last = voe_seen().back();
  EXPECT_EQ(last.direction, 0u);
  EXPECT_EQ(last.vendorType, 9u);
  EXPECT_EQ(last.data, Bytes{0x5A});
}

TEST_F(FoEVoEOnWire, TsharkReadsTheFoEFieldsAsSentAndExpected) {
  Bytes got;
  ASSERT_EQ(write_file(kA, "t.bin", random_bytes(300, 7), 1000), ECAT_S_OK);
  ASSERT_EQ(read_file(kA, "t.bin", &got, 1000), ECAT_S_OK);
  EXPECT_EQ(read_file(kA, "nothing.bin", &got, 100), ECAT_E_FILE_OPEN);
  segment_->foe_busy(kA, 2);
  ASSERT_EQ(write_file(kA, "u.bin", random_bytes(200, 8), 1000), ECAT_S_OK);
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  const std::string answers = run_tshark(
      "-r " + shell_quote(capture) + " -Y " + shell_quote("eth.src.lg == 1 && ecat_mailbox.foe_opmode") +
      " -T fields -E separator=\\; -E aggregator=, -e ecat_mailbox.foe_opmode -e ecat_mailbox.foe_filename -e "
      "ecat_mailbox.foe_packetno -e ecat_mailbox.foe_errcode -e ecat_mailbox.foe_errtext -e "
      "ecat_mailbox.foe_busydone -e ecat_mailbox.foe_busyentire");
  auto has = [&](const std::string& row) { return answers.find(row) != std::string::npos; };
  EXPECT_TRUE(has("0x02;t.bin;;;;;")) << answers;           // WRQ as written
  EXPECT_TRUE(has("0x01;t.bin;;;;;")) << answers;           // RRQ
  EXPECT_TRUE(has("0x01;nothing.bin;;;;;")) << answers;
  EXPECT_TRUE(has("0x05;;;32769;no such file;;")) << answers;  // ERR with its text
  EXPECT_TRUE(has("0x06;;;;;0x0001;0x0002")) << answers;              // BUSY 1 of 2
  EXPECT_TRUE(has("0x06;;;;;0x0002;0x0002")) << answers;
  EXPECT_TRUE(has("0x03;;3;;;;")) << answers;               // DATA 3 of the 300 bytes
  EXPECT_TRUE(has("0x04;;3;;;;")) << answers;               // its ACK
}

class FoEVoEEniRun : public R5DriverTest {
 protected:
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(FoEVoEEniRun, ReachesOpWithEveryCounterZero) {
  Child r5({R5SIM_PROGRAM, "--mem", mem_, "--slaves", kSlaves});
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  Child run({ENI_RUN_PROGRAM, "--eni", kEni, "--cycles", "300"});
  expect_eni_run_report(run.wait(), run.output(), 300);
}

}  // namespace foe_voe_segment_stest
}  // namespace
}  // namespace ravn::test
