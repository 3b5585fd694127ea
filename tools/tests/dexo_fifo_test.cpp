// The dexo FIFO kinds against their rules: one suite for all four kinds over
// bound memory (so the counters can start anywhere), the shared header and a
// hand-computed byte layout, and a bounded stress run of the multi kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dexo/fifo.h"
#include "dexo/global_io.h"

namespace {
namespace dexo_fifo_test {

using dexo::fifo_kind;

// A FIFO bound to memory of its own, counters starting at start.
struct bound_fifo {
  // The counters, records and states all live in this vector and the FIFO keeps pointers into it,
  // so it is declared before fifo and outlives it on destruction. 64-bit elements give the
  // counters their alignment and start every byte at zero.
  std::vector<uint64_t> mem;
  std::unique_ptr<dexo::fifo_basic> fifo;
  uint32_t *counters = nullptr;
  dexo::fifo_master master;

  // The size is 16 bytes of counters plus one record and one state byte per slot, rounded up to
  // 64-bit words, with two words to spare. Eight slots of 127 bytes take 16 + 8 * 128 = 1040
  // bytes, so 130 words and 2 more.
  bound_fifo(fifo_kind kind, uint32_t slots, uint32_t start = 0)
      : mem((16 + slots * (LOG_RECORD_SIZE + 1) + 7) / 8 + 2) {
    auto *base = reinterpret_cast<uint8_t *>(mem.data());
    counters = reinterpret_cast<uint32_t *>(base);
    // Equal counts mean an empty FIFO wherever they start. The third counter, the lap count of the
    // override kinds, stays at the vector's zero.
    counters[0] = counters[1] = start;
    uint8_t *buffer = base + 16;
    const uint32_t stride = dexo::fifo_needs_states(kind) ? 1 : 0;
    // The binding takes the slot count less one. Every test here uses a power of two for slots.
    fifo = dexo::bind_log_fifo(kind, buffer, buffer + slots * LOG_RECORD_SIZE, counters,
                               slots - 1, stride);
    master = fifo->on_get_master(typeid(dexo::log_buffer<127>));
  }

  // Claims one slot, stores the text in it and only then commits it with write_unlock. When no
  // slot can be claimed it returns false and writes nothing, so callers that must not lose a
  // record have to retry.
  bool write(const std::string &text) {
    dexo::fifo_span span;
    if (!master.ops->write_lock(master.context, &span, 1))
      return false;
    dexo::log_record_store(*master.ops->buffer(master.context), span.index, text);
    master.ops->write_unlock(master.context, &span);
    return true;
  }
};

struct reader {
  dexo::fifo_basic &fifo;
  // The slave is made from the observer, and members are initialised in declaration order, so
  // observer must stay above slave.
  dexo::fifo_observer observer;
  dexo::fifo_slave slave;

  explicit reader(dexo::fifo_basic &f)
      : fifo(f), observer(f.on_get_observer()),
        slave(f.on_get_slave(observer, typeid(dexo::log_buffer<127>))) {}
  ~reader() {
    // The destroy entry is optional and is checked before the call. The slave was built on this
    // observer and must not be used afterwards.
    if (observer.ops->destroy)
      observer.ops->destroy(observer.context);
  }

  // Returns nullopt when there is nothing to read. The text is copied first and judged afterwards:
  // a nonzero result from read_unlock means the slot was overwritten during the copy, so the copy
  // is thrown away and "<dropped>" stands in its place.
  std::optional<std::string> one() {
    dexo::fifo_span span;
    if (!slave.ops->read_lock(slave.context, &span, 1))
      return std::nullopt;
    char text[LOG_RECORD_TEXT_MAX];
    const size_t n = dexo::log_record_load(*slave.ops->buffer(slave.context), span.index, text);
    if (slave.ops->read_unlock(slave.context, &span) != 0)
      return std::string("<dropped>");
    return std::string(text, n);
  }
  // Reads until one() finds nothing. Dropped records stay in the result as "<dropped>", so a test
  // can see where in the sequence they fell.
  std::vector<std::string> all() {
    std::vector<std::string> out;
    while (auto s = one())
      out.push_back(*s);
    return out;
  }
  uint32_t size() { return slave.ops->size(slave.context); }
};

// The upper bound is excluded: numbered(1, 5) gives r1 to r4.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i)
    v.push_back("r" + std::to_string(i));
  return v;
}

// Readers of these two kinds advance one shared read count, and a full FIFO refuses the writer.
// The override kinds give each observer its own position and overwrite old records.
bool consuming(fifo_kind k) { return k == fifo_kind::simple || k == fifo_kind::multi; }

class FifoKind : public testing::TestWithParam<fifo_kind> {};

TEST_P(FifoKind, KeepsOrderAndCounts) {
  bound_fifo f(GetParam(), 8);
  reader r(*f.fifo);
  for (const auto &s : numbered(0, 5))
    ASSERT_TRUE(f.write(s));
  EXPECT_EQ(r.size(), 5u);
  uint32_t wr = 0, rd = 0;
  f.fifo->get_wr(r.observer, &wr, &rd);
  EXPECT_EQ(wr, 5u);
  EXPECT_EQ(rd, 0u);
  EXPECT_EQ(r.all(), numbered(0, 5));
  f.fifo->get_wr(r.observer, &wr, &rd);
  EXPECT_EQ(rd, 5u);
  EXPECT_TRUE(r.slave.ops->empty(r.slave.context));
  EXPECT_EQ(r.one(), std::nullopt);
}

TEST_P(FifoKind, FullAndFree) {
  bound_fifo f(GetParam(), 4);
  const auto *m = f.master.ops;
  EXPECT_EQ(m->free_size(f.master.context), 4u);
  for (const auto &s : numbered(0, 4))
    ASSERT_TRUE(f.write(s));
  if (consuming(GetParam())) {
    EXPECT_TRUE(m->full(f.master.context));
    EXPECT_EQ(m->free_size(f.master.context), 0u);
    EXPECT_FALSE(f.write("lost"));
    reader r(*f.fifo);
    ASSERT_TRUE(r.one());
    // One read frees exactly one slot, so r4 now fits, and r1 to r4 remain in order.
    EXPECT_EQ(m->free_size(f.master.context), 1u);
    EXPECT_TRUE(f.write("r4"));
    EXPECT_EQ(r.all(), numbered(1, 5));
  } else {
    // A writer of the override kinds never waits.
    EXPECT_FALSE(m->full(f.master.context));
    EXPECT_EQ(m->free_size(f.master.context), 4u);
    EXPECT_TRUE(f.write("r4"));
  }
}

TEST_P(FifoKind, CountersWrapAt2To32) {
  bound_fifo f(GetParam(), 8, 0xFFFFFFFEu);
  reader r(*f.fifo);
  // Moves the reader up to the current write count, so that only the four records written below
  // are pending.
  r.slave.ops->clear(r.slave.context);
  for (const auto &s : numbered(0, 4))
    ASSERT_TRUE(f.write(s));
  uint32_t wr = 0, rd = 0;
  f.fifo->get_wr(r.observer, &wr, &rd);
  // 0xFFFFFFFE plus four writes passes 2^32 and leaves 2.
  EXPECT_EQ(wr, 2u);
  if (consuming(GetParam())) {
    EXPECT_EQ(r.all(), numbered(0, 4));
    return;
  }
  // Epoch 15 to 0 adds 15 - 15 = 0 laps, while the reader counts the
  // crossing: once per 2^32 records it sees a false overrun, drops the record
  // that crossed and restarts at the oldest slot of the buffer (kept as the
  // card's writer does it). Slots never written hold empty records.
  EXPECT_EQ(f.counters[2], 0u);
  // With the write count at 2, the oldest of the eight slots is slot 2. Slots 2 to 5 were never
  // written and read as empty, then slots 6, 7, 0 and 1 hold r0 to r3. That is why r0 shows up
  // twice.
  std::vector<std::string> expected = {"r0", "<dropped>", "", "", "", ""};
  for (const auto &s : numbered(0, 4))
    expected.push_back(s);
  EXPECT_EQ(r.all(), expected);
}

TEST_P(FifoKind, EpochCrossingKeepsReadersInStep) {
  // The epoch is the top four bits of the count. Four writes take 0x0FFFFFFE to 0x10000002, so it
  // goes from 0 to 1 in the middle of the run.
  bound_fifo f(GetParam(), 8, 0x0FFFFFFEu);
  reader r(*f.fifo);
  r.slave.ops->clear(r.slave.context);
  for (const auto &s : numbered(0, 4))
    ASSERT_TRUE(f.write(s));
  if (!consuming(GetParam())) {
    EXPECT_EQ(f.counters[2], 1u);  // the lap follows the committed count's epoch
  }
  EXPECT_EQ(r.all(), numbered(0, 4));
  ASSERT_TRUE(f.write("r4"));
  EXPECT_EQ(r.all(), numbered(4, 5));
}

TEST_P(FifoKind, OverrideReadersGetTheLastSlotsOldestFirst) {
  if (consuming(GetParam()))
    GTEST_SKIP() << "a consuming writer waits instead";
  constexpr uint32_t S = 8;
  {
    bound_fifo f(GetParam(), S);
    // 24 records pass through eight slots, so a reader that arrives afterwards finds only r16 to
    // r23.
    for (const auto &s : numbered(0, 3 * S))
      ASSERT_TRUE(f.write(s));
    reader r(*f.fifo);
    EXPECT_EQ(r.size(), S);
    EXPECT_EQ(r.all(), numbered(2 * S, 3 * S));
  }
  {
    bound_fifo f(GetParam(), S);
    // With only five records written, a late reader must begin at r0 and not at the slots that are
    // still unwritten.
    for (const auto &s : numbered(0, S - 3))
      ASSERT_TRUE(f.write(s));
    reader r(*f.fifo);
    EXPECT_EQ(r.all(), numbered(0, S - 3));
  }
}

TEST_P(FifoKind, OverrideLapRules) {
  if (consuming(GetParam()))
    GTEST_SKIP() << "no laps";
  constexpr uint32_t S = 8;
  bound_fifo f(GetParam(), S);
  reader r(*f.fifo);
  ASSERT_TRUE(f.write("r0"));
  // Eight laps behind is still in step; nine is an overrun that shows a
  // whole buffer.
  f.counters[2] = 8;
  EXPECT_EQ(r.size(), 1u);
  f.counters[2] = 9;
  EXPECT_EQ(r.size(), S);
  const auto got = r.all();
  EXPECT_EQ(got.size(), S);
  // Only one record was ever written, so the other seven are empty and r0, the newest, comes last.
  EXPECT_EQ(got.back(), "r0");
}

TEST_P(FifoKind, RecordOverwrittenDuringItsCopyIsDropped) {
  if (consuming(GetParam()))
    GTEST_SKIP() << "a consuming writer never reuses a slot being read";
  constexpr uint32_t S = 4;
  bound_fifo f(GetParam(), S);
  reader r(*f.fifo);
  ASSERT_TRUE(f.write("old"));
  dexo::fifo_span span;
  // The lock is on slot 0, which holds "old". The writes below put r0 to r2 in slots 1 to 3 and r3
  // in slot 0, so the unlock has to report the loss.
  ASSERT_TRUE(r.slave.ops->read_lock(r.slave.context, &span, 1));
  // The writer laps the reader while it copies.
  for (const auto &s : numbered(0, S))
    ASSERT_TRUE(f.write(s));
  EXPECT_NE(r.slave.ops->read_unlock(r.slave.context, &span), 0u);
}

TEST_P(FifoKind, ConsumingReadersShareTheReadCount) {
  if (!consuming(GetParam()))
    GTEST_SKIP() << "override readers observe";
  bound_fifo f(GetParam(), 8);
  reader a(*f.fifo), b(*f.fifo);
  for (const auto &s : numbered(0, 3))
    ASSERT_TRUE(f.write(s));
  // The first reader takes all three records, which leaves none for the second.
  EXPECT_EQ(a.all(), numbered(0, 3));
  EXPECT_EQ(b.all(), std::vector<std::string>{});
  EXPECT_EQ(f.counters[0], f.counters[1]);  // read count = write count
}

INSTANTIATE_TEST_SUITE_P(Kinds, FifoKind,
                         testing::Values(fifo_kind::simple, fifo_kind::multi,
                                         fifo_kind::override_simple, fifo_kind::override_multi),
                         [](const auto &info) { return dexo::fifo_kind_name(info.param); });

// ---- header and bytes --------------------------------------------------------------------

template <class T>
T at(const uint8_t *mem, size_t offset) {
  // Copying the bytes out avoids reading them through a pointer of the wrong type or alignment.
  T v;
  std::memcpy(&v, mem + offset, sizeof v);
  return v;
}

TEST(FifoHeader, HandComputedLayoutOfASimpleFifo) {
  // Header at 0, four records from 128, counters at 640.
  alignas(8) uint8_t mem[1024] = {};
  dexo::fifo_bind_buffer<dexo::fifo_simple<dexo::log_buffer<127>>> f(
      mem + 128, nullptr, reinterpret_cast<uint32_t *>(mem + 640), 3, 127, 0);
  // The header's offsets count from the header itself. Placed at the start of mem, it makes them
  // equal to the plain positions 128 and 640. Four records of 127 bytes end at 636, just below the
  // counters.
  auto *hdr = reinterpret_cast<dexo_fifo_shared_hdr_t *>(mem);
  f.to_shared_hdr(hdr, "card log");
  const auto m = f.on_get_master(typeid(void));
  for (const char *text : {"ab", "c"}) {
    dexo::fifo_span span;
    ASSERT_TRUE(m.ops->write_lock(m.context, &span, 1));
    dexo::log_record_store(*f.get_buffer(), span.index, text);
    m.ops->write_unlock(m.context, &span);
  }
  EXPECT_STREQ(reinterpret_cast<const char *>(mem), "card log");
  EXPECT_EQ(at<uint32_t>(mem, 64), 0xF1F0F001u);
  EXPECT_EQ(at<uint32_t>(mem, 68), 256u);
  EXPECT_EQ(at<int64_t>(mem, 72), 128);
  EXPECT_EQ(at<uint32_t>(mem, 80), 4u);
  EXPECT_EQ(at<uint32_t>(mem, 84), 127u);
  EXPECT_EQ(at<uint32_t>(mem, 88), 0u);
  EXPECT_EQ(at<uint32_t>(mem, 92), 0u);
  EXPECT_EQ(at<int64_t>(mem, 96), 640);
  EXPECT_EQ(at<uint32_t>(mem, 104), 8u);
  for (int i = 108; i < 128; ++i)
    EXPECT_EQ(mem[i], 0) << i;
  // A stored record is a length byte followed by the text. The second one starts 127 bytes after
  // the first, with no padding between them.
  const uint8_t rec0[] = {2, 'a', 'b'}, rec1[] = {1, 'c'};
  EXPECT_EQ(std::memcmp(mem + 128, rec0, 3), 0);
  EXPECT_EQ(std::memcmp(mem + 128 + 127, rec1, 2), 0);
  EXPECT_EQ(at<uint32_t>(mem, 640), 2u);  // write
  EXPECT_EQ(at<uint32_t>(mem, 644), 0u);  // read
}

TEST(FifoHeader, RoundTripPerKindAndLongNames) {
  for (auto kind : {fifo_kind::simple, fifo_kind::multi, fifo_kind::override_simple,
                    fifo_kind::override_multi}) {
    alignas(8) uint8_t mem[2048] = {};
    const uint32_t stride = dexo::fifo_needs_states(kind) ? 1 : 0;
    auto f = dexo::bind_log_fifo(kind, mem + 200, mem + 200 + 8 * 127,
                                 reinterpret_cast<uint32_t *>(mem + 1600), 7, stride);
    dexo_fifo_shared_hdr_t hdr;
    // The filler shows that the fields are really written, and that the 80-character name is cut
    // to 63 with a terminator of its own.
    std::memset(&hdr, 0xEE, sizeof hdr);
    const std::string name(80, 'n');
    f->to_shared_hdr(&hdr, name.c_str());
    // The header is an object of its own: its offsets are compared as
    // addresses, as a pointer moved out of its object is undefined.
    const auto address = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
    EXPECT_EQ(std::string(hdr.name), std::string(63, 'n'));
    EXPECT_EQ(dexo::fifo_kind_of_magic(hdr.magic), kind);
    // The buffer may lie below the header, which makes the offset negative. The unsigned sum wraps
    // round and still gives the right address.
    EXPECT_EQ(address(&hdr) + hdr.buffer_offset, address(mem + 200));
    EXPECT_EQ(address(&hdr) + hdr.counter_offset, address(mem + 1600));
    EXPECT_EQ(hdr.slot_count, 8u);
    EXPECT_EQ(hdr.state_stride, stride);
    EXPECT_EQ(hdr.counter_size, dexo::fifo_counter_size(kind));
  }
}

TEST(FifoShow, SimpleAndOverrideTexts) {
  bound_fifo s(fifo_kind::simple, 8);
  s.write("a");
  s.write("b");
  std::ostringstream a;
  s.fifo->show(dexo::fifo_observer{}, a);
  // The type line is the mangled name as GCC and Clang produce it, so this text depends on the
  // compiler's ABI.
  EXPECT_EQ(a.str(),
            "fifo_simple type:          N4dexo10log_bufferILi127EEE\n"
            "fifo capacity:             8\n"
            "fifo size:                 2\n"
            "write pointer:             2\n"
            "read  pointer:             0\n");
  bound_fifo o(fifo_kind::override_multi, 8);
  o.write("a");
  reader r(*o.fifo);
  std::ostringstream b;
  o.fifo->show(r.observer, b);
  EXPECT_EQ(b.str(),
            "fifo_override_multi type:  N4dexo10log_bufferILi127EEE\n"
            "fifo capacity:             8\n"
            "fifo size:                 1\n"
            "write pointer:             done:1, cnt:0, req:0\n"
            "read  pointer:             done:0, cnt:0\n");
}

TEST(FifoRecord, LengthAbove126StopsAtTheRecordEnd) {
  bound_fifo f(fifo_kind::simple, 2);
  ASSERT_TRUE(f.write(std::string(126, 'x')));
  auto *slot0 = const_cast<uint8_t *>(f.fifo->get_buffer()->buffer);
  // A length of 255 is more than a record can hold. The load must stop at 126, the 127 bytes of
  // the slot less the length byte, and so never reach the 'Z' behind it.
  slot0[0] = 255;
  slot0[127] = 'Z';  // the next record's length byte
  char text[LOG_RECORD_TEXT_MAX];
  EXPECT_EQ(dexo::log_record_load(*f.fifo->get_buffer(), 0, text), 126u);
  EXPECT_EQ(std::string(text, 126), std::string(126, 'x'));
}

// ---- several writers and readers ---------------------------------------------------------

TEST(FifoStress, MultiKindLosesAndRepeatsNothing) {
  // 12000 records pass through 16 slots, so the writers keep meeting a full FIFO and the counts go
  // round the buffer many times.
  constexpr int WRITERS = 3, READERS = 3, EACH = 4000;
  bound_fifo f(fifo_kind::multi, 16);
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(READERS);
  for (int w = 0; w < WRITERS; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < EACH; ++i) {
        while (!f.write("w" + std::to_string(w) + ":" + std::to_string(i)))
          std::this_thread::yield();
        // Counted only after the record is committed, so the full total means that nothing more
        // will arrive.
        ++written;
      }
    });
  for (int r = 0; r < READERS; ++r)
    threads.emplace_back([&, r] {
      reader rd(*f.fifo);
      for (;;) {
        if (auto s = rd.one()) {
          // Each thread appends only to its own vector, and these are read after the joins, so no
          // lock is needed.
          got[r].push_back(*s);
          continue;
        }
        // The total must be tested before empty(). The other way round, a record committed between
        // the two tests could be left behind.
        if (written.load() == WRITERS * EACH && rd.slave.ops->empty(rd.slave.context))
          break;
        std::this_thread::yield();
      }
    });
  for (auto &t : threads)
    t.join();
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto &v : got)
    for (const auto &s : v) {
      // No text may appear twice, so together with the total of 12000 this proves that no record
      // was lost either.
      EXPECT_TRUE(seen.insert(s).second) << "twice: " << s;
      ++total;
    }
  EXPECT_EQ(total, size_t{WRITERS} * EACH);
}

TEST(FifoStress, OverrideMultiWritersCommitEveryRecordOnce) {
  constexpr int WRITERS = 4, EACH = 3000;
  constexpr uint32_t S = 64;
  bound_fifo f(fifo_kind::override_multi, S);
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::thread watcher([&] {
    reader rd(*f.fifo);
    for (;;) {
      if (auto s = rd.one()) {
        got.push_back(*s);
        continue;
      }
      // Records may still arrive between the failed read and this test, and the watcher may then
      // leave them unread. The checks below ask only for order, not for completeness.
      if (done.load())
        break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < EACH; ++i)
        while (!f.write("w" + std::to_string(w) + ":" + std::to_string(i)))
          std::this_thread::yield();
    });
  for (auto &t : writers)
    t.join();
  // Set once all writers have been joined, so the watcher cannot stop while records are still
  // being written.
  done = true;
  watcher.join();
  // Every claim is committed, in one run.
  EXPECT_EQ(f.counters[0], uint32_t{WRITERS * EACH});
  EXPECT_EQ(f.counters[1], f.counters[0]);
  // An observer may skip overwritten records but sees each writer's records
  // in order and never twice.
  std::vector<int> last(WRITERS, -1);
  for (const auto &s : got) {
    if (s == "<dropped>")
      continue;
    // In "w2:17" the writer is the single digit at index 1 and the record number starts at index
    // 3, so this works for at most ten writers.
    const int w = s[1] - '0', i = std::stoi(s.substr(3));
    EXPECT_GT(i, last[w]) << s;
    last[w] = i;
  }
  reader late(*f.fifo);
  EXPECT_EQ(late.all().size(), S);
}

// ---- the switchable globals --------------------------------------------------------------

DEXO_REGISTER_LOG_SWITCH(7);

TEST(GlobalIo, LogSwitchIsRegisteredBeforeMain) {
  const dexo::global_slist_node *n = dexo::__global_gdata<dexo::global_slist_node>::slist_head;
  ASSERT_NE(n, nullptr);
  // rfind with position 0 matches only at the start of the name, so this is a prefix test.
  EXPECT_EQ(n->name.rfind("dexo_fifo_test.cpp@log_switch::global(", 0), 0u) << n->name;
  auto *value = static_cast<dexo_clog_level *>(n->value->pointer("dexo_clog_level"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->level, 7);
  // The pointer is handed out only for the exact type name; any other name gives null.
  EXPECT_EQ(n->value->pointer("*dexo_clog_level"), nullptr);
  EXPECT_EQ(n->value->pointer("int"), nullptr);
  n->value->input("0x10");
  std::ostringstream out;
  n->value->output(out);
  EXPECT_EQ(out.str(), "16");
  // Input follows the C prefixes: 0x10 is read as 16 and 010, being octal, as 8. Output is
  // decimal.
  n->value->input("010");
  EXPECT_EQ(value->level, 8);
}

}  // namespace dexo_fifo_test
}  // namespace
