// bench-libs: ravn_static ecatsim
// The master's CPU time for one mailbox pass (one EcatMasterSendMailboxFrame)
// over 100 slaves with 128-byte mailbox areas, each with a read pending (its
// status bit set in the image the cyclic frame fills), against the wire time of that pass's frames at
// 100 Mbit/s; and the heap allocations per pass, counted by a malloc
// interposed in this program.
//
// The answers are replayed (replay_driver.h) from one pass through the
// segment, whose slaves each hold a reply; each replayed reply's counter
// moves on, so that every reply is taken as new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ravn/master/frame.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/osal.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"
#include "ratio.h"
#include "replay_driver.h"

// ---- counting allocations ----------------------------------------------------------
// The sanitizers bring their own allocator: there nothing is counted.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MAILBOX_BENCH_COUNTS_ALLOCATIONS 1
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
void count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}
}
#endif

namespace {

using namespace ravn::bench;

constexpr size_t kSlaves = 100;
constexpr uint16_t kArea = 128;
constexpr uint16_t kSendStart = 0x1000, kRecvStart = 0x1080;

std::vector<uint8_t> sm(uint16_t start, uint8_t control) {
  std::vector<uint8_t> out = le(start, 2);
  for (uint8_t b : le(kArea, 2)) out.push_back(b);
  for (uint8_t b : {control, uint8_t{0}, uint8_t{1}, uint8_t{0}}) out.push_back(b);
  return out;
}

std::string slave(size_t index) {
  const auto station = static_cast<uint16_t>(1001 + index);
  const auto autoInc = static_cast<uint16_t>(-static_cast<int>(index));
  std::string s = "<Slave><Info><Name>Term " + std::to_string(index + 1) + "</Name><PhysAddr>" +
                  std::to_string(station) + "</PhysAddr><AutoIncAddr>" + std::to_string(autoInc) +
                  "</AutoIncAddr><VendorId>#x00000a5a</VendorId><ProductCode>#x0000c0e1</ProductCode>"
                  "<RevisionNo>#x00000001</RevisionNo><SerialNo>0</SerialNo></Info>"
                  "<Mailbox DataLinkLayer=\"true\"><Send><Start>#x1000</Start><Length>128</Length></Send>"
                  "<Recv><Start>#x1080</Start><Length>128</Length><StatusBitAddr>" +
                  std::to_string(index) + "</StatusBitAddr></Recv><Protocol>CoE</Protocol></Mailbox>";
  s += "<InitCmds>";
  s += init_cmd("IP", 2, autoInc, 0x0010, le(station, 2));
  s += init_cmd("IP", 5, station, 0x0800, sm(kSendStart, 0x26));
  s += init_cmd("IP", 5, station, 0x0808, sm(kRecvStart, 0x22));
  s += init_cmd("IP", 5, station, 0x0120, le(2, 2));
  return s + "</InitCmds></Slave>";
}

// The slaves' status bits, one per slave from bit 0, read by the cyclic
// frame behind the AL status.
constexpr uint32_t kStatusBytes = (kSlaves + 7) / 8;
constexpr uint32_t kStatusOffset = 2;

std::string generate_eni() {
  std::string eni =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
      "<Name>Bench</Name><Destination>ffffffffffff</Destination><Source>0019e5a01001</Source>"
      "<EtherType>a488</EtherType></Info><MailboxStates><StartAddr>#x09000000</StartAddr><Count>" +
      std::to_string(kSlaves) + "</Count></MailboxStates></Master>";
  for (size_t i = 0; i < kSlaves; ++i) eni += slave(i);
  eni += "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State>"
         "<Cmd>7</Cmd><Adp>0</Adp><Ado>#x0130</Ado><DataLength>2</DataLength><Cnt>" +
         std::to_string(kSlaves) + "</Cnt><InputOffs>0</InputOffs></Cmd>"
         "<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Cmd>10</Cmd><Addr>#x09000000</Addr>"
         "<DataLength>" + std::to_string(kStatusBytes) + "</DataLength><Cnt>0</Cnt><InputOffs>" +
         std::to_string(kStatusOffset) + "</InputOffs></Cmd></Frame></Cyclic>"
         "<ProcessImage><Inputs><ByteSize>" + std::to_string(kStatusOffset + kStatusBytes) +
         "</ByteSize></Inputs><Outputs><ByteSize>0</ByteSize></Outputs></ProcessImage>";
  return eni + "</Config></EtherCATConfig>";
}

// Each reply read moves its counter on with the pass (1 to 7).
void new_counters(void*, std::vector<uint8_t>& answer, uint64_t pass) {
  const auto counter = static_cast<uint8_t>(pass % 7 + 1);
  each_datagram(answer, [&](uint8_t* header, uint16_t length, uint16_t wkc) {
    if (header[0] != ECAT_CMD_FPRD || length != kArea || wkc != 1) return;
    uint8_t& typeAndCounter = header[ECAT_DATAGRAM_HEADER_SIZE + 5];
    typeAndCounter = static_cast<uint8_t>((typeAndCounter & 0x8F) | counter << 4);
  });
}

// Answered mailbox reads (working counter 1) in the recording.
size_t answered_reads(const ReplayDriver& driver) {
  size_t n = 0;
  for (std::vector<uint8_t>& f : driver.recorded())
    each_datagram(f, [&](uint8_t* header, uint16_t length, uint16_t wkc) {
      if (header[0] == ECAT_CMD_FPRD && length == kArea && wkc == 1) ++n;
    });
  return n;
}

// The master of the generated ENI on the replay driver, not started; its
// slaves active, in PREOP with their mailboxes open, each holding a reply in
// SM1, each status bit set in the image as the cyclic frame leaves it: every
// pass reads the bits and has a read pending for every slave.
std::string set_up(ReplayBench& bench) {
  std::string error = bench.set_up(generate_eni(), [](ravnsim::segment::segment& segment) {
    for (size_t i = 0; i < kSlaves; ++i)
      if (!segment.push_mailbox_reply(i, {4, 0, 0, 0, 0, 3, 0x00, 0x20, 0x40, 0x00})) return std::string("no reply pushed");
    return std::string();
  });
  if (!error.empty()) return error;
  tagEcatMaster* master = bench.master();
  if (master->slaveCount != kSlaves) return "slaves missing";
  master->mailboxCycleTimeUs = 4000;
  master->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(kSlaves * sizeof(tagEcatSlave*)));
  if (master->activeSlaves == nullptr) return "no active list";
  for (uint16_t i = 0; i < kSlaves; ++i) {
    tagEcatSlave* s = master->slaves[i];
    if (s->mailbox == nullptr) return "slave without mailbox";
    master->activeSlaves[i] = s;
    EcatSlaveSetState(s, ECAT_STATE_INIT);
    EcatSlaveSetState(s, ECAT_STATE_PREOP);
    if (EcatMailboxGetState(s->mailbox) != ECAT_MAILBOX_STATE_OPEN) return "mailbox not open";
  }
  master->activeSlaveCount = kSlaves;
  if (master->mbxStatesImageOffset != kStatusOffset || master->mbxStatesBitCount != kSlaves)
    return "status bits not configured";
  const std::vector<uint8_t> bits(kStatusBytes, 0xFF);
  if (!EcatProcessImageSetInputs(&master->processImage, kStatusOffset, bits.data(), kStatusBytes))
    return "status bits not set";
  return {};
}

const bool kPair = bench_ratio::compare("mailbox pass CPU / wire, 100 slaves", "pass", "wire",
                                       bench_ratio::kNoGoal, bench_ratio::Measure::kThreadCpu);

void BM_MailboxPass(benchmark::State& state) {
  ReplayBench bench;
  const std::string error = set_up(bench);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  tagEcatMaster* master = bench.master();
  ReplayDriver& driver = bench.driver();

  if (EcatMasterSendMailboxFrame(master) != ECAT_S_OK) return state.SkipWithError("recorded pass failed");
  if (answered_reads(driver) != kSlaves) return state.SkipWithError("not every slave's reply was read");
  const double wire = driver.wire_ns();
  driver.replay(&new_counters);
  // The send queue's slots each grow their command list once, the first
  // time they carry this many datagrams: the warm-up goes round the ring.
  for (int i = 0; i < 2000; ++i) EcatMasterSendMailboxFrame(master);
#ifdef MAILBOX_BENCH_COUNTS_ALLOCATIONS
  g_allocations = 0;
  g_counting = true;
#endif
  const uint64_t cpuStart = thread_cpu_ns();
  for (auto _ : state) {
    EcatMasterSendMailboxFrame(master);
    benchmark::ClobberMemory();
  }
  const double cpu = static_cast<double>(thread_cpu_ns() - cpuStart) / static_cast<double>(state.iterations());
#ifdef MAILBOX_BENCH_COUNTS_ALLOCATIONS
  g_counting = false;
  state.counters["allocations_per_pass"] =
      static_cast<double>(g_allocations.load()) / static_cast<double>(state.iterations());
#endif
  if (!driver.ok()) state.SkipWithError("answers did not match the requests");
  if (!state.error_occurred()) {
    bench_ratio::add("pass", state, {cpu, cpu});
    bench_ratio::record_ns("wire", state, wire);
  }
  state.counters["frames"] = static_cast<double>(driver.frames());
  state.counters["cpu_ns_per_pass"] = cpu;
  state.counters["wire_ns_per_pass"] = wire;
  state.counters["cpu_over_wire"] = cpu / wire;
}

BENCHMARK(BM_MailboxPass);

}  // namespace
