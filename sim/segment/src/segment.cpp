// The segment: a line of ESCs, the frame engine that walks each frame's
// datagrams through them, the timeline, faults, capture and oracle access.
#include "ravnsim/segment/segment.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "aoe_server.h"
#include "coe_server.h"
#include "eoe_server.h"
#include "eoe_tap.h"
#include "foe_server.h"
#include "voe_server.h"
#include "eni_coe.h"
#include "esc.h"
#include "soe_server.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/pcap.h"
#include "ravnsim/segment/registers.h"

namespace ravnsim::segment {

namespace {

constexpr size_t kEthernetHeader = 14;
// Fourteen bytes of Ethernet header plus the two-byte EtherCAT header, whose top four bits
// datagrams_of checks against kEtherCatType.
constexpr size_t kFirstDatagram = 16;
// Within a datagram the command is at byte 0, the address at 2 to 5, the length and flags at 6 and
// the interrupt bits at 8. The data start at 10 and a two-byte working counter follows them, which
// is why sizes are summed as header + data + 2.
constexpr size_t kDatagramHeader = 10;
constexpr size_t kMaxFrame = 1514;  // without FCS
constexpr size_t kMinFrame = 60;
constexpr uint8_t kEtherCatType = 1;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | uint32_t{le16(p + 2)} << 16; }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// apply() compares the command byte of a datagram with these directly, so the order must stay that
// of the EtherCAT command numbers, from NOP = 0 to FRMW = 14.
enum command : uint8_t {
  NOP, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW
};

// Offsets of the datagrams of a well-formed EtherCAT frame; empty when the
// frame must not be applied.
std::vector<size_t> datagrams_of(const uint8_t *f, size_t length) {
  // All or nothing: one datagram that runs past the end rejects the whole frame, including those
  // already collected. Because of this, apply() can index header, data and working counter without
  // checking bounds again.
  std::vector<size_t> out;
  if (length < kFirstDatagram + kDatagramHeader + 2 || length > kMaxFrame) return {};
  if (f[12] != 0x88 || f[13] != 0xA4) return {};
  if ((le16(f + kEthernetHeader) >> 12) != kEtherCatType) return {};
  size_t at = kFirstDatagram;
  for (;;) {
    if (at + kDatagramHeader + 2 > length) return {};
    // The low 11 bits are the data length and bit 15 says another datagram follows. With 4 data
    // bytes in the first datagram, the second starts at 16 + 10 + 4 + 2 = 32. Bytes after the last
    // datagram, such as padding, are accepted.
    const uint16_t word = le16(f + at + 6);
    const size_t data = word & 0x07FF;
    if (at + kDatagramHeader + data + 2 > length) return {};
    out.push_back(at);
    at += kDatagramHeader + data + 2;
    if (!(word & 0x8000)) return out;
  }
}

// Time of a frame on a 100 Mbit/s wire: preamble and SFD, the frame padded
// to its minimum, and the FCS, at 80 ns per byte.
uint64_t wire_ns(size_t length) { return (std::max(length, kMinFrame) + 4 + 8) * 80; }

}  // namespace

namespace detail {

// The segment's lock inherits the priority of a thread waiting for it: a
// frame core running above the host's load must not wait on a test thread
// that holds the lock and that the load keeps off its CPU. Where the
// kernel cannot lend priority (an emulator), the lock is taken by retrying.
class pi_mutex {
 public:
  pi_mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~pi_mutex() { pthread_mutex_destroy(&mutex_); }
  pi_mutex(const pi_mutex &) = delete;
  pi_mutex &operator=(const pi_mutex &) = delete;
  // Returns only with the mutex held, as std::lock_guard expects. If pthread_mutex_lock reports an
  // error, trylock is repeated until it succeeds: sixteen yields first, then sleeps of 20
  // microseconds.
  void lock() {
    if (pthread_mutex_lock(&mutex_) == 0) return;
    // A FIFO thread's yield never hands its CPU to a holder it preempted
    // there: after a few it sleeps.
    for (unsigned spin = 0; pthread_mutex_trylock(&mutex_) != 0; ++spin) {
      if (spin < 16) {
        sched_yield();
      } else {
        const timespec pause{0, 20'000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace detail

// Everything the segment owns, indexed by slave number. The methods here do not lock: the public
// methods of segment take the mutex and then call them, while create() may work without it because
// nobody else holds the state yet.
struct segment::state {
  // Not recursive. A public method that holds it must not call another one that locks, and neither
  // may a mailbox server, since tick() runs those with the lock held.
  mutable detail::pi_mutex mutex;
  std::vector<std::unique_ptr<detail::esc>> slaves;
  std::vector<uint8_t> powered;
  // Wiring: the slave and port each slave's port 0 hangs on (-1: the master),
  // and the slave behind each port (-1: none).
  std::vector<int> parent;
  // create() accepts only earlier slaves as parents, so parent[i] < i and the wiring is a tree.
  // walk() and subtree() rely on that to end without marking visited slaves.
  std::vector<uint8_t> parent_port;
  // Entry 0 of each array stays -1, because port 0 leads to the parent and is described by parent
  // and parent_port.
  std::vector<std::array<int, detail::kPorts>> child;
  std::vector<std::array<uint8_t, detail::kPorts>> pulled;  // the cable behind port p of slave i
  bool master_cable_pulled = false;
  // Simulated time, which tick() only moves forward; a caller passing an older time leaves it
  // where it is.
  uint64_t now = 0;
  uint64_t seq = 0;
  frame_counts counts;
  unsigned lose_next = 0;
  unsigned lose_every = 0;
  // Counts well-formed frames since lose_every_nth_frame was last called. A loss does not reset
  // it, as process() tests it modulo lose_every.
  uint64_t since_loss = 0;
  std::map<size_t, std::pair<bool, int>> wkc_faults;  // datagram -> (set?, value or delta)
  std::optional<size_t> cut;
  std::vector<uint8_t> scratch_in, scratch_read;  // apply's buffers
  pcap_writer capture;
  // An empty entry means no server takes that type, and tick() then reports the request as not
  // served.
  std::array<mailbox::server, 16> servers;  // by mailbox type
  std::map<size_t, coe::slave_server> coe;    // by slave, for slaves that list CoE
  std::map<size_t, eoe::slave_server> eoe;    // by slave, for slaves that list EoE
  std::map<size_t, std::unique_ptr<eoe::tap_link>> eoe_taps;  // by slave; readers call in without the lock
  std::map<size_t, foe::slave_server> foe;    // by slave, for slaves that list FoE
  std::map<size_t, voe::slave_server> voe;    // by slave, for slaves that list VoE
  std::map<size_t, aoe::slave_server> aoe;    // by slave, for slaves that list AoE
  std::map<size_t, soe::slave_server> soe;    // by slave, for slaves that list SoE

  // Null stands for a slave that does not exist as well as for one that does not list the
  // protocol; the callers treat both alike.
  template <class Server>
  static Server *server_of(std::map<size_t, Server> &servers, size_t i) {
    const auto it = servers.find(i);
    return it == servers.end() ? nullptr : &it->second;
  }
  template <class Server>
  static const Server *server_of(const std::map<size_t, Server> &servers, size_t i) {
    const auto it = servers.find(i);
    return it == servers.end() ? nullptr : &it->second;
  }

  eoe::slave_server *eoe_of(size_t i) {
    const auto it = eoe.find(i);
    return it == eoe.end() ? nullptr : &it->second;
  }
  const eoe::slave_server *eoe_of(size_t i) const {
    const auto it = eoe.find(i);
    return it == eoe.end() ? nullptr : &it->second;
  }

  coe::slave_server *coe_of(size_t i) {
    const auto it = coe.find(i);
    return it == coe.end() ? nullptr : &it->second;
  }

  detail::esc *at(size_t i) { return i < slaves.size() ? slaves[i].get() : nullptr; }
  const detail::esc *at(size_t i) const { return i < slaves.size() ? slaves[i].get() : nullptr; }

  // Recomputes every link from powered, pulled and master_cable_pulled, so it must run after any
  // of them changes. A link between two slaves is up only when both have power and the cable is
  // in, and both ends get the same answer. Slaves without power are skipped.
  void wire() {
    for (size_t i = 0; i < slaves.size(); ++i) {
      if (!powered[i]) continue;
      const int up = parent[i];
      slaves[i]->set_link(0, up < 0 ? !master_cable_pulled : powered[up] && !pulled[up][parent_port[i]]);
      for (unsigned p = 1; p < detail::kPorts; ++p) {
        const int c = child[i][p];
        slaves[i]->set_link(p, c >= 0 && powered[c] && !pulled[i][p]);
      }
    }
  }

  // The cable into a slave's port 0, or behind one of its other ports.
  void set_pulled(size_t slave, unsigned port, bool is_pulled) {
    if (slave >= slaves.size() || port >= detail::kPorts) return;
    // Each cable has a single flag, kept at its upstream end, so port 0 is translated to the
    // parent's port. If slave 2 hangs on port 1 of slave 1, pulling port 0 of slave 2 and pulling
    // port 1 of slave 1 set the same flag, and either name can replug it.
    if (port == 0 && parent[slave] < 0) master_cable_pulled = is_pulled;
    else if (port == 0) pulled[parent[slave]][parent_port[slave]] = is_pulled;
    else pulled[slave][port] = is_pulled;
    wire();
  }

  void tick(uint64_t time_ns) {
    // A time equal to or before now still makes a full pass: seq advances and the powered slaves
    // tick.
    now = std::max(now, time_ns);
    ++seq;
    for (size_t i = 0; i < slaves.size(); ++i) {
      if (!powered[i]) continue;
      // Answers an ADS server held back come out when their passes are over.
      if (aoe::slave_server *a = server_of(aoe, i)) {
        std::vector<std::vector<uint8_t>> released;
        a->pass(released);
        // Queued before the slave's own tick below, so that the same pass already finds the
        // released answers in the queue.
        for (auto &m : released) slaves[i]->push_mailbox_reply(std::move(m));
      }
      // The ESC hands each mailbox request to this callback. False means nobody served it; true
      // with no replies means it was served without an answer. It runs under the segment's lock.
      slaves[i]->tick(now, seq, [this, i](const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies) {
        const uint8_t type = mailbox::type_of(request);
        // In BOOT a slave serves FoE alone.
        if (slaves[i]->state() == slaves::AL_BOOT && type != mailbox::TYPE_FOE) return false;
        const mailbox::server &server = servers[type];
        if (!server) return false;
        server(i, request, replies);
        return true;
      });
    }
  }

  // How a frame leaving the master at t0 goes round: the slaves in
  // processing order, the instants it passes each one, and when it is back.
  struct route {
    std::vector<size_t> order;
    // A slave the frame does not reach keeps an empty port[0]; dc_oracle tells from this which
    // slaves were passed.
    std::vector<detail::frame_instants> at;  // by slave index
    uint64_t back = 0;
  };

  // The frame enters a slave's port 0, is processed, leaves through port 3,
  // then 1, then 2, each subtree walked before the next port, and returns
  // through port 0. Every move from one open port to the next costs the
  // slave's forwarding delay; a closed port is passed at no cost. wiring_only
  // follows every cable whatever the links and loops (the slaves' physical
  // timing); otherwise an open port without a link loses the frame.
  std::optional<route> walk(uint64_t t0, bool wiring_only) const {
    // Walks the tree depth first with its own stack instead of recursion, so a long line of slaves
    // does not deepen the call stack. Nothing in the slaves is changed, which lets process()
    // decide on a loss before any datagram is applied.
    route r;
    r.at.resize(slaves.size());
    if (slaves.empty() || (!wiring_only && (!powered[0] || !slaves[0]->link(0)))) return std::nullopt;
    struct level {
      size_t slave;
      unsigned next;  // index into the port order
      uint64_t t;     // the frame's time at this slave
    };
    static constexpr unsigned kOrder[] = {3, 1, 2};
    auto arrive = [&](size_t i, uint64_t t) {
      r.order.push_back(i);
      r.at[i].port[0] = t;
      r.at[i].processing = t + slaves[i]->delays().processing_ns;
    };
    // A slave's cable_ns is that of the cable into its port 0. Take two slaves in line, cable 10
    // ns and forwarding 100 ns each, t0 = 0: the first is reached at 10, the second at 10 + 100 +
    // 10 = 120. The frame is back on port 1 of the first at 120 + 100 + 10 = 230, and at the
    // master at 340.
    const uint64_t first = t0 + slaves[0]->delays().cable_ns;
    arrive(0, first);
    std::vector<level> stack{{0, 0, first}};
    while (!stack.empty()) {
      level &l = stack.back();
      const detail::esc &e = *slaves[l.slave];
      if (l.next == 3) {
        // Out through port 0, back up the cable into the parent's port.
        const uint64_t out = l.t + e.delays().forwarding_ns + e.delays().cable_ns;
        // Saved before pop_back, which destroys the level l refers to; parent_port[done] is still
        // needed afterwards.
        const size_t done = l.slave;
        stack.pop_back();
        if (stack.empty()) {
          r.back = out;
        } else {
          stack.back().t = out;
          r.at[stack.back().slave].port[parent_port[done]] = out;
        }
        continue;
      }
      // The index is advanced before descending, so when the subtree returns to this level the
      // walk goes on with the next port.
      const unsigned p = kOrder[l.next++];
      const int c = child[l.slave][p];
      if (wiring_only) {
        if (c < 0) continue;
      } else {
        if (e.port_closed(p)) continue;
        // wire() gives a port a link only where a powered child hangs on it, so past this check c
        // is a valid slave index.
        if (!e.link(p)) return std::nullopt;
      }
      // Computed before push_back, which may move the stack's storage and leave l dangling.
      const uint64_t in = l.t + e.delays().forwarding_ns + slaves[c]->delays().cable_ns;
      arrive(static_cast<size_t>(c), in);
      stack.push_back({static_cast<size_t>(c), 0, in});
    }
    return r;
  }

  // Lets one slave handle one datagram in place, as the frame passes through it: data, working
  // counter, interrupt bits and, for some commands, the address are changed for the next slave.
  // The caller must pass an offset that datagrams_of returned.
  void apply(detail::esc &e, uint8_t *d) {
    const uint8_t cmd = d[0];
    const uint16_t adp = le16(d + 2), ado = le16(d + 4);
    const size_t len = le16(d + 6) & 0x07FF;
    uint8_t *data = d + kDatagramHeader;
    uint8_t *wkc_at = data + len;
    uint16_t wkc = le16(wkc_at);
    // Scratch kept across datagrams: every slave applies every datagram, and a
    // line of hundreds of slaves would otherwise allocate and copy a full
    // datagram per slave per frame.
    std::vector<uint8_t> &incoming = scratch_in, &read = scratch_read;
    // For these commands a read may overwrite the data before they are written, so the bytes that
    // arrived are copied first and the write takes them from the copy. LRW keeps its own, smaller
    // copy below.
    const bool reads_first = cmd == APRW || cmd == FPRW || cmd == BRW || cmd == ARMW || cmd == FRMW;
    if (reads_first) incoming.assign(data, data + len);
    const uint8_t *in = reads_first ? incoming.data() : data;
    read.resize(len);
    // A read the slave refuses leaves both the data and the working counter as they were, so the
    // master can see from the counter that it failed.
    auto read_replace = [&](uint32_t addr) {
      if (!e.ecat_read(addr, read.data(), len)) return;
      std::copy_n(read.begin(), len, data);
      wkc += 1;
    };
    // Broadcast reads gather the bits of every slave. If the master sends 0x00 and two slaves hold
    // 0x02 and 0x08, the answer is 0x0A with a working counter of 2.
    auto read_or = [&](uint32_t addr) {
      if (!e.ecat_read(addr, read.data(), len)) return;
      for (size_t i = 0; i < len; ++i) data[i] |= read[i];
      wkc += 1;
    };
    // The alias counts only while it is enabled; the station address is compared in any case.
    const bool configured = adp == e.station_address() || (e.alias_enabled() && adp == e.alias());
    switch (cmd) {
      case APRD: case FPRD:
        if (cmd == APRD ? adp == 0 : configured) read_replace(ado);
        break;
      case APWR: case FPWR:
        if ((cmd == APWR ? adp == 0 : configured) && e.ecat_write(ado, in, len)) wkc += 1;
        break;
      // A successful read adds 1 and a successful write adds 2, so a full exchange counts 3, and
      // the master can tell which half failed: 1 means only the read worked, 2 only the write.
      case APRW: case FPRW:
        if (cmd == APRW ? adp == 0 : configured) {
          read_replace(ado);
          if (e.ecat_write(ado, in, len)) wkc += 2;
        }
        break;
      case BRD: read_or(ado); break;
      case BWR: if (e.ecat_write(ado, in, len)) wkc += 1; break;
      case BRW:
        read_or(ado);
        if (e.ecat_write(ado, in, len)) wkc += 2;
        break;
      case LRD: if (e.logical_read(le32(d + 2), data, len)) wkc += 1; break;
      case LWR: if (e.logical_write(le32(d + 2), in, len)) wkc += 1; break;
      case LRW: {
        // The write takes the bytes as they arrived: only those its FMMUs
        // map are kept aside before the read replaces them.
        const uint32_t addr = le32(d + 2);
        // For a datagram at logical address 0x1000 whose write span in this slave is 4 to 6,
        // data[4] and data[5] are kept, the read then fills in the inputs, and the two kept bytes
        // are written at 0x1004.
        const auto [first, end] = e.logical_span(addr, len, true);
        incoming.assign(data + first, data + end);
        if (e.logical_read(addr, data, len)) wkc += 1;
        // An empty span means the slave maps no outputs in this range: nothing is written and the
        // counter gets no 2.
        if (first < end && e.logical_write(addr + static_cast<uint32_t>(first), incoming.data(), end - first))
          wkc += 2;
        break;
      }
      case ARMW: case FRMW:
        // The addressed slave reads; every other one writes what arrives.
        if (cmd == ARMW ? adp == 0 : configured) read_replace(ado);
        else if (e.ecat_write(ado, in, len)) wkc += 1;
        break;
      default:
        return;  // NOP and unknown commands pass untouched
    }
    put16(wkc_at, wkc);
    // ORed, not assigned, so that the bits of earlier slaves in the ring survive to the master.
    put16(d + 8, static_cast<uint16_t>(le16(d + 8) | e.irq()));
    // Each slave increments the position, addressed or not, and the one that sees 0 is the one
    // meant. Sent as 0xFFFE, it reaches slave 0 as 0xFFFE, slave 1 as 0xFFFF and slave 2 as 0.
    // Configured and logical commands must keep this field, since there it is an address every
    // slave compares.
    if (cmd == APRD || cmd == APWR || cmd == APRW || cmd == ARMW || cmd == BRD || cmd == BWR ||
        cmd == BRW)
      put16(d + 2, static_cast<uint16_t>(adp + 1));
  }

  std::optional<answer> process(const uint8_t *frame, size_t length, uint64_t time_ns) {
    ++counts.received;
    // Time and mailbox servers advance before the frame is looked at, so invalid and lost frames
    // move the simulation on as well.
    tick(time_ns);
    // Written before any check, so the capture also shows frames that are then rejected or lost.
    if (capture.is_open() && frame) capture.write(frame, std::min(length, size_t{65535}), now);
    const std::vector<size_t> offsets = frame ? datagrams_of(frame, length) : std::vector<size_t>{};
    if (offsets.empty()) {
      ++counts.invalid;
      if (!slaves.empty() && powered[0]) {
        // The first slave is the one that meets a malformed frame, so it alone counts it. The
        // counter stops at 0xFF instead of wrapping to 0.
        uint8_t invalid = 0;
        slaves[0]->app_read(reg::ERROR_COUNTERS, &invalid, 1);
        if (invalid < 0xFF) ++invalid;
        slaves[0]->app_write(reg::ERROR_COUNTERS, &invalid, 1);
      }
      // The one-shot faults belong to the next frame whatever becomes of it. They are cleared on
      // every way out of this function, or they would hit a later frame.
      wkc_faults.clear();
      cut.reset();
      return std::nullopt;
    }
    ++since_loss;
    // With lose_every = 3 the frames 3, 6, 9 and so on are lost. Zero switches this off and also
    // keeps the modulo from dividing by zero.
    const bool every = lose_every && since_loss % lose_every == 0;
    // Worked out before the slaves are touched: a frame that cannot get back is lost without any
    // slave applying its datagrams.
    const auto route = walk(now, false);
    if (lose_next || every || !route) {
      // A frame that is lost for another reason, such as a pulled cable, also uses up one of the
      // requested losses.
      if (lose_next) --lose_next;
      ++counts.lost;
      wkc_faults.clear();
      cut.reset();
      return std::nullopt;
    }
    const std::vector<size_t> &visited = route->order;
    for (size_t i : visited) slaves[i]->frame_arrived(0);
    answer a;
    a.frame.assign(frame, frame + length);
    // One slave handles all datagrams before the next slave sees the frame, as on the wire. A
    // slave therefore reads what the slaves before it left in the data, the counter and the
    // address.
    for (size_t i : visited) {
      slaves[i]->begin_frame(route->at[i]);
      for (size_t off : offsets) apply(*slaves[i], a.frame.data() + off);
      slaves[i]->end_frame();
    }
    // A mailbox read meant to be lost is done in the slave; only its answer goes.
    bool dropped = false;
    // The call stands before the ||, so every visited slave is asked even after one has said yes;
    // the other order would leave a pending drop behind for a later frame.
    for (size_t i : visited) dropped = slaves[i]->take_dropped_read() || dropped;
    if (dropped) {
      ++counts.lost;
      wkc_faults.clear();
      cut.reset();
      return std::nullopt;
    }
    // Faults naming a datagram the frame does not have are ignored. A delta of -1 turns a counter
    // of 3 into 2; the result is cut to 16 bits, so -1 on a counter of 0 gives 0xFFFF.
    for (const auto &[index, fault] : wkc_faults) {
      if (index >= offsets.size()) continue;
      uint8_t *d = a.frame.data() + offsets[index];
      uint8_t *w = d + kDatagramHeader + (le16(d + 6) & 0x07FF);
      put16(w, static_cast<uint16_t>(fault.first ? fault.second : le16(w) + fault.second));
    }
    wkc_faults.clear();
    a.frame[6] |= 0x02;  // the first ESC marks the source address locally administered
    if (a.frame.size() < kMinFrame) a.frame.resize(kMinFrame, 0);
    // The cut comes after the padding, so an answer can be made shorter than the 60-byte minimum.
    // A cut beyond the end changes nothing.
    if (cut) a.frame.resize(std::min(*cut, a.frame.size()));
    cut.reset();
    // The answer is complete once its last byte is in: the instant the frame is back plus its time
    // on the wire, (60 + 12) * 80 = 5760 ns for a short frame. The length as sent is used, so a
    // cut does not make the answer arrive earlier.
    a.time_ns = route->back + wire_ns(length);
    if (capture.is_open()) capture.write(a.frame.data(), a.frame.size(), a.time_ns);
    ++counts.answered;
    return a;
  }
};

segment::segment(std::unique_ptr<state> s) : s_(std::move(s)) {}
segment::~segment() {
  // The TAP readers call into the segment: they stop before it goes.
  std::map<size_t, std::unique_ptr<eoe::tap_link>> taps;
  {
    // The sinks hold raw pointers to the links, so they are cleared first. The links are then
    // moved out and destroyed after the lock is released, because a reader may be waiting for that
    // lock in send_eoe_frame and would otherwise never finish.
    std::lock_guard lock(s_->mutex);
    for (auto &[slave, link] : s_->eoe_taps)
      if (eoe::slave_server *e = s_->eoe_of(slave)) e->sink = nullptr;
    taps.swap(s_->eoe_taps);
  }
}

std::unique_ptr<segment> segment::create(const slaves::bus_description &bus, std::string *error) {
  auto s = std::make_unique<state>();
  for (size_t i = 0; i < bus.slaves.size(); ++i) {
    const slaves::slave &d = bus.slaves[i];
    // Descriptions built in code skip the JSON checks; the ESC's address space still bounds them.
    const auto &c = d.controller;
    // Addresses have 16 bits and the registers take the first 4 KiB, which leaves at most 60 KiB
    // for process RAM.
    if (c.ram_kib > 60 || c.fmmu_count > 16 || c.sm_count > 16 ||
        (c.sii_read_bytes != 4 && c.sii_read_bytes != 8) ||
        (c.dc_width != 0 && c.dc_width != 32 && c.dc_width != 64)) {
      if (error) *error = "slave " + std::to_string(i) + ": \"esc\" does not fit an ESC";
      return nullptr;
    }
  }
  const size_t n = bus.slaves.size();
  s->parent.assign(n, -1);
  s->parent_port.assign(n, 0);
  s->child.assign(n, {-1, -1, -1, -1});
  s->pulled.assign(n, {0, 0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    const slaves::wiring_config &w = bus.slaves[i].wiring;
    const auto fail = [&](const std::string &why) {
      if (error) *error = "slave " + std::to_string(i) + ": \"previous\" " + why;
      return nullptr;
    };
    if (i == 0) {
      if (w.previous_slave >= 0) return fail("is set on the first slave, which hangs on the master");
      continue;
    }
    // Without a stated predecessor a slave hangs on port 1 of the one before it, which gives a
    // plain line: slave 3 goes to port 1 of slave 2. A stated predecessor with its port makes a
    // branch.
    const int up = w.previous_slave < 0 ? static_cast<int>(i) - 1 : w.previous_slave;
    const unsigned port = w.previous_slave < 0 ? 1 : w.previous_port;
    // Requiring an earlier slave rules out loops, and it also keeps the index within child.
    if (static_cast<size_t>(up) >= i) return fail("names no earlier slave");
    if (port < 1 || port >= detail::kPorts) return fail("names no port 1 to 3");
    if (s->child[up][port] >= 0)
      return fail("names port " + std::to_string(port) + " of slave " + std::to_string(up) +
                  ", which slave " + std::to_string(s->child[up][port]) + " already uses");
    s->parent[i] = up;
    s->parent_port[i] = static_cast<uint8_t>(port);
    s->child[up][port] = static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    // A wired port is a port the controller has (MII).
    slaves::slave d = bus.slaves[i];
    d.controller.port_descriptor |= 0x03;
    // Each port has two bits in the descriptor, and values below 2 mean that the port is not
    // there. With 0x0F and a child on port 2, bits 4 and 5 are 0, so 0x30 is added and the result
    // is 0x3F. Only the local copy is changed, not the caller's description.
    for (unsigned p = 1; p < detail::kPorts; ++p)
      if (s->child[i][p] >= 0 && ((d.controller.port_descriptor >> (2 * p)) & 3) < 2)
        d.controller.port_descriptor = static_cast<uint8_t>(d.controller.port_descriptor | 3u << (2 * p));
    s->slaves.push_back(std::make_unique<detail::esc>(d));
    s->slaves.back()->power_up(0);
  }
  // wire() reads powered and calls every slave, so it can run only now that all slaves exist and
  // are marked as on.
  s->powered.assign(n, 1);
  s->wire();
  for (size_t i = 0; i < n; ++i) {
    const slaves::slave &d = bus.slaves[i];
    if ((d.mailbox.protocols & 0x04) != 0)
      s->coe.emplace(i, coe::slave_server(coe::object_dictionary::from_slave(d), d.mailbox.in_size));
  }
  // The handler is installed only if at least one slave lists the protocol. A slave that does not
  // list it then answers with an unsupported-protocol error; if no slave does, the entry stays
  // empty. The other protocols below follow the same scheme.
  if (!s->coe.empty()) {
    // A plain pointer is enough: the function is stored inside the state it points to, and moving
    // the unique_ptr into the segment does not move the state itself.
    state *st = s.get();
    s->servers[mailbox::TYPE_COE] = [st](size_t i, const std::vector<uint8_t> &request,
                                         std::vector<std::vector<uint8_t>> &replies) {
      coe::slave_server *server = st->coe_of(i);
      if (server == nullptr) replies.push_back(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
      else server->serve(st->slaves[i]->state(), request, replies);
    };
  }
  for (size_t i = 0; i < n; ++i) {
    const slaves::slave &d = bus.slaves[i];
    if ((d.mailbox.protocols & 0x02) != 0) s->eoe.emplace(i, eoe::slave_server(d.eoe.mac, d.mailbox.in_size));
  }
  if (!s->eoe.empty()) {
    state *st = s.get();
    s->servers[mailbox::TYPE_EOE] = [st](size_t i, const std::vector<uint8_t> &request,
                                         std::vector<std::vector<uint8_t>> &replies) {
      eoe::slave_server *server = st->eoe_of(i);
      if (server == nullptr) replies.push_back(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
      else server->serve(request, replies);
    };
  }
  for (size_t i = 0; i < n; ++i) {
    const slaves::slave &d = bus.slaves[i];
    if ((d.mailbox.protocols & 0x08) != 0) s->foe.emplace(i, foe::slave_server(d.foe, d.foe_options));
    if ((d.mailbox.protocols & 0x20) != 0) s->voe.emplace(i, voe::slave_server(d.voe.echo));
    // The ADS server is given the slave's CoE server, so the CoE map must be filled before this
    // loop; otherwise coe_of would return null. Elements of a std::map stay in place, so the
    // pointer remains valid.
    if ((d.mailbox.protocols & 0x01) != 0)
      s->aoe.emplace(i, aoe::slave_server(d.aoe, s->coe_of(i), d.mailbox.in_size));
    if ((d.mailbox.protocols & 0x10) != 0) s->soe.emplace(i, soe::slave_server(d.soe, d.mailbox.in_size));
  }
  if (!s->foe.empty()) {
    state *st = s.get();
    s->servers[mailbox::TYPE_FOE] = [st](size_t i, const std::vector<uint8_t> &request,
                                         std::vector<std::vector<uint8_t>> &replies) {
      foe::slave_server *server = state::server_of(st->foe, i);
      if (server == nullptr) {
        replies.push_back(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
        return;
      }
      // The areas as the sync managers now hold them: the bootstrap ones in BOOT.
      uint8_t lengths[10];
      // Ten bytes from 0x0802 cover the length registers of both mailbox sync managers: bytes 0
      // and 1 are the length of SM0, and bytes 8 and 9, at 0x080A, that of SM1. They are read for
      // each request because the master may change them.
      st->slaves[i]->app_read(0x0802, lengths, sizeof lengths);
      server->serve(st->slaves[i]->state(), static_cast<uint16_t>(lengths[0] | lengths[1] << 8),
                    static_cast<uint16_t>(lengths[8] | lengths[9] << 8), request, replies);
    };
  }
  if (!s->voe.empty()) {
    state *st = s.get();
    s->servers[mailbox::TYPE_VOE] = [st](size_t i, const std::vector<uint8_t> &request,
                                         std::vector<std::vector<uint8_t>> &replies) {
      voe::slave_server *server = state::server_of(st->voe, i);
      if (server == nullptr) replies.push_back(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
      else server->serve(request, replies);
    };
  }
  if (!s->aoe.empty()) {
    state *st = s.get();
    s->servers[mailbox::TYPE_AOE] = [st](size_t i, const std::vector<uint8_t> &request,
                                         std::vector<std::vector<uint8_t>> &replies) {
      aoe::slave_server *server = state::server_of(st->aoe, i);
      if (server == nullptr) replies.push_back(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
      else server->serve(st->slaves[i]->state(), request, replies);
    };
  }
  if (!s->soe.empty()) {
    state *st = s.get();
    s->servers[mailbox::TYPE_SOE] = [st](size_t i, const std::vector<uint8_t> &request,
                                         std::vector<std::vector<uint8_t>> &replies) {
      soe::slave_server *server = state::server_of(st->soe, i);
      if (server == nullptr) replies.push_back(mailbox::error_reply(mailbox::ERR_UNSUPPORTED_PROTOCOL));
      else server->serve(request, replies);
    };
  }
  return std::unique_ptr<segment>(new segment(std::move(s)));
}

std::unique_ptr<segment> segment::from_json_file(const std::filesystem::path &path, std::string *error) {
  const auto bus = slaves::load_json_file(path, error);
  return bus ? create(*bus, error) : nullptr;
}

std::unique_ptr<segment> segment::from_eni(const std::filesystem::path &path, std::string *error) {
  const auto bus = slaves::from_eni(path, error);
  if (!bus) return nullptr;
  const auto coe_slaves = coe::read_eni_coe(path, error);
  if (!coe_slaves) return nullptr;
  auto seg = create(*bus, error);
  if (!seg) return nullptr;
  // The ENI's objects are added to servers create() has already built, so only slaves that list
  // CoE get them. No lock is needed, as the segment has not been handed out yet.
  for (auto &[i, server] : seg->s_->coe)
    if (i < coe_slaves->size()) coe::add_eni_objects(server.dictionary, (*coe_slaves)[i]);
  for (auto &[i, server] : seg->s_->soe)
    if (i < coe_slaves->size()) coe::add_eni_idns(server.idns, (*coe_slaves)[i]);
  return seg;
}

// The lock is held for the whole round, so a fault, a cable change or a register access from
// another thread falls between two frames and never into one.
std::optional<answer> segment::process(const uint8_t *frame, size_t length, uint64_t time_ns) {
  std::lock_guard lock(s_->mutex);
  return s_->process(frame, length, time_ns);
}

// Moves time on without a frame, so slaves and held mailbox answers make progress while the master
// is silent.
void segment::advance(uint64_t time_ns) {
  std::lock_guard lock(s_->mutex);
  s_->tick(time_ns);
}

uint64_t segment::time_ns() const {
  std::lock_guard lock(s_->mutex);
  return s_->now;
}

size_t segment::slave_count() const {
  std::lock_guard lock(s_->mutex);
  return s_->slaves.size();
}

// The result has the requested length in every case, zero-filled for an unknown or unpowered
// slave. read16 and read32 depend on this when they index it.
std::vector<uint8_t> segment::read(size_t slave, uint16_t address, size_t length, side who) {
  std::lock_guard lock(s_->mutex);
  std::vector<uint8_t> out(length, 0);
  detail::esc *e = s_->at(slave);
  if (!e || !s_->powered[slave]) return out;
  if (who == side::master) e->ecat_read(address, out.data(), length);
  else e->app_read(address, out.data(), length);
  return out;
}

// Written as the master, the result says whether the ESC accepted the write; from the application
// side it is true for any powered slave.
bool segment::write(size_t slave, uint16_t address, const std::vector<uint8_t> &data, side who) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  if (!e || !s_->powered[slave]) return false;
  if (who == side::master) return e->ecat_write(address, data.data(), data.size());
  e->app_write(address, data.data(), data.size());
  return true;
}

// Takes no lock itself: read() does, and locking twice would block. The same goes for read32 and
// write16.
uint16_t segment::read16(size_t slave, uint16_t address) {
  const auto b = read(slave, address, 2);
  return le16(b.data());
}

uint32_t segment::read32(size_t slave, uint16_t address) {
  const auto b = read(slave, address, 4);
  return le32(b.data());
}

bool segment::write16(size_t slave, uint16_t address, uint16_t value, side who) {
  return write(slave, address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}, who);
}

void segment::set_application(size_t slave, application app) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->set_application(std::move(app));
}

void segment::set_inputs(size_t slave, std::vector<uint8_t> inputs) {
  // Installed as the slave's application, so it replaces one set earlier. Each run clears the
  // inputs and copies what fits: two bytes given for four input bytes leave the last two at zero,
  // and surplus bytes are dropped.
  set_application(slave, [inputs = std::move(inputs)](application_io &io) {
    std::fill(io.inputs.begin(), io.inputs.end(), uint8_t{0});
    std::copy_n(inputs.begin(), std::min(inputs.size(), io.inputs.size()), io.inputs.begin());
  });
}

std::vector<uint8_t> segment::outputs(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const detail::esc *e = s_->at(slave);
  return e ? e->outputs() : std::vector<uint8_t>{};
}

void segment::set_transition_delay(size_t slave, uint64_t delay_ns) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->set_transition_delay(delay_ns);
}

std::optional<std::vector<uint8_t>> segment::foe_file(size_t slave, const std::string &name) const {
  std::lock_guard lock(s_->mutex);
  const foe::slave_server *f = state::server_of(s_->foe, slave);
  if (f == nullptr) return std::nullopt;
  const auto it = f->files.find(name);
  if (it == f->files.end()) return std::nullopt;
  return it->second;
}

// Replaces the rules along with the content, so a file that is set again does not keep its earlier
// rules.
bool segment::set_foe_file(size_t slave, const std::string &name, std::vector<uint8_t> content,
                           slaves::foe_file_rules rules) {
  std::lock_guard lock(s_->mutex);
  foe::slave_server *f = state::server_of(s_->foe, slave);
  if (f == nullptr) return false;
  f->files[name] = std::move(content);
  f->options.rules[name] = rules;
  return true;
}

// Returns a copy made under the lock, so the caller can look through it while further frames are
// processed. The other record getters work in the same way.
std::vector<foe_packet> segment::foe_packets(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const foe::slave_server *f = state::server_of(s_->foe, slave);
  return f != nullptr ? f->seen : std::vector<foe_packet>{};
}

foe_repeats segment::foe_repeat_counts(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const foe::slave_server *f = state::server_of(s_->foe, slave);
  return f != nullptr ? f->repeats : foe_repeats{};
}

void segment::foe_busy(size_t slave, unsigned k) {
  std::lock_guard lock(s_->mutex);
  if (foe::slave_server *f = state::server_of(s_->foe, slave)) f->busy_next = f->busy_total = k;
}

void segment::foe_error_at(size_t slave, uint32_t packet, uint32_t code, std::string text) {
  std::lock_guard lock(s_->mutex);
  if (foe::slave_server *f = state::server_of(s_->foe, slave)) {
    f->error_packet = packet;
    f->error_code = code;
    f->error_text = std::move(text);
  }
}

std::vector<voe_telegram> segment::voe_telegrams(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const voe::slave_server *v = state::server_of(s_->voe, slave);
  return v != nullptr ? v->received : std::vector<voe_telegram>{};
}

void segment::set_voe_echo(size_t slave, bool echo) {
  std::lock_guard lock(s_->mutex);
  if (voe::slave_server *v = state::server_of(s_->voe, slave)) v->echo = echo;
}

bool segment::push_voe(size_t slave, uint32_t vendor_id, uint16_t vendor_type, const std::vector<uint8_t> &data) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  return e != nullptr && e->push_mailbox_reply(voe::message(vendor_id, vendor_type, data));
}

void segment::lose_next_frames(unsigned n) {
  std::lock_guard lock(s_->mutex);
  s_->lose_next = n;
}

// Counting restarts here, so with n = 3 the third well-formed frame from now is the first one
// lost. Zero turns the fault off.
void segment::lose_every_nth_frame(unsigned n) {
  std::lock_guard lock(s_->mutex);
  s_->lose_every = n;
  s_->since_loss = 0;
}

// Set and offset share one slot per datagram index: the later call replaces the earlier one, they
// do not add up.
void segment::set_next_wkc(size_t datagram, uint16_t value) {
  std::lock_guard lock(s_->mutex);
  s_->wkc_faults[datagram] = {true, value};
}

void segment::offset_next_wkc(size_t datagram, int delta) {
  std::lock_guard lock(s_->mutex);
  s_->wkc_faults[datagram] = {false, delta};
}

void segment::cut_next_answer(size_t bytes) {
  std::lock_guard lock(s_->mutex);
  s_->cut = bytes;
}

// Port 1 is where a slave without a stated predecessor hangs, so in a plain line this cuts off
// everything after the given slave.
void segment::pull_cable(size_t behind_slave) { pull_link(behind_slave, 1); }

void segment::replug_cable(size_t behind_slave) { replug_link(behind_slave, 1); }

void segment::pull_link(size_t slave, unsigned port) {
  std::lock_guard lock(s_->mutex);
  s_->set_pulled(slave, port, true);
}

void segment::replug_link(size_t slave, unsigned port) {
  std::lock_guard lock(s_->mutex);
  s_->set_pulled(slave, port, false);
}

std::vector<size_t> segment::subtree(size_t slave, unsigned port) const {
  std::lock_guard lock(s_->mutex);
  std::vector<size_t> out;
  if (slave >= s_->slaves.size() || port >= detail::kPorts) return out;
  if (port == 0) {
    out.push_back(slave);
  } else if (s_->child[slave][port] >= 0) {
    out.push_back(static_cast<size_t>(s_->child[slave][port]));
  }
  // The result serves as its own queue: each slave found has its children appended until none are
  // left. An index is used because push_back may move the elements. In a line of three, subtree(1,
  // 0) and subtree(0, 1) both give 1, 2. Only wiring counts here, not power or pulled cables.
  for (size_t k = 0; k < out.size(); ++k)
    for (unsigned p = 1; p < detail::kPorts; ++p)
      if (s_->child[out[k]][p] >= 0) out.push_back(static_cast<size_t>(s_->child[out[k]][p]));
  return out;
}

void segment::power(size_t slave, bool on) {
  std::lock_guard lock(s_->mutex);
  // Switching on a slave that already has power does nothing, so it does not restart it.
  if (slave >= s_->powered.size() || bool(s_->powered[slave]) == on) return;
  s_->powered[slave] = on;
  // The slave is started before wire(), which then sets its links and those of its neighbours.
  if (on) s_->slaves[slave]->power_up(s_->now);
  s_->wire();
}

void segment::set_mailbox_server(uint8_t type, mailbox::server server) {
  std::lock_guard lock(s_->mutex);
  // Replaces a built-in server of the same type. An empty function leaves the type without a
  // server; the error type and values out of range are ignored.
  if (type < s_->servers.size() && type != mailbox::TYPE_ERROR) s_->servers[type] = std::move(server);
}

void segment::hold_mailbox_replies(size_t slave, bool hold) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->hold_mailbox_replies(hold);
}

// The slave still carries out the read; process() then withholds the frame's answer, so to the
// master it looks like a lost frame.
void segment::drop_mailbox_reads(size_t slave, unsigned n) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->drop_mailbox_reads(n);
}

void segment::keep_mailbox_full(size_t slave, bool keep) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->keep_mailbox_full(keep);
}

bool segment::redeliver_mailbox_reply(size_t slave) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  return e != nullptr && e->redeliver_mailbox_reply();
}

bool segment::push_mailbox_reply(size_t slave, std::vector<uint8_t> reply) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  return e != nullptr && e->push_mailbox_reply(std::move(reply));
}

std::optional<std::vector<uint8_t>> segment::coe_value(size_t slave, uint16_t index, uint8_t subindex) const {
  std::lock_guard lock(s_->mutex);
  coe::slave_server *c = s_->coe_of(slave);
  const coe::entry *e = c != nullptr ? c->dictionary.find(index, subindex) : nullptr;
  if (e == nullptr) return std::nullopt;
  return e->value;
}

// Only changes an entry that exists and never creates one. The new value replaces the old one
// together with its length.
bool segment::set_coe_value(size_t slave, uint16_t index, uint8_t subindex, std::vector<uint8_t> value) {
  std::lock_guard lock(s_->mutex);
  coe::slave_server *c = s_->coe_of(slave);
  coe::entry *e = c != nullptr ? c->dictionary.find(index, subindex) : nullptr;
  if (e == nullptr) return false;
  e->value = std::move(value);
  return true;
}

std::vector<coe_service> segment::coe_services(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  coe::slave_server *c = s_->coe_of(slave);
  return c != nullptr ? c->seen : std::vector<coe_service>{};
}

std::optional<std::array<uint8_t, 6>> segment::eoe_mac(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const eoe::slave_server *e = s_->eoe_of(slave);
  if (e == nullptr) return std::nullopt;
  return e->mac;
}

std::vector<eoe_frame> segment::take_eoe_frames(size_t slave) {
  std::lock_guard lock(s_->mutex);
  eoe::slave_server *e = s_->eoe_of(slave);
  if (e == nullptr) return {};
  // Hands over the collected frames and leaves the list empty, so each frame is returned once.
  return std::exchange(e->received, {});
}

bool segment::send_eoe_frame(size_t slave, const std::vector<uint8_t> &frame) {
  std::lock_guard lock(s_->mutex);
  eoe::slave_server *e = s_->eoe_of(slave);
  detail::esc *esc = s_->at(slave);
  if (e == nullptr || esc == nullptr) return false;
  const std::vector<std::vector<uint8_t>> messages = e->cut(frame);
  // A frame goes in whole or not at all: its fragments must all fit in the queue, since a partly
  // queued frame could not be put together again. In INIT the mailbox is not running, so the frame
  // is counted as dropped.
  if (messages.empty() || esc->state() == slaves::AL_INIT ||
      esc->queued_mailbox_replies() + messages.size() > eoe::MAX_QUEUED) {
    ++e->stats.frames_dropped;
    return false;
  }
  for (const auto &m : messages) esc->push_mailbox_reply(m);
  return true;
}

eoe_ip_parameters segment::eoe_ip(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const eoe::slave_server *e = s_->eoe_of(slave);
  return e != nullptr ? e->ip : eoe_ip_parameters{};
}

void segment::set_eoe_ip_result(size_t slave, uint16_t result) {
  std::lock_guard lock(s_->mutex);
  if (eoe::slave_server *e = s_->eoe_of(slave)) e->ip_result = result;
}

eoe_statistics segment::eoe_counts(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const eoe::slave_server *e = s_->eoe_of(slave);
  return e != nullptr ? e->stats : eoe_statistics{};
}

void segment::attach_eoe_endpoint(size_t slave, std::function<void(const std::vector<uint8_t> &)> sink) {
  std::lock_guard lock(s_->mutex);
  // Requests are served with the segment's lock held, so a sink called from there must not call
  // back into the segment, or it would wait for itself.
  if (eoe::slave_server *e = s_->eoe_of(slave)) e->sink = std::move(sink);
}

bool segment::attach_eoe_tap(size_t slave, std::unique_ptr<tap_port> tap) {
  // Links are stopped outside the lock: their readers may be waiting for it.
  std::unique_ptr<eoe::tap_link> old;
  {
    std::lock_guard lock(s_->mutex);
    eoe::slave_server *e = s_->eoe_of(slave);
    if (e == nullptr) return false;
    // The sink points at the link about to be stopped, so it is cleared before the link is taken
    // out.
    e->sink = nullptr;
    const auto it = s_->eoe_taps.find(slave);
    if (it != s_->eoe_taps.end()) {
      old = std::move(it->second);
      s_->eoe_taps.erase(it);
    }
  }
  old.reset();
  // A null tap only detaches what was attached.
  if (!tap) return true;
  auto link = std::make_unique<eoe::tap_link>(
      std::move(tap), [this, slave](const std::vector<uint8_t> &frame) { send_eoe_frame(slave, frame); });
  {
    std::lock_guard lock(s_->mutex);
    eoe::tap_link *l = link.get();
    // The EoE map does not change after create(), so the server found above is still there. The
    // raw pointer stays good when the link is moved into the map, because only its owner changes.
    s_->eoe_of(slave)->sink = [l](const std::vector<uint8_t> &frame) { l->write(frame); };
    old = std::exchange(s_->eoe_taps[slave], std::move(link));  // a TAP attached meanwhile
  }
  return true;
}

std::optional<std::vector<uint8_t>> segment::aoe_value(size_t slave, uint32_t group, uint32_t offset) const {
  std::lock_guard lock(s_->mutex);
  const aoe::slave_server *a = state::server_of(s_->aoe, slave);
  if (a == nullptr) return std::nullopt;
  const auto it = a->store.find({group, offset});
  if (it == a->store.end()) return std::nullopt;
  return it->second;
}

std::vector<aoe_request> segment::aoe_requests(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const aoe::slave_server *a = state::server_of(s_->aoe, slave);
  return a != nullptr ? a->seen : std::vector<aoe_request>{};
}

aoe_control segment::aoe_write_control(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const aoe::slave_server *a = state::server_of(s_->aoe, slave);
  return a != nullptr ? a->control : aoe_control{};
}

void segment::aoe_fault_next(size_t slave, aoe_fault fault) {
  std::lock_guard lock(s_->mutex);
  if (aoe::slave_server *a = state::server_of(s_->aoe, slave)) a->fault = fault;
}

std::optional<std::vector<uint8_t>> segment::soe_value(size_t slave, uint8_t drive, uint16_t idn) const {
  std::lock_guard lock(s_->mutex);
  const soe::slave_server *e = state::server_of(s_->soe, slave);
  if (e == nullptr) return std::nullopt;
  const auto it = e->idns.find(soe::slave_server::key(drive, idn));
  if (it == e->idns.end()) return std::nullopt;
  return it->second.value;
}

std::vector<soe_service> segment::soe_services(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const soe::slave_server *e = state::server_of(s_->soe, slave);
  return e != nullptr ? e->seen : std::vector<soe_service>{};
}

void segment::soe_error(size_t slave, uint8_t drive, uint16_t idn, uint16_t code) {
  std::lock_guard lock(s_->mutex);
  soe::slave_server *e = state::server_of(s_->soe, slave);
  if (e == nullptr) return;
  // A code of zero removes the error again. abort_coe and sdo_info_error follow the same
  // convention.
  if (code == 0) e->error_at.erase(soe::slave_server::key(drive, idn));
  else e->error_at[soe::slave_server::key(drive, idn)] = code;
}

void segment::soe_answer_drive(size_t slave, int drive) {
  std::lock_guard lock(s_->mutex);
  if (soe::slave_server *e = state::server_of(s_->soe, slave)) e->answer_drive = drive;
}

bool segment::push_soe_notification(size_t slave, uint8_t drive, uint8_t flags, uint16_t idn, uint16_t data) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  return e != nullptr && state::server_of(s_->soe, slave) != nullptr &&
         e->push_mailbox_reply(soe::slave_server::notification(drive, flags, idn, data));
}

bool segment::push_soe_slave_info(size_t slave, uint8_t drive, uint8_t flags, uint16_t idn, uint16_t code,
                                  const std::vector<uint8_t> &data) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  return e != nullptr && state::server_of(s_->soe, slave) != nullptr &&
         e->push_mailbox_reply(soe::slave_server::slave_information(drive, flags, idn, code, data));
}

bool segment::push_emergency(size_t slave, uint16_t code, uint8_t error_register, const std::array<uint8_t, 5> &data) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  return e != nullptr && e->push_mailbox_reply(coe::emergency(code, error_register, data));
}

void segment::abort_coe(size_t slave, uint16_t index, uint8_t subindex, uint32_t code) {
  std::lock_guard lock(s_->mutex);
  coe::slave_server *c = s_->coe_of(slave);
  if (c == nullptr) return;
  // Index and subindex are packed into one key: 0x6040 with subindex 2 becomes 0x604002.
  const uint32_t key = uint32_t(index) << 8 | subindex;
  if (code == 0) c->abort_at.erase(key);
  else c->abort_at[key] = code;
}

void segment::abort_coe_after_segments(size_t slave, unsigned k, uint32_t code) {
  std::lock_guard lock(s_->mutex);
  if (coe::slave_server *c = s_->coe_of(slave)) {
    c->abort_after = static_cast<int>(k);
    c->abort_after_code = code;
  }
}

void segment::sdo_info_error(size_t slave, uint16_t index, uint32_t code) {
  std::lock_guard lock(s_->mutex);
  coe::slave_server *c = s_->coe_of(slave);
  if (c == nullptr) return;
  if (code == 0) c->info_error_at.erase(index);
  else c->info_error_at[index] = code;
}

void segment::sdo_info_fragment(size_t slave, size_t bytes) {
  std::lock_guard lock(s_->mutex);
  if (coe::slave_server *c = s_->coe_of(slave)) c->info_fragment = bytes;
}

void segment::wrong_coe_toggle_next(size_t slave) {
  std::lock_guard lock(s_->mutex);
  if (coe::slave_server *c = s_->coe_of(slave)) c->wrong_toggle_next = true;
}

void segment::set_eeprom_offered(size_t slave, bool offered) {
  std::lock_guard lock(s_->mutex);
  // Both flags are set together, so the one not meant is read back and passed on unchanged;
  // set_eeprom_held does the reverse.
  if (detail::esc *e = s_->at(slave)) e->set_sii_ownership(offered, e->sii_held());
}

void segment::set_eeprom_held(size_t slave, bool held) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->set_sii_ownership(e->sii_offered(), held);
}

void segment::set_eeprom_busy_polls(size_t slave, unsigned n) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->set_sii_busy_polls(n);
}

void segment::inject_eeprom_errors(size_t slave, uint16_t bits) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->inject_sii_errors(bits);
}

void segment::refuse_transition(size_t slave, uint8_t from, uint8_t to, uint16_t code) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->refuse(from, to, code);
}

void segment::expire_watchdog(size_t slave) {
  std::lock_guard lock(s_->mutex);
  if (detail::esc *e = s_->at(slave)) e->expire_watchdog();
}

void segment::set_error_counter(size_t slave, uint16_t address, uint8_t value) {
  std::lock_guard lock(s_->mutex);
  detail::esc *e = s_->at(slave);
  // Only the 20 bytes from ERROR_COUNTERS on can be set this way; other addresses are ignored.
  if (e && address >= reg::ERROR_COUNTERS && address < reg::ERROR_COUNTERS + 20)
    e->app_write(address, &value, 1);
}

bool segment::start_capture(const std::filesystem::path &path, std::string *error) {
  std::lock_guard lock(s_->mutex);
  return s_->capture.open(path, error);
}

void segment::stop_capture() {
  std::lock_guard lock(s_->mutex);
  s_->capture.close();
}

std::vector<al_event> segment::al_history(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const detail::esc *e = s_->at(slave);
  return e ? e->history() : std::vector<al_event>{};
}

uint8_t segment::al_state(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const detail::esc *e = s_->at(slave);
  // Zero is not a valid AL state, INIT being 1, so it marks an unknown slave.
  return e ? e->state() : 0;
}

frame_counts segment::counts() const {
  std::lock_guard lock(s_->mutex);
  return s_->counts;
}

std::vector<slave_delay> segment::delays() const {
  std::lock_guard lock(s_->mutex);
  std::vector<slave_delay> out;
  // Starting at time 0, each arrival instant is itself the delay from the master. Following the
  // wiring alone makes the result independent of power, pulled cables and closed ports.
  const auto route = s_->walk(0, true);
  for (size_t i = 0; i < s_->slaves.size(); ++i) {
    const auto &d = s_->slaves[i]->delays();
    out.push_back({route ? route->at[i].port[0].value_or(0) : 0, d.forwarding_ns, d.cable_ns});
  }
  return out;
}

std::vector<dc_truth> segment::dc_oracle(size_t reference) const {
  std::lock_guard lock(s_->mutex);
  std::vector<dc_truth> out(s_->slaves.size());
  const detail::esc *ref = s_->at(reference);
  // Follows the path open at this moment, so delays reflect closed ports and slaves that are cut
  // off are left out.
  const auto route = s_->walk(s_->now, false);
  if (!ref || !ref->dc_width() || !s_->powered[reference] || !route) return out;
  const auto passes = [&](size_t i) { return route->at[i].port[0].has_value(); };
  if (!passes(reference)) return out;
  const uint64_t t = s_->now;
  const uint64_t ref_time = ref->system_time(t);
  for (size_t i = 0; i < s_->slaves.size(); ++i) {
    const detail::esc &e = *s_->slaves[i];
    if (!e.dc_width() || !s_->powered[i] || !passes(i)) continue;
    dc_truth &d = out[i];
    d.present = true;
    // Both clocks are read for the same instant t. If either has 32 bits, only the low halves can
    // be compared: 0x00000005 against a reference of 0x100000010 leaves 0xFFFFFFF5, which as a
    // signed number is -11 ns. That is unambiguous within about 2.1 s either way.
    const uint64_t diff = e.system_time(t) - ref_time;
    d.offset_ns = e.dc_width() == 64 && ref->dc_width() == 64
                      ? static_cast<int64_t>(diff)
                      : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(diff)));
    // Ticks of this clock per tick of the reference: 50000 ppb against a reference at 0 gives
    // 1.00005.
    d.rate = (1.0 + e.rate_ppb() * 1e-9) / (1.0 + ref->rate_ppb() * 1e-9);
    // Negative for slaves the frame passes before the reference; the unsigned difference is made
    // signed for that.
    d.delay_ns = static_cast<int64_t>(route->at[i].processing - route->at[reference].processing);
  }
  return out;
}

std::vector<uint8_t> segment::eeprom(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  const detail::esc *e = s_->at(slave);
  return e ? e->eeprom() : std::vector<uint8_t>{};
}

bool segment::powered(size_t slave) const {
  std::lock_guard lock(s_->mutex);
  return slave < s_->powered.size() && s_->powered[slave];
}

}  // namespace ravnsim::segment
