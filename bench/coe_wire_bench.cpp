// bench-libs: ravn_static ravnsim_r5 ecatsim
// CoE through the whole master on the in-process segment: the card API runs
// the mailbox fixture (a coupler, slave 1 with 128-byte mailbox areas, slave 2
// with 3000-byte ones, served by the segment's CoE server) over the simulated
// R5 core, in PREOP, with the master's own threads at a 1 ms cycle. FoE runs
// the same way on the FoE fixture (slave 1 with 128-byte mailbox areas, slave
// 2 with a 128-byte write and a 1,024-byte read area, served by the
// segment's FoE server).
//
// BM_SdoRoundTrip: one expedited 4-byte upload or download from the queueing
// to its confirmation, 1,000 of them one after the other; the median, 99th
// percentile and maximum are counters, the ratio line gives the median in
// cycles. BM_SegmentedUpload: a 65,534-byte object uploaded whole; the ratio
// line gives the time per KiB in cycles, the counters also the cycles the
// master counted per KiB (its cycles stretch on a loaded machine). Every case
// reports the load average it ran under.
//
// BM_FoEWriteRead: a 1 MiB file written and read back (compared byte for
// byte), once per slave: the seconds and DATA packets per second of each
// direction are counters. Too long for the test suite, so it runs here.
//
// The master's threads take their CPU from KORAX_CPU, else the first CPU this
// process may run on; priorities stay the product's (KORAX_PRIO_* override
// them). R5SIM_PRIO: the simulated core's FIFO priority (0, the default: the
// default policy). COE_BENCH_MAILBOX_US: the mailbox cycle (default 1000 us;
// the wire tests run 2000); the ratios stay in cycles of 1 ms.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osal/r5_internal.h"
#include "bench_env.h"
#include "ratio.h"
#include "ravn/master/api.h"
#include "ravn/master/api_mailbox.h"
#include "ravn/master/mailbox_foe.h"
#include "ravn/master/coe.h"
#include "ravn/master/creator.h"
#include "ravn/master/osal.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"

namespace {

using ravn::bench::env_int;
using ravn::bench::first_allowed_cpu;
using ravn::bench::set_default_env;

constexpr uint8_t kStatePreop = 2;
constexpr uint32_t kCycleUs = 1000;
constexpr uint32_t kDefaultMailboxCycleUs = 1000;
// The slaves with 128- and 3000-byte mailboxes.
constexpr uint16_t kSlaveSmall = 1, kSlaveLarge = 2;
constexpr uint16_t kUdint = 0x2002, kOctets = 0x2005;
constexpr uint32_t kLongObject = 65'534;
constexpr int kRoundTrips = 1000;

// FoE: the slaves with 128/128- and 128/1024-byte (write/read) mailbox areas.
constexpr uint16_t kFoESmall = 1, kFoELargeRead = 2;
constexpr size_t kFoEFile = 1024 * 1024;
constexpr uint32_t kFoEPiece = 64 * 1024;

const std::string kFixtures = RAVN_FIXTURES_DIR;

uint32_t mailbox_cycle_us() {
  return static_cast<uint32_t>(env_int("COE_BENCH_MAILBOX_US", static_cast<int>(kDefaultMailboxCycleUs)));
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Counts the master's cycles from its timer hook (start of every cycle).
uint32_t count_cycle(void* context, uint8_t*, uint8_t*) {
  static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
  return 0;
}

class Line;

// A line's ENI and slaves, and what says its mailboxes answer.
struct Fixture {
  std::string eni, slaves;
  bool (*open)(Line&);
};

// The segment, the simulated core and a master in PREOP with the fixture's
// mailboxes answering; everything goes again at the end of the case.
class Line {
 public:
  explicit Line(const Fixture& fixture) : fixture_(fixture) {
    char dir[] = "/tmp/ravn-coe-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = dir;
    const std::string mem = dir_ + "/mem";
    setenv("KORAX_MEM", mem.c_str(), 1);
    set_default_env("KORAX_CPU", first_allowed_cpu());
    const std::string ini = "embedded://x/[QELMaster]\nDefaultFolder=" + dir_ + "/\n";
    setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);

    segment_ = ravnsim::segment::segment::from_json_file(fixture_.slaves, &error_);
    if (!segment_) return;
    ravnsim::r5::options opt;
    opt.mem = mem;
    opt.priority = env_int("R5SIM_PRIO", 0);
    r5_ = ravnsim::r5::core::create(opt, &error_);
    if (!r5_) return;
    link_ = std::make_unique<ravnsim::r5::segment_link>(*r5_, *segment_);
    r5_->set_link(link_.get());
    r5_->start();

    if (EcatCreateMaster(&h_) != ECAT_S_OK ||
        EcatConnectMaster(h_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr) != ECAT_S_OK ||
        EcatLoadConfigFromFileA(h_, fixture_.eni.c_str()) != ECAT_S_OK ||
        EcatSetExtTimerCtrlHandler(h_, count_cycle, &cycles_) != ECAT_S_OK ||
        EcatStartCyclicOperation(h_, kCycleUs, mailbox_cycle_us(), 0) != ECAT_S_OK ||
        EcatRequestMasterState(h_, kStatePreop) != ECAT_S_OK) {
      error_ = "the master did not start";
      return;
    }
    if (!wait_for_preop()) error_ = "the line did not reach PREOP with open mailboxes";
  }

  ~Line() {
    if (h_ != nullptr) {
      EcatResetExtCtrlTaskHandler(h_);
      EcatStopCyclicOperation(h_);
      EcatDisconnectMaster(h_);
      EcatFreeMaster(h_);
    }
    if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    if (r5_) r5_->stop();
    ravn::r5::unmap_windows();  // the next case maps its own core's file
    if (!dir_.empty() && std::system(("rm -rf " + dir_).c_str()) != 0)
      std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    EcatSyncDestroyEvent(event_);
  }

  const std::string& error() const { return error_; }
  void* handle() const { return h_; }
  ravnsim::segment::segment& segment() { return *segment_; }
  uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }

  // The transfers' buffer: a download's data go in, an upload's come out.
  uint8_t* data() const { return buffer_.data(); }

  // One transfer of `length` bytes (an upload: at most) queued and awaited (a
  // bound of 60 s, never a measure); its result, or the queueing's refusal;
  // *length the bytes moved. Record, length word and buffer are the line's:
  // one left unconfirmed is confirmed by the stop.
  EcatResult transfer(uint16_t slave, uint8_t kind, uint16_t index, uint32_t* length) {
    tagEcatCoEObject& r = record_;
    r = tagEcatCoEObject{};
    length_ = std::min<uint32_t>(*length, kLongObject);
    r.slave = slave;
    r.kind = kind;
    r.index = index;
    r.subIndex = 0;
    r.length = &length_;
    r.data = buffer_.data();
    r.capacity = kind == ECAT_COE_SDO_UPLOAD ? length_ : 0;
    r.timeoutMs = 30'000;
    r.event = event_;
    const EcatResult queued = EcatAddCoEObject(h_, &r);
    if (queued != 7) return queued;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool signalled = false;
    while (!signalled && std::chrono::steady_clock::now() < end)
      signalled = EcatSyncWaitEvent(event_, 100'000'000) == ECAT_S_OK;
    *length = length_;
    return signalled ? r.result : 0x8018;
  }

 private:
  // The master reports PREOP once one slave is there; the mailboxes open
  // behind it: the first transfers that go through say they are.
  bool wait_for_preop() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (all_in_preop() && fixture_.open(*this)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool all_in_preop() {
    uint8_t state = 0;
    uint16_t count = 0;
    if (EcatGetMasterState(h_, &state) != ECAT_S_OK || state != kStatePreop ||
        EcatGetSlaveCount(h_, &count) != ECAT_S_OK)
      return false;
    for (uint16_t i = 0; i < count; ++i)
      if (EcatGetSlaveState(h_, i, &state) != ECAT_S_OK || (state & 0x0F) != kStatePreop) return false;
    return true;
  }

  const Fixture fixture_;
  std::string dir_, error_;
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;
  void* h_ = nullptr;
  std::atomic<uint64_t> cycles_{0};
  tagEcatSyncEvent* event_ = EcatSyncCreateEvent();
  tagEcatCoEObject record_{};
  uint32_t length_ = 0;
  bench_ratio::CallerBuffer buffer_{kLongObject};
};

bool coe_open(Line& line) {
  for (const uint16_t slave : {kSlaveSmall, kSlaveLarge}) {
    uint32_t length = 4;
    if (line.transfer(slave, ECAT_COE_SDO_UPLOAD, kUdint, &length) != ECAT_S_OK) return false;
  }
  return true;
}

const Fixture kCoE{kFixtures + "/eni/mailbox_sizes.xml", kFixtures + "/slaves/coe_objects.json", coe_open};

// A whole file written in pieces, then closed; the first failing answer. A
// write that took nothing waited for room: the rest is offered again.
EcatResult foe_write(void* h, uint16_t slave, const char* name, const std::vector<uint8_t>& data) {
  if (const EcatResult r = EcatFoEOpen(h, slave, name, 0, ECAT_FOE_OPEN_WRITE); r != ECAT_S_OK) return r;
  for (size_t at = 0; at < data.size();) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(kFoEPiece, data.size() - at));
    if (const EcatResult r = EcatFoEWrite(h, slave, data.data() + at, &n); r != ECAT_S_OK) {
      EcatFoEClose(h, slave);
      return r;
    }
    at += n;
  }
  return EcatFoEClose(h, slave);
}

// A whole file read until a read delivers 0 bytes, then closed.
EcatResult foe_read(void* h, uint16_t slave, const char* name, std::vector<uint8_t>* out) {
  out->clear();
  if (const EcatResult r = EcatFoEOpen(h, slave, name, 0, ECAT_FOE_OPEN_READ); r != ECAT_S_OK) return r;
  std::vector<uint8_t> piece(kFoEPiece);
  for (;;) {
    uint32_t n = kFoEPiece;
    if (const EcatResult r = EcatFoERead(h, slave, piece.data(), &n); r != ECAT_S_OK) {
      EcatFoEClose(h, slave);
      return r;
    }
    if (n == 0) break;
    out->insert(out->end(), piece.begin(), piece.begin() + n);
  }
  return EcatFoEClose(h, slave);
}

// A small file from each FoE slave.
bool foe_open(Line& line) {
  std::vector<uint8_t> got;
  return foe_read(line.handle(), kFoESmall, "config.bin", &got) == ECAT_S_OK && got.size() == 200 &&
         foe_read(line.handle(), kFoELargeRead, "big.bin", &got) == ECAT_S_OK && got.size() == 50000;
}

const Fixture kFoE{kFixtures + "/eni/foe_voe.xml", kFixtures + "/slaves/foe_voe.json", foe_open};

const char* kind_name(uint8_t kind) { return kind == ECAT_COE_SDO_UPLOAD ? "upload" : "download"; }

// The goals: nothing slower than the figures measured before the mailbox's
// mending (the upper ends of their ranges, at a 1 ms cycle).
const bool kPairs = [] {
  // About three cycles: 3.1-4.4 ms.
  bench_ratio::compare("SDO 4-byte upload round trip, median: cycles", "sdo upload", "cycle", 4.4);
  bench_ratio::compare("SDO 4-byte download round trip, median: cycles", "sdo download", "cycle", 4.4);
  // Cycles per KiB: 29.9-52.2 on the 128-byte mailbox, 1.2-2.6 on the 3000-byte one.
  bench_ratio::compare("SDO 65534-byte upload, 128-byte mailbox: cycles/KiB", "segmented upload 128",
                       "cycle per KiB 128", 52.2);
  bench_ratio::compare("SDO 65534-byte upload, 3000-byte mailbox: cycles/KiB", "segmented upload 3000",
                       "cycle per KiB 3000", 2.6);
  return true;
}();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// A 4-byte expedited transfer of 0x2002 on the 128-byte mailbox, 1,000 times.
void BM_SdoRoundTrip(benchmark::State& state) {
  const auto kind = static_cast<uint8_t>(state.range(0));
  Line line(kCoE);
  if (!line.error().empty()) return state.SkipWithError(line.error().c_str());
  std::vector<double> us;
  us.reserve(kRoundTrips);
  const double load0 = load_average();
  const uint64_t cycles0 = line.cycles();
  for (auto _ : state) {
    const uint8_t value[4] = {0x11, 0x22, 0x33, static_cast<uint8_t>(us.size())};
    std::copy(value, value + 4, line.data());
    uint32_t length = 4;
    const auto t0 = std::chrono::steady_clock::now();
    const EcatResult r = line.transfer(kSlaveSmall, kind, kUdint, &length);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != ECAT_S_OK || length != 4) {
      char why[64];
      std::snprintf(why, sizeof why, "transfer answered 0x%X, %u bytes", static_cast<unsigned>(r), length);
      return state.SkipWithError(why);
    }
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  const double median = percentile(us, 0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1.0);
  state.counters["master_cycles_per_trip"] =
      static_cast<double>(line.cycles() - cycles0) / static_cast<double>(std::max<size_t>(us.size(), 1));
  state.counters["load"] = (load0 + load_average()) / 2;
  bench_ratio::record_ns(std::string("sdo ") + kind_name(kind), state, median * 1000.0);
  bench_ratio::record_ns("cycle", state, kCycleUs * 1000.0);
}

// The whole 65,534-byte 0x2005 uploaded through one mailbox size (0: 128
// bytes, 1: 3000). A download that long has no entry to go to: the segment's
// entries are at most 8,191 bytes.
void BM_SegmentedUpload(benchmark::State& state) {
  const uint16_t slave = state.range(0) == 0 ? kSlaveSmall : kSlaveLarge;
  const std::string size = slave == kSlaveSmall ? "128" : "3000";
  Line line(kCoE);
  if (!line.error().empty()) return state.SkipWithError(line.error().c_str());
  std::vector<uint8_t> object(kLongObject);
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<uint8_t>(i * 7 + 3);
  if (!line.segment().set_coe_value(slave, kOctets, 0, object)) return state.SkipWithError("no object 0x2005");
  const double load0 = load_average();
  const uint64_t cycles0 = line.cycles();
  double seconds = 0;
  for (auto _ : state) {
    std::fill(line.data(), line.data() + kLongObject, 0);
    uint32_t length = kLongObject;
    const auto t0 = std::chrono::steady_clock::now();
    const EcatResult r = line.transfer(slave, ECAT_COE_SDO_UPLOAD, kOctets, &length);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != ECAT_S_OK || length != kLongObject || !std::equal(object.begin(), object.end(), line.data())) {
      char why[80];
      std::snprintf(why, sizeof why, "upload answered 0x%X, %u bytes, or other bytes", static_cast<unsigned>(r),
                    length);
      return state.SkipWithError(why);
    }
    state.SetIterationTime(s);
    seconds += s;
  }
  const double kib = static_cast<double>(kLongObject) / 1024.0 * static_cast<double>(state.iterations());
  state.counters["ms_per_KiB"] = seconds * 1000.0 / kib;
  state.counters["cycles_per_KiB"] = seconds * 1e6 / kCycleUs / kib;
  state.counters["master_cycles_per_KiB"] = static_cast<double>(line.cycles() - cycles0) / kib;
  state.counters["load"] = (load0 + load_average()) / 2;
  bench_ratio::record_ns("segmented upload " + size, state, seconds * 1e9 / kib);
  bench_ratio::record_ns("cycle per KiB " + size, state, kCycleUs * 1000.0);
}

// The DATA packets of a slave's FoE transfers so far: the write's as the
// slave took them, the read's by the ACKs the master sent.
struct FoEPackets {
  size_t written = 0, read = 0;
};
FoEPackets foe_packets(Line& line, uint16_t slave) {
  FoEPackets n;
  for (const auto& p : line.segment().foe_packets(slave)) {
    if (p.opcode == 3) ++n.written;
    if (p.opcode == 4) ++n.read;
  }
  return n;
}

// 1 MiB written to one slave and read back (1: 128/128-byte areas, 2:
// 128-byte write, 1,024-byte read area).
void BM_FoEWriteRead(benchmark::State& state) {
  const auto slave = static_cast<uint16_t>(state.range(0));
  Line line(kFoE);
  if (!line.error().empty()) return state.SkipWithError(line.error().c_str());
  std::vector<uint8_t> file(kFoEFile);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 11) + 5);
  const double load0 = load_average();
  double write_s = 0, read_s = 0;
  size_t write_packets = 0, read_packets = 0;
  for (auto _ : state) {
    const FoEPackets before = foe_packets(line, slave);
    const auto t0 = std::chrono::steady_clock::now();
    const EcatResult w = foe_write(line.handle(), slave, "bench.bin", file);
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<uint8_t> back;
    const EcatResult r = w == ECAT_S_OK ? foe_read(line.handle(), slave, "bench.bin", &back) : w;
    const auto t2 = std::chrono::steady_clock::now();
    if (w != ECAT_S_OK || r != ECAT_S_OK || back != file) {
      char why[96];
      std::snprintf(why, sizeof why, "write 0x%X, read 0x%X, %zu bytes back or other bytes",
                    static_cast<unsigned>(w), static_cast<unsigned>(r), back.size());
      return state.SkipWithError(why);
    }
    // The last ACK is confirmed before the slave's turn takes it: wait (a
    // bound, not a measure) for as many as the read area's packets.
    const uint32_t area = line.segment().read16(slave, 0x080A);
    const size_t expected = area > 12 ? file.size() / (area - 12) + 1 : 0;
    FoEPackets after = foe_packets(line, slave);
    for (int i = 0; i < 200 && after.read - before.read < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after = foe_packets(line, slave);
    }
    write_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
    write_packets += after.written - before.written;
    read_packets += after.read - before.read;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["write_s"] = write_s / static_cast<double>(state.iterations());
  state.counters["read_s"] = read_s / static_cast<double>(state.iterations());
  state.counters["write_packets"] = static_cast<double>(write_packets) / static_cast<double>(state.iterations());
  state.counters["read_packets"] = static_cast<double>(read_packets) / static_cast<double>(state.iterations());
  state.counters["write_packets_per_s"] = static_cast<double>(write_packets) / write_s;
  state.counters["read_packets_per_s"] = static_cast<double>(read_packets) / read_s;
  state.counters["load"] = (load0 + load_average()) / 2;
}

BENCHMARK(BM_SdoRoundTrip)
    ->ArgName("kind")
    ->Arg(ECAT_COE_SDO_UPLOAD)
    ->Arg(ECAT_COE_SDO_DOWNLOAD)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Five uploads through the small mailbox's about 550 segments, twenty
// through the large one's 22.
BENCHMARK(BM_SegmentedUpload)->ArgName("large")->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentedUpload)->ArgName("large")->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Once per slave: a write through a 128-byte area is some 9,000 packets.
BENCHMARK(BM_FoEWriteRead)
    ->ArgName("slave")
    ->Arg(kFoESmall)
    ->Arg(kFoELargeRead)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
