// bench-libs: ravn_static ecatsim
// The master's CPU time for one mailbox pass (one EcatMasterSendMailboxFrame)
// over 100 slaves with 128-byte mailbox areas, each with a read pending (its
// status bit set in the image the cyclic frame fills), against the wire time of that pass's frames at
// 100 Mbit/s; and the heap allocations per pass, counted by a malloc
// interposed in this program.
//
// A replay driver of its own: before timing, one pass goes through the
// in-process segment, whose slaves each hold a reply, and its answers are
// recorded; while timing, each frame is answered from the recording (the
// request's datagram indexes copied in, each reply's counter moved on so that
// every reply is taken as new) by polled reception, so all of the master's
// work runs on the measuring thread and the segment's cost stays out.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ravn/master/creator.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/osal.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"
#include "ravnsim/segment/segment.h"
#include "tests/support/eni_setup.h"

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

constexpr size_t kSlaves = 100;
constexpr uint16_t kArea = 128;
constexpr uint16_t kSendStart = 0x1000, kRecvStart = 0x1080;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> sm(uint16_t start, uint8_t control) {
  std::vector<uint8_t> out = le(start, 2);
  for (uint8_t b : le(kArea, 2)) out.push_back(b);
  for (uint8_t b : {control, uint8_t{0}, uint8_t{1}, uint8_t{0}}) out.push_back(b);
  return out;
}

std::string init_cmd(const char* transition, int cmd, uint16_t adp, uint16_t ado, const std::vector<uint8_t>& data) {
  return "<InitCmd><Transition>" + std::string(transition) + "</Transition><Requires>cycle</Requires><Cmd>" +
         std::to_string(cmd) + "</Cmd><Adp>" + std::to_string(adp) + "</Adp><Ado>" + std::to_string(ado) +
         "</Ado><Data>" + hex(data) + "</Data><Cnt>1</Cnt></InitCmd>";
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

// Records each frame's answer through the segment, then replays them in
// the order the frames go; nothing is allocated while replaying.
class ReplayDriver {
 public:
  explicit ReplayDriver(ravnsim::segment::segment& segment) : segment_(segment) {
    table_.open = [](void*, const uint16_t*, uint16_t) -> EcatResult { return ECAT_S_OK; };
    table_.close = [](void*) -> EcatResult { return ECAT_S_OK; };
    table_.is_opened = [](void*, uint8_t* opened) -> EcatResult {
      *opened = 1;
      return ECAT_S_OK;
    };
    table_.send_frame = [](void* c, const uint8_t* frame, uint16_t length, uint16_t) {
      return static_cast<ReplayDriver*>(c)->send(frame, length);
    };
    table_.recv_frame = [](void* c, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
      return static_cast<ReplayDriver*>(c)->receive(buffer, size, length, port);
    };
    table_.get_stats = [](void*, _EcatLinkStatistics*) -> EcatResult { return ECAT_S_OK; };
    table_.rst_stats = [](void*) -> EcatResult { return ECAT_S_OK; };
    table_.get_link_state = [](void*, uint8_t* up) -> EcatResult {
      *up = 1;
      return ECAT_S_OK;
    };
    table_.get_adapter_list = [](void*, void*, uint16_t* count, void*) -> EcatResult {
      *count = 0;
      return ECAT_S_OK;
    };
    table_.is_available = [](void*, uint8_t* available) -> EcatResult {
      *available = 1;
      return ECAT_S_OK;
    };
    table_.context = this;  // no set_callback: the scheduler polls
  }
  tagEcatDriver* table() { return &table_; }

  // From now on answers come from the recording.
  void replay() {
    recording_ = false;
    replayed_ = recorded_;
    queue_.assign(recorded_.size(), 0);
    next_ = head_ = tail_ = 0;
  }
  double wire_ns() const {
    double ns = 0;
    for (const auto& f : recorded_) ns += (std::max<size_t>(f.size(), 60) + 24) * 80.0;
    return ns;
  }
  size_t frames() const { return recorded_.size(); }
  // Answered mailbox reads (working counter 1) in the recording.
  size_t answered_reads() const {
    size_t n = 0;
    for (const auto& f : recorded_)
      walk(f, [&](uint8_t* header, uint16_t length, uint16_t wkc) {
        if (header[0] == ECAT_CMD_FPRD && length == kArea && wkc == 1) ++n;
      });
    return n;
  }
  bool ok() const { return ok_; }

 private:
  template <class Visit>
  static void walk(const std::vector<uint8_t>& frame, Visit visit) {
    size_t pos = ECAT_ETHERCAT_FRAME_OFFSET;
    while (pos + ECAT_DATAGRAM_OVERHEAD <= frame.size()) {
      uint8_t* header = const_cast<uint8_t*>(frame.data()) + pos;
      const uint16_t word = static_cast<uint16_t>(header[6] | header[7] << 8);
      const uint16_t length = word & ECAT_DATAGRAM_LENGTH_MASK;
      if (pos + ECAT_DATAGRAM_OVERHEAD + length > frame.size()) return;
      const uint8_t* w = header + ECAT_DATAGRAM_HEADER_SIZE + length;
      visit(header, length, static_cast<uint16_t>(w[0] | w[1] << 8));
      pos += ECAT_DATAGRAM_OVERHEAD + length;
      if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) return;
    }
  }

  EcatResult send(const uint8_t* frame, uint16_t length) {
    if (recording_) {
      const auto answer = segment_.process(frame, length, time_ += 1'000'000);
      if (!answer) {
        ok_ = false;
        return ECAT_S_OK;
      }
      recorded_.push_back(answer->frame);
      pending_.push_back(answer->frame);
      return ECAT_S_OK;
    }
    const size_t index = next_++ % recorded_.size();
    if (index == 0) ++pass_;
    std::vector<uint8_t>& slot = replayed_[index];
    std::memcpy(slot.data(), recorded_[index].data(), slot.size());
    if (slot.size() != length) ok_ = false;
    // The request's datagram indexes into the answer; each reply a new counter.
    const auto counter = static_cast<uint8_t>(pass_ % 7 + 1);
    walk(slot, [&](uint8_t* header, uint16_t n, uint16_t wkc) {
      const size_t offset = static_cast<size_t>(header - slot.data());
      header[1] = offset + 1 < length ? frame[offset + 1] : 0;
      if (header[0] == ECAT_CMD_FPRD && n == kArea && wkc == 1) {
        uint8_t& b5 = header[ECAT_DATAGRAM_HEADER_SIZE + 5];
        b5 = static_cast<uint8_t>((b5 & 0x8F) | counter << 4);
      }
    });
    queue_[tail_++ % queue_.size()] = index;
    return ECAT_S_OK;
  }
  EcatResult receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
    *length = 0;
    const std::vector<uint8_t>* f = nullptr;
    if (recording_) {
      if (pending_.empty()) return ECAT_E_FAIL;
      held_ = pending_.front();
      pending_.pop_front();
      f = &held_;
    } else {
      if (head_ == tail_) return ECAT_E_FAIL;
      f = &replayed_[queue_[head_++ % queue_.size()]];
    }
    if (f->size() > size) return ECAT_E_FAIL;
    std::memcpy(buffer, f->data(), f->size());
    *length = static_cast<uint16_t>(f->size());
    *port = 0;
    return ECAT_S_OK;
  }

  ravnsim::segment::segment& segment_;
  tagEcatDriver table_{};
  bool recording_ = true;
  bool ok_ = true;
  uint64_t time_ = 10'000'000;
  std::vector<std::vector<uint8_t>> recorded_;
  std::vector<std::vector<uint8_t>> replayed_;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> held_;
  std::vector<size_t> queue_;  // frames sent, not yet received
  size_t head_ = 0, tail_ = 0, next_ = 0;
  uint64_t pass_ = 0;
};

uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// A library, a master loaded from the generated ENI and connected to the
// replay driver, not started; its slaves active, in PREOP with their
// mailboxes open, each holding a reply in SM1.
class Bench {
 public:
  ~Bench() {
    if (master_ != nullptr) EcatMasterDisconnect(master_);
    if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    if (!eniPath_.empty()) unlink(eniPath_.c_str());
  }
  // Empty when ready, else why not.
  std::string set_up() {
    const std::string eni = generate_eni();
    if (!setup_.read(eni)) return "generated ENI does not read";
    char path[] = "/tmp/mailbox_pass_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    eniPath_ = path;
    const bool written = write(fd, eni.data(), eni.size()) == static_cast<ssize_t>(eni.size());
    close(fd);
    if (!written) return "ENI not written";
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(eniPath_, &error);
    if (!segment_) return error;
    if (!setup_.hold_in_op(*segment_)) return "slaves not in OP";
    // A reply waiting in every slave: each read of the recording is answered.
    for (size_t i = 0; i < kSlaves; ++i)
      if (!segment_->push_mailbox_reply(i, {4, 0, 0, 0, 0, 3, 0x00, 0x20, 0x40, 0x00})) return "no reply pushed";
    driver_ = std::make_unique<ReplayDriver>(*segment_);

    if (EcatMqelInit("embedded://x/[QELMaster]\n") != ECAT_S_OK) return "library not initialised";
    void* handle = nullptr;
    tagEcatMaster* master = nullptr;
    if (EcatMasterCreatorCreateMaster(nullptr, nullptr, &handle, &master) != ECAT_S_OK) return "no master";
    const std::u16string name = u"ravn0";
    if (EcatMasterConnect(master, 0, reinterpret_cast<const uint16_t*>(name.c_str()), nullptr, driver_->table()) !=
        ECAT_S_OK)
      return "connect refused";
    master_ = master;
    if (EcatMasterInitFromFileA(master_, eniPath_.c_str()) != ECAT_S_OK) return "load refused";
    if (master_->slaveCount != kSlaves) return "slaves missing";
    master_->mailboxCycleTimeUs = 4000;
    master_->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(kSlaves * sizeof(tagEcatSlave*)));
    if (master_->activeSlaves == nullptr) return "no active list";
    for (uint16_t i = 0; i < kSlaves; ++i) {
      tagEcatSlave* s = master_->slaves[i];
      if (s->mailbox == nullptr) return "slave without mailbox";
      master_->activeSlaves[i] = s;
      EcatSlaveSetState(s, ECAT_STATE_INIT);
      EcatSlaveSetState(s, ECAT_STATE_PREOP);
      if (EcatMailboxGetState(s->mailbox) != ECAT_MAILBOX_STATE_OPEN) return "mailbox not open";
    }
    master_->activeSlaveCount = kSlaves;
    return {};
  }
  tagEcatMaster* master() { return master_; }
  ReplayDriver& driver() { return *driver_; }

  // Every slave's status bit set in the image, as the cyclic frame leaves
  // it: each pass reads the bits and has a read pending for every slave.
  std::string status_bits_set() {
    if (master_->mbxStatesImageOffset != kStatusOffset || master_->mbxStatesBitCount != kSlaves)
      return "status bits not configured";
    const std::vector<uint8_t> bits(kStatusBytes, 0xFF);
    if (!EcatProcessImageSetInputs(&master_->processImage, kStatusOffset, bits.data(), kStatusBytes))
      return "status bits not set";
    return {};
  }

 private:
  ravn::test::EniSetup setup_;
  std::string eniPath_;
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ReplayDriver> driver_;
  tagEcatMaster* master_ = nullptr;
};

void BM_MailboxPass(benchmark::State& state) {
  Bench bench;
  const std::string error = bench.set_up();
  if (!error.empty()) return state.SkipWithError(error.c_str());
  tagEcatMaster* master = bench.master();
  ReplayDriver& driver = bench.driver();

  const std::string bits = bench.status_bits_set();
  if (!bits.empty()) return state.SkipWithError(bits.c_str());
  if (EcatMasterSendMailboxFrame(master) != ECAT_S_OK) return state.SkipWithError("recorded pass failed");
  if (driver.answered_reads() != kSlaves) return state.SkipWithError("not every slave's reply was read");
  const double wire = driver.wire_ns();
  driver.replay();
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
  state.counters["frames"] = static_cast<double>(driver.frames());
  state.counters["cpu_ns_per_pass"] = cpu;
  state.counters["wire_ns_per_pass"] = wire;
  state.counters["cpu_over_wire"] = cpu / wire;
}

BENCHMARK(BM_MailboxPass);

}  // namespace
