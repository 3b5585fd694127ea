// A scripted network driver behind the "ravn" prefix: the driver manager
// binds it at the first open instead of the R5 driver. Received frames come
// from a queue (a receive waits a bounded time, never spins), sent frames are
// kept, and the clock either follows the OS layer's clock or stands where the
// test puts it. Slots can be left empty to see what the manager does then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "osal/drv_internal.h"
#include "ravn/master/osal_clock.h"

namespace ravn::test {

// Tests script this object and read back what the master did with it. init finds the live instance
// through current(), stores its address as the table's context and fills the function slots; the
// op_ functions then get the instance back from that context. Frames pass through incoming_ and
// sent_, and calls are noted in calls_, all under lock_, so a test thread can queue and inspect
// while master threads run. Construct it, set the options init reads, then call install() before
// the first open. It must outlive every user of the filled table.
class FakeNetDriver {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    uint16_t port = 0;
  };
  struct Wakeup {
    uint64_t at;
    int64_t offset;
    uint32_t index;
  };

  // Slot numbers of EcatOsalDriver (1 fnOpen ... 24 fnCMDAddSend) init leaves empty.
  std::set<int> empty_slots;
  // Slots 14 and 15 are filled only when these are set.
  std::function<int64_t(uint64_t target, int64_t remaining)> wait_until;
  // Tested for a target only during init, so it must be set before the manager binds the driver.
  // It runs without lock_ held, so it may itself call queue(), sent() or calls().
  std::function<int64_t()> time_for_synchronization;
  // Slots 11, 16 and 17-24 (frame engine) are filled only when this is set.
  bool offload_hooks = false;
  EcatResult init_result = ECAT_S_OK;
  // Read at each open, unlike init_result, which matters only while binding, so a test can let one
  // open fail and the next succeed.
  EcatResult open_result = ECAT_S_OK;
  EcatResult start_result = ECAT_S_OK;
  // Upper bound for one receive on an empty queue; a frame queued meanwhile ends the wait early.
  std::chrono::microseconds receive_wait{2000};

  // There is one current instance per process: a second one takes over the pointer, and destroying
  // either clears it, so keep only one alive at a time.
  FakeNetDriver() { current() = this; }
  ~FakeNetDriver() {
    ravn::drv::set_net_init(nullptr);
    current() = nullptr;
  }
  FakeNetDriver(const FakeNetDriver&) = delete;
  FakeNetDriver& operator=(const FakeNetDriver&) = delete;

  // Puts this driver behind the "ravn" prefix.
  void install() { ravn::drv::set_net_init(&FakeNetDriver::init); }

  // ---- frames ----
  void queue(std::vector<uint8_t> bytes, uint16_t port = 0) {
    {
      std::lock_guard<std::mutex> g(lock_);
      incoming_.push_back(Frame{std::move(bytes), port});
    }
    // Notified after the lock is released, so a woken receiver doesn't block on it at once.
    arrived_.notify_all();
  }
  std::vector<Frame> sent() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }
  size_t waiting() const {
    std::lock_guard<std::mutex> g(lock_);
    return incoming_.size();
  }

  // An EtherCAT frame of `length` bytes with one datagram: command, index,
  // address 0, offset 0x130, `data` as its data and the working counter.
  static std::vector<uint8_t> frame(uint8_t index, std::vector<uint8_t> data = {0x08, 0x00}, size_t length = 60,
                                    uint8_t command = 7, uint16_t wkc = 3) {
    // Room for 16 bytes of Ethernet and EtherCAT header, a 10-byte datagram header, the data and
    // the 2-byte working counter. Two data bytes need 30, so the default length gives 60, the rest
    // zero; a `length` that is too small is raised to fit.
    std::vector<uint8_t> f(std::max<size_t>(length, 16 + 12 + data.size()), 0);
    f[12] = 0x88;
    f[13] = 0xA4;
    const auto dlen = static_cast<uint16_t>(data.size());
    // The length field covers the whole datagram, data plus 12, low byte first; the upper nibble
    // of the second byte holds the frame type 1. With 2 data bytes this gives 0E 10, with 300 (312
    // = 0x138) it gives 38 11.
    f[14] = static_cast<uint8_t>((dlen + 12) & 0xFF);
    f[15] = static_cast<uint8_t>(0x10 | ((dlen + 12) >> 8));
    uint8_t* d = f.data() + 16;
    d[0] = command;
    d[1] = index;
    d[4] = 0x30;
    d[5] = 0x01;
    d[6] = static_cast<uint8_t>(dlen & 0xFF);
    d[7] = static_cast<uint8_t>(dlen >> 8);
    // An empty vector may return a null data pointer, which memcpy must not get even for zero
    // bytes.
    if (!data.empty()) std::memcpy(d + 10, data.data(), data.size());
    // The working counter follows the data directly: with 2 data bytes it lands in frame bytes 28
    // and 29.
    d[10 + dlen] = static_cast<uint8_t>(wkc & 0xFF);
    d[11 + dlen] = static_cast<uint8_t>(wkc >> 8);
    return f;
  }

  // ---- clock ----
  // Stands at `ns` until moved.
  void set_clock(uint64_t ns) {
    fixed_.store(true);
    clock_.store(ns);
  }
  // Works in both modes: it moves a standing clock, or enlarges the offset of a following one.
  void advance_clock(uint64_t ns) { clock_.fetch_add(ns); }
  // Follows the OS layer's (injectable) clock plus `offset` (the default).
  void follow_os_clock(int64_t offset = 0) {
    // A negative offset wraps when stored, and the unsigned addition in now() wraps it back: -5
    // with the OS clock at 100 gives 95.
    clock_.store(static_cast<uint64_t>(offset));
    fixed_.store(false);
  }
  uint64_t now() const {
    return fixed_.load() ? clock_.load() : ravn::osal::active_clock().monotonic_ns() + clock_.load();
  }

  // ---- what the manager did ----
  struct Calls {
    // Counts every init that reaches an instance, including those answered with a failing
    // init_result.
    int inits = 0;
    void* master = nullptr;
    std::vector<std::pair<std::string, uint16_t>> opens;
    int closes = 0;
    std::vector<uint8_t> set_block;
    std::vector<uint64_t> start_thread;
    std::vector<Wakeup> wakeups;
    // Reuses Wakeup; `at` holds the reference time here.
    std::vector<Wakeup> clock_updates;
    std::vector<std::string> offload;
    int stats_resets = 0;
  };
  Calls calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }

  _EcatLinkStatistics stats{};
  uint8_t link_up = 1;

  // The init function gets no context of its own, so this static is how it reaches the instance. A
  // null pointer makes init answer ECAT_E_NOTIMPL.
  static FakeNetDriver*& current() {
    static FakeNetDriver* instance = nullptr;
    return instance;
  }

 private:
  static FakeNetDriver& self(void* context) { return *static_cast<FakeNetDriver*>(context); }

  // Writes null explicitly for a slot listed in empty_slots, whatever the table held before. Only
  // slots 1 to 11 and 16 come through here; the others ignore that set. Field and function must
  // have the same type or the call doesn't compile.
  template <class Fn>
  void fill(int slot, Fn& field, Fn fn) {
    field = empty_slots.count(slot) != 0 ? nullptr : fn;
  }

  static EcatResult init(EcatOsalDriver* t, void* hMaster, EcatOsalConfig* /*config*/) {
    FakeNetDriver* f = current();
    if (f == nullptr) return ECAT_E_NOTIMPL;
    {
      std::lock_guard<std::mutex> g(f->lock_);
      ++f->calls_.inits;
      f->calls_.master = hMaster;
    }
    // A failing result returns before the table is touched.
    if (f->init_result != ECAT_S_OK) return f->init_result;
    t->context = f;
    f->fill(1, t->fnOpen, &FakeNetDriver::op_open);
    f->fill(2, t->fnClose, &FakeNetDriver::op_close);
    f->fill(3, t->fnSetBlock, &FakeNetDriver::op_set_block);
    f->fill(4, t->fnSendFrame, &FakeNetDriver::op_send);
    f->fill(5, t->fnRecvFrame, &FakeNetDriver::op_recv);
    f->fill(6, t->fnGetStats, &FakeNetDriver::op_get_stats);
    f->fill(7, t->fnRstStats, &FakeNetDriver::op_rst_stats);
    f->fill(8, t->fnGetLinkState, &FakeNetDriver::op_link_state);
    f->fill(9, t->fnStartThread, &FakeNetDriver::op_start_thread);
    f->fill(10, t->fnGetSystemTimeNs, &FakeNetDriver::op_time);
    if (f->offload_hooks) {
      f->fill(11, t->fnSetWakeup, &FakeNetDriver::op_set_wakeup);
      f->fill(16, t->fnUpdateClock, &FakeNetDriver::op_update_clock);
      t->fnGetShadowInputs = [](void* c, uint8_t*, uint32_t) { return self(c).note("GetShadowInputs"); };
      t->fnSetShadowOutputs = [](void* c, uint8_t*, uint8_t n) {
        return self(c).note("SetShadowOutputs " + std::to_string(n));
      };
      t->fnSetForceOutputs = [](void* c, uint8_t, uint32_t, uint8_t*, uint8_t*, uint32_t) {
        return self(c).note("SetForceOutputs");
      };
      t->fnCMDClear = [](void* c) { return self(c).note("CMDClear"); };
      t->fnCMDS2SCopy = [](void* c, uint32_t, uint32_t, uint32_t) { return self(c).note("CMDS2SCopy"); };
      t->fnCMDInputSet = [](void* c, uint32_t, uint32_t, uint32_t) { return self(c).note("CMDInputSet"); };
      t->fnCMDOutputGet = [](void* c, uint32_t, uint32_t, uint32_t) { return self(c).note("CMDOutputGet"); };
      t->fnCMDAddSend = [](void* c, uint32_t, uint32_t, const uint8_t*, uint32_t) {
        return self(c).note("CMDAddSend");
      };
    }
    if (f->wait_until) t->fnWaitUntil = &FakeNetDriver::op_wait_until;
    if (f->time_for_synchronization) t->fnGetTimeForSynchronization = &FakeNetDriver::op_sync_time;
    return ECAT_S_OK;
  }

  EcatResult note(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.offload.push_back(what);
    return ECAT_S_OK;
  }

  static EcatResult op_open(void* c, const char* name, uint16_t port) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    // Recorded before the result is returned, so refused opens show up in calls() too.
    f.calls_.opens.emplace_back(name, port);
    return f.open_result;
  }
  static EcatResult op_close(void* c) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    ++f.calls_.closes;
    return ECAT_S_OK;
  }
  static EcatResult op_set_block(void* c, uint8_t high) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    f.calls_.set_block.push_back(high);
    return ECAT_S_OK;
  }
  static EcatResult op_send(void* c, const uint8_t* frame, uint16_t length, uint16_t port) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    // Copies the bytes, so the kept frame doesn't depend on the caller's buffer.
    f.sent_.push_back(Frame{std::vector<uint8_t>(frame, frame + length), port});
    return ECAT_S_OK;
  }
  static EcatResult op_recv(void* c, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
    FakeNetDriver& f = self(c);
    std::unique_lock<std::mutex> g(f.lock_);
    // The wait releases lock_, which lets queue() add a frame meanwhile. On timeout the buffer,
    // length and port stay unwritten.
    if (!f.arrived_.wait_for(g, f.receive_wait, [&] { return !f.incoming_.empty(); })) return ECAT_E_FAIL;
    Frame frame = std::move(f.incoming_.front());
    f.incoming_.pop_front();
    // A frame longer than the buffer is cut, and its tail is lost because the frame has already
    // left the queue: 60 bytes into a 40-byte buffer report length 40.
    const size_t n = std::min<size_t>(frame.bytes.size(), size);
    std::memcpy(buffer, frame.bytes.data(), n);
    *length = static_cast<uint16_t>(n);
    *port = frame.port;
    return ECAT_S_OK;
  }
  static EcatResult op_get_stats(void* c, _EcatLinkStatistics* stats) {
    *stats = self(c).stats;
    return ECAT_S_OK;
  }
  static EcatResult op_rst_stats(void* c) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    ++f.calls_.stats_resets;
    f.stats = _EcatLinkStatistics{};
    return ECAT_S_OK;
  }
  static EcatResult op_link_state(void* c, uint8_t* state) {
    *state = self(c).link_up;
    return ECAT_S_OK;
  }
  static EcatResult op_start_thread(void* c, uint64_t cycle) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    f.calls_.start_thread.push_back(cycle);
    return f.start_result;
  }
  static uint64_t op_time(void* c) { return self(c).now(); }
  static EcatResult op_set_wakeup(void* c, uint64_t at, int64_t offset, uint32_t index) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    f.calls_.wakeups.push_back(Wakeup{at, offset, index});
    return ECAT_S_OK;
  }
  static EcatResult op_update_clock(void* c, uint64_t reference, int64_t offset, uint32_t index) {
    FakeNetDriver& f = self(c);
    std::lock_guard<std::mutex> g(f.lock_);
    f.calls_.clock_updates.push_back(Wakeup{reference, offset, index});
    return ECAT_S_OK;
  }
  static int64_t op_wait_until(void* c, uint64_t target, int64_t remaining) {
    return self(c).wait_until(target, remaining);
  }
  static int64_t op_sync_time(void* c) { return self(c).time_for_synchronization(); }

  // Guards incoming_, sent_ and calls_; the clock uses atomics instead, so reading the time
  // doesn't wait for it.
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Frame> incoming_;
  std::vector<Frame> sent_;
  Calls calls_;
  std::atomic<bool> fixed_{false};
  // An absolute time in ns while fixed_ is true, otherwise the offset added to the OS clock.
  std::atomic<uint64_t> clock_{0};
};

}  // namespace ravn::test
