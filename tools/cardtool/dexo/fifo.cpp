/*
 * Implements ring-buffer queues in four kinds over counters, record slots and, for the multi
 * kinds, one state per slot. Access goes in pairs: a lock call picks a span of slot indexes, the
 * caller copies records with fifo_store or fifo_load, and the unlock call publishes, frees or
 * checks the span. The simple and multi kinds hold writers back until slots are read; the override
 * kinds ignore readers, who keep a private position and learn afterwards what was overwritten.
 * Counters run freely over 32 bits and are masked only at slot access. fifo_basic hands out these
 * functions through per-kind tables.
 */
#include "dexo/fifo.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace dexo {

namespace {

using std::memory_order_acquire;
using std::memory_order_acq_rel;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

fifo_core *core_of(void *ctx) { return static_cast<fifo_core *>(ctx); }

// Counter words: simple and multi {write, read}; override {claimed, committed, lap}.
enum : int { W = 0, R = 1, CLAIMED = 0, COMMITTED = 1, LAP = 2 };

// The words are plain integers that several sides use at once, so accesses should go through this
// atomic_ref. A const core still allows writes, because const covers the pointer and not the
// counters behind it.
std::atomic_ref<uint32_t> counter(const fifo_core *c, int i) {
  return std::atomic_ref<uint32_t>(c->counters[i]);
}
std::atomic_ref<uint8_t> state(const fifo_core *c, uint32_t k) {
  const fifo_buffer_desc *d = c->desc;
  // Needs a kind with slot states, since bind leaves d->state null when the stride is 0.
  return std::atomic_ref<uint8_t>(d->state[size_t{k & d->mask} * d->stride]);
}
// Masking an index replaces a modulo only if the slot count is a power of two: mask 7 means 8
// slots, and index 13 lands in slot 5.
uint32_t slots(const fifo_core *c) { return c->desc->mask + 1; }

// Lap growth between two counts: the epoch difference, + 15 when negative.
// (15, not 16: so a card's writer does it, and readers follow the card.)
uint32_t lap_step(uint32_t from, uint32_t to) {
  // The epochs become int before the subtraction so that a wrapped count shows up as negative:
  // from epoch 3 to epoch 1 gives -2, which counts as 13.
  const int d = static_cast<int>(to >> DEXO_FIFO_EPOCH_SHIFT) -
                static_cast<int>(from >> DEXO_FIFO_EPOCH_SHIFT);
  return static_cast<uint32_t>(d < 0 ? d + 15 : d);
}

const fifo_buffer_desc *buffer_of(void *ctx) { return core_of(ctx)->desc; }

// ---- simple ----------------------------------------------------------------------------

bool simple_full(void *ctx) {
  const fifo_core *c = core_of(ctx);
  // The unsigned difference stays right when W wraps: W = 2 and R = 0xFFFFFFFE give 4 records.
  return counter(c, W).load(memory_order_acquire) - counter(c, R).load(memory_order_acquire) ==
         slots(c);
}
uint32_t simple_free(void *ctx) {
  const fifo_core *c = core_of(ctx);
  const uint32_t used =
      counter(c, W).load(memory_order_acquire) - counter(c, R).load(memory_order_acquire);
  // The two loads are not one snapshot. If R is seen beyond an older W, the difference wraps to a
  // huge value, and the test turns that into 0 free slots.
  return used >= slots(c) ? 0 : slots(c) - used;
}
// Meant for a single writer: it owns W, so a relaxed load is enough. The acquire load of R pairs
// with the release in simple_read_unlock, so a slot is reused only after the reader has finished
// copying. Nothing is reserved here; a second lock before the unlock returns the same slots. The
// span may be shorter than n, and an empty one returns false.
bool simple_write_lock(void *ctx, fifo_span *span, uint32_t n) {
  const fifo_core *c = core_of(ctx);
  const uint32_t w = counter(c, W).load(memory_order_relaxed);
  const uint32_t r = counter(c, R).load(memory_order_acquire);
  const uint32_t used = w - r;
  span->index = w;
  span->count = used >= slots(c) ? 0 : std::min(slots(c) - used, n);
  return span->count != 0;
}
void simple_write_unlock(void *ctx, const fifo_span *span) {
  // The release makes the record bytes visible before the new count, so a reader that sees W also
  // sees the records.
  counter(core_of(ctx), W).fetch_add(span->count, memory_order_release);
}
bool simple_empty(void *ctx) {
  const fifo_core *c = core_of(ctx);
  return counter(c, R).load(memory_order_acquire) == counter(c, W).load(memory_order_acquire);
}
uint32_t simple_size(void *ctx) {
  const fifo_core *c = core_of(ctx);
  return counter(c, W).load(memory_order_acquire) - counter(c, R).load(memory_order_acquire);
}
// Discards everything stored by moving R up to W. This is a reader-side call and must not run
// between a read lock and its unlock, because the unlock would still add its count and push R past
// W.
void simple_clear(void *ctx) {
  const fifo_core *c = core_of(ctx);
  counter(c, R).store(counter(c, W).load(memory_order_acquire), memory_order_release);
}
// R stays put until the unlock, which keeps the writer out of these slots during the copy.
bool simple_read_lock(void *ctx, fifo_span *span, uint32_t n) {
  const fifo_core *c = core_of(ctx);
  const uint32_t r = counter(c, R).load(memory_order_relaxed);
  const uint32_t w = counter(c, W).load(memory_order_acquire);
  span->index = r;
  span->count = std::min(w - r, n);
  return span->count != 0;
}
// The result is the number of records lost during the copy. It is 0 here because the writer cannot
// enter the span before R moves.
uint32_t simple_read_unlock(void *ctx, const fifo_span *span) {
  // Release: the writer reuses the slots only after the copy.
  counter(core_of(ctx), R).fetch_add(span->count, memory_order_release);
  return 0;
}

// ---- multi: claim by compare-and-swap over slot states -------------------------------

// Claims up to n slots from the claim counter whose state is `want`, not past
// limit_of(start). The scan resumes where it stopped when another side moved
// the counter meanwhile; a start beyond that point gives up.
template <class Limit>
bool claim(const fifo_core *c, int claim_word, uint8_t want, uint32_t n, Limit limit_of,
           fifo_span *span) {
  // With start 10, n 4 and slots 10 to 12 in the wanted state, the scan stops at 13, and the
  // exchange moves the counter from 10 to 13, giving the span {10, 3}. The successful exchange is
  // what makes the span exclusive to this caller.
  std::atomic_ref<uint32_t> claim_counter = counter(c, claim_word);
  uint32_t start = claim_counter.load(memory_order_acquire);
  uint32_t scan = start;
  for (;;) {
    // How far from start the scan may go; none when the other side is behind.
    const int64_t room = limit_of(start, n);
    if (room <= 0)
      return false;
    while (scan - start < room && state(c, scan).load(memory_order_acquire) == want)
      ++scan;
    const uint32_t found = static_cast<uint32_t>(std::min<int64_t>(scan - start, room));
    // The next slot in line is not ready, for example claimed by another side but not finished.
    // Slots behind it are not tried, so spans stay contiguous.
    if (found == 0)
      return false;
    const uint32_t count = std::min(found, n);
    uint32_t expected = start;
    if (claim_counter.compare_exchange_strong(expected, start + count, memory_order_acq_rel,
                                              memory_order_acquire)) {
      *span = {start, count};
      return true;
    }
    // A failed exchange leaves the current counter in expected. With start 10 and scan 13, a
    // counter now at 12 resumes there without checking slot 12 again, while one at 14 returns
    // false. So false can also mean lost competition, not just a full or empty queue.
    if (expected - start > scan - start)
      return false;
    start = expected;
  }
}

// R counts slots claimed by readers, not finished reads. A queue that is not full may therefore
// still refuse a write until the slot state returns to free.
bool multi_full(void *ctx) {
  const fifo_core *c = core_of(ctx);
  const uint32_t used =
      counter(c, W).load(memory_order_acquire) - counter(c, R).load(memory_order_acquire);
  return used >= slots(c);
}
uint32_t multi_free(void *ctx) { return simple_free(ctx); }

// The signed difference gives the distance to one full ring past R: with 8 slots, R = 5 and start
// = 11, two slots remain. W already moves in this call, so a claimed span must be unlocked;
// otherwise readers stop at its first slot, which never becomes stored.
bool multi_write_lock(void *ctx, fifo_span *span, uint32_t n) {
  const fifo_core *c = core_of(ctx);
  const uint32_t s = slots(c);
  n = std::min(s, n);
  return claim(c, W, DEXO_FIFO_SLOT_FREE, n,
               [&](uint32_t start, uint32_t want) {
                 const uint32_t r = counter(c, R).load(memory_order_acquire);
                 const int64_t ahead = static_cast<int32_t>(r + s - start);
                 return std::min<int64_t>(want, ahead);
               },
               span);
}
void mark_stored(const fifo_core *c, const fifo_span *span) {
  // Runs from last to first so that the first slot is marked last. A reader waiting at the front
  // then finds the whole span ready, not just a part of it.
  for (uint32_t i = span->count; i-- > 0;)
    state(c, span->index + i).store(DEXO_FIFO_SLOT_STORED, memory_order_seq_cst);
}
void multi_write_unlock(void *ctx, const fifo_span *span) { mark_stored(core_of(ctx), span); }

// R moves here, before the copy. The slots stay marked stored until multi_read_unlock, and that
// state alone keeps writers out of them meanwhile.
bool multi_read_lock(void *ctx, fifo_span *span, uint32_t n) {
  const fifo_core *c = core_of(ctx);
  return claim(c, R, DEXO_FIFO_SLOT_STORED, n,
               [&](uint32_t start, uint32_t want) {
                 const uint32_t w = counter(c, W).load(memory_order_acquire);
                 const int64_t ahead = static_cast<int32_t>(w - start);
                 return std::min<int64_t>(want, ahead);
               },
               span);
}
uint32_t multi_read_unlock(void *ctx, const fifo_span *span) {
  const fifo_core *c = core_of(ctx);
  for (uint32_t i = 0; i < span->count; ++i)
    state(c, span->index + i).store(DEXO_FIFO_SLOT_FREE, memory_order_release);
  return 0;
}

// ---- override writers ------------------------------------------------------------------

bool override_full(void *) { return false; }
// Reports the full capacity because unread records do not hold a writer back. The multi writer can
// still fail to lock while other writers' claims are open.
uint32_t override_free(void *ctx) { return slots(core_of(ctx)); }

// CLAIMED rises before any byte is overwritten, which tells readers which old records are going.
// With 8 slots, COMMITTED 20 and n = 3, CLAIMED becomes 23: records 12 to 14 are being replaced
// and 15 to 19 are still whole. For one writer, with an unlock before the next lock, since the
// unlock commits everything claimed.
bool override_simple_write_lock(void *ctx, fifo_span *span, uint32_t n) {
  const fifo_core *c = core_of(ctx);
  span->index = counter(c, COMMITTED).load(memory_order_relaxed);
  span->count = std::min(slots(c), n);
  if (span->count == 0)
    return false;
  counter(c, CLAIMED).fetch_add(span->count, memory_order_relaxed);
  // Readers that see the new record bytes see the claim too.
  std::atomic_thread_fence(memory_order_release);
  return true;
}
void override_simple_write_unlock(void *ctx, const fifo_span *span) {
  const fifo_core *c = core_of(ctx);
  // The new COMMITTED is the claim count itself. LAP follows only if the commit entered another
  // epoch, so a reader can briefly see the new count with the old lap.
  const uint32_t k = counter(c, CLAIMED).load(memory_order_relaxed);
  counter(c, COMMITTED).store(k, memory_order_release);
  if (const uint32_t step = lap_step(span->index, k))
    counter(c, LAP).fetch_add(step, memory_order_acq_rel);
}

// The limit is one ring past COMMITTED, not past a reader, so writers wait only for each other and
// two open claims cannot share a slot. With 8 slots, COMMITTED 20 and start 26, at most 2 slots
// can be claimed.
bool override_multi_write_lock(void *ctx, fifo_span *span, uint32_t n) {
  const fifo_core *c = core_of(ctx);
  const uint32_t s = slots(c);
  n = std::min(s, n);
  const bool ok = claim(c, CLAIMED, DEXO_FIFO_SLOT_FREE, n,
                        [&](uint32_t start, uint32_t want) {
                          const uint32_t k = counter(c, COMMITTED).load(memory_order_acquire);
                          const int64_t ahead = static_cast<int32_t>(k + s - start);
                          return std::min<int64_t>(want, ahead);
                        },
                        span);
  if (ok)
    std::atomic_thread_fence(memory_order_release);
  return ok;
}
void override_multi_write_unlock(void *ctx, const fifo_span *span) {
  const fifo_core *c = core_of(ctx);
  // Suppose A holds 10 to 11 and B holds 12 to 13. B finishes first, finds COMMITTED at 10 instead
  // of 12 and leaves its slots marked stored. A then moves COMMITTED to 12, finds B's marks and
  // moves it to 14. The sequentially consistent marks, exchange and loads ensure that B sees A's
  // commit or A sees B's marks; if both missed, B's records would stay uncommitted.
  mark_stored(c, span);
  uint32_t start = span->index, end = span->index + span->count;
  for (;;) {
    uint32_t expected = start;
    // An earlier writer still holds the count: it commits these slots too.
    if (!counter(c, COMMITTED).compare_exchange_strong(expected, end, memory_order_seq_cst))
      return;
    // The count has moved by now, but a writer one ring later still finds these slots stored and
    // cannot claim them until this reset.
    for (uint32_t k = start; k != end; ++k)
      state(c, k).store(DEXO_FIFO_SLOT_FREE, memory_order_release);
    if (const uint32_t step = lap_step(start, end))
      counter(c, LAP).fetch_add(step, memory_order_acq_rel);
    // Later writers that finished first left their slots for this one.
    const uint32_t claimed = counter(c, CLAIMED).load(memory_order_seq_cst);
    uint32_t next = end;
    while (static_cast<int32_t>(claimed - next) > 0 &&
           state(c, next).load(memory_order_seq_cst) == DEXO_FIFO_SLOT_STORED)
      ++next;
    if (next == end)
      return;
    start = end;
    end = next;
  }
}

// ---- override readers ------------------------------------------------------------------

fifo_override_reader *reader_of(void *ctx) { return static_cast<fifo_override_reader *>(ctx); }

struct override_view {
  uint32_t claimed, committed, lap, slots;
};
// The load order matters. A claim precedes its commit, so reading COMMITTED before CLAIMED ensures
// that claimed is not behind committed, and their difference can be used as the number of records
// in flight.
override_view view_of(const fifo_override_reader *o) {
  const fifo_core *c = o->core;
  override_view v;
  v.lap = counter(c, LAP).load(memory_order_acquire);
  v.committed = counter(c, COMMITTED).load(memory_order_acquire);
  v.claimed = counter(c, CLAIMED).load(memory_order_acquire);
  v.slots = slots(c);
  return v;
}
// Both differences are unsigned, so a position or lap ahead of the shared one wraps to a large
// value and fails. The lap catches a reader whose position looks close only because the counter
// has gone round.
bool in_step(const fifo_override_reader *o, const override_view &v) {
  return v.committed - o->position <= v.slots && v.lap - o->lap < 9;
}
void catch_up(fifo_override_reader *o, const override_view &v) {
  o->position = v.committed;
  o->lap = v.lap;
}

const fifo_buffer_desc *override_buffer(void *ctx) { return reader_of(ctx)->core->desc; }
bool override_empty(void *ctx) {
  const fifo_override_reader *o = reader_of(ctx);
  const override_view v = view_of(o);
  return o->position == v.committed && o->lap == v.lap;
}
// Slots being written are subtracted. With 8 slots, position 14, COMMITTED 20 and CLAIMED 23, 6
// records are pending but 3 are in flight, so 5 remain readable.
uint32_t override_size(void *ctx) {
  const fifo_override_reader *o = reader_of(ctx);
  const override_view v = view_of(o);
  const uint32_t in_flight = v.claimed - v.committed;
  uint64_t available = in_step(o, v) ? v.committed - o->position : v.slots;
  if (in_flight + available > v.slots)
    available = in_flight >= v.slots ? 0 : v.slots - in_flight;
  return static_cast<uint32_t>(available);
}
void override_clear(void *ctx) {
  fifo_override_reader *o = reader_of(ctx);
  catch_up(o, view_of(o));
}
// Returns committed records that are still whole and moves the reader's position at once;
// override_read_unlock only checks afterwards. With 8 slots, position 14, COMMITTED 20 and CLAIMED
// 23, 6 + 3 exceeds 8, so reading starts at 20 - 5 = 15 and record 14 is skipped.
bool override_read_lock(void *ctx, fifo_span *span, uint32_t n) {
  fifo_override_reader *o = reader_of(ctx);
  const override_view v = view_of(o);
  const uint32_t pending = v.committed - o->position;
  const uint32_t in_flight = v.claimed - v.committed;
  uint32_t start = o->position;
  int64_t available;
  if (in_step(o, v) && uint64_t{pending} + in_flight <= v.slots) {
    available = pending;
  } else {
    // Writers are reusing slots this reader has not read, or it fell behind:
    // start at the oldest record that is still whole.
    available = int64_t{v.slots} - in_flight;
    if (available > 0) {
      start = v.committed - static_cast<uint32_t>(available);
      // If COMMITTED is only 2 records into its epoch and 5 are available, start lies in the epoch
      // before, so the lap is one less.
      o->lap = v.lap - ((v.committed & DEXO_FIFO_EPOCH_LOW_MASK) < available ? 1 : 0);
    }
  }
  // Either nothing is pending or writers have claimed the whole ring. The reader moves to
  // COMMITTED, which also brings its lap into line.
  if (available <= 0) {
    catch_up(o, v);
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(available, n));
  *span = {start, count};
  o->position = start + count;
  // Reaching the epoch's end exactly counts too, because the new position is then the first of the
  // next epoch. The 64-bit sum cannot wrap.
  if ((start & DEXO_FIFO_EPOCH_LOW_MASK) + uint64_t{count} >= DEXO_FIFO_EPOCH_LOW_MASK + 1ull)
    ++o->lap;
  return true;
}
uint32_t override_read_unlock(void *ctx, const fifo_span *span) {
  // The copy's loads happen before the counters are read again.
  std::atomic_thread_fence(memory_order_acquire);
  // The position is the end of the last locked span, so only that span may be passed. With 8
  // slots, span {15, 5} and CLAIMED now 26, the distance is 26 - 20 = 6, and 5 + 6 - 8 = 3 records
  // are lost. They are the oldest, 15 to 17, so the caller must drop that many from the front of
  // its copy.
  const fifo_override_reader *o = reader_of(ctx);
  const override_view v = view_of(o);
  const uint32_t ahead = v.claimed - o->position;
  const uint32_t distance = ahead <= v.slots && v.lap - o->lap < 9 ? ahead : v.slots;
  if (uint64_t{span->count} + distance > v.slots)
    return v.slots > distance ? span->count - v.slots + distance : span->count;
  return 0;
}

// ---- tables ------------------------------------------------------------------------------

const fifo_observer_vtable NO_OBSERVER_OPS = {nullptr};
// An override observer owns a heap reader and must delete it; for the other kinds the context is
// the core itself, hence the null entry.
const fifo_observer_vtable OVERRIDE_OBSERVER_OPS = {dexo_fifo_override_observer_destroy};

struct kind_info {
  fifo_kind kind;
  const char *name;
  uint32_t magic;
  uint32_t counter_size;
  fifo_master_vtable master;
  fifo_slave_vtable slave;
};

#define DEXO_MASTER_TABLE(k)                                                               \
  {_dexo_fifo_##k##_master_buffer, _dexo_fifo_##k##_master_full,                           \
   _dexo_fifo_##k##_master_free_size, _dexo_fifo_##k##_master_write_lock,                  \
   _dexo_fifo_##k##_master_write_unlock}
#define DEXO_SLAVE_TABLE(k, destroy)                                                           \
  {_dexo_fifo_##k##_slave_buffer, _dexo_fifo_##k##_slave_empty, _dexo_fifo_##k##_slave_size, \
   _dexo_fifo_##k##_slave_clear,  _dexo_fifo_##k##_slave_read_lock,                          \
   _dexo_fifo_##k##_slave_read_unlock, destroy}

// The rows must stay in the order of the fifo_kind values, because info() uses the value as an
// index.
const kind_info KINDS[] = {
    {fifo_kind::simple, "simple", DEXO_FIFO_MAGIC_SIMPLE, DEXO_FIFO_COUNTERS_SIZE,
     DEXO_MASTER_TABLE(simple), DEXO_SLAVE_TABLE(simple, nullptr)},
    {fifo_kind::multi, "multi", DEXO_FIFO_MAGIC_MULTI, DEXO_FIFO_COUNTERS_SIZE,
     DEXO_MASTER_TABLE(multi), DEXO_SLAVE_TABLE(multi, nullptr)},
    {fifo_kind::override_simple, "override_simple", DEXO_FIFO_MAGIC_OVERRIDE_SIMPLE,
     DEXO_FIFO_OVERRIDE_COUNTERS_SIZE, DEXO_MASTER_TABLE(override_simple),
     DEXO_SLAVE_TABLE(override_simple, dexo_fifo_override_observer_destroy)},
    {fifo_kind::override_multi, "override_multi", DEXO_FIFO_MAGIC_OVERRIDE_MULTI,
     DEXO_FIFO_OVERRIDE_COUNTERS_SIZE, DEXO_MASTER_TABLE(override_multi),
     DEXO_SLAVE_TABLE(override_multi, dexo_fifo_override_observer_destroy)},
};
#undef DEXO_MASTER_TABLE
#undef DEXO_SLAVE_TABLE

const kind_info &info(fifo_kind k) { return KINDS[static_cast<int>(k)]; }
bool is_override(fifo_kind k) {
  return k == fifo_kind::override_simple || k == fifo_kind::override_multi;
}

// Works only for storage from allocate, where the counters lie at the very start of the uint64_t
// array.
void release_owned(fifo_core *c) { delete[] reinterpret_cast<uint64_t *>(c->counters); }

}  // namespace

// ---- named operations ----------------------------------------------------------------

#define DEXO_DEFINE_MASTER(k, full, free_size, lock, unlock)                                      \
  const fifo_buffer_desc *_dexo_fifo_##k##_master_buffer(void *ctx) { return buffer_of(ctx); } \
  bool _dexo_fifo_##k##_master_full(void *ctx) { return full(ctx); }                             \
  uint32_t _dexo_fifo_##k##_master_free_size(void *ctx) { return free_size(ctx); }               \
  bool _dexo_fifo_##k##_master_write_lock(void *ctx, fifo_span *span, uint32_t n) {              \
    return lock(ctx, span, n);                                                                   \
  }                                                                                              \
  void _dexo_fifo_##k##_master_write_unlock(void *ctx, const fifo_span *span) { unlock(ctx, span); }
#define DEXO_DEFINE_SLAVE(k, buffer, empty, size, clear, lock, unlock)                            \
  const fifo_buffer_desc *_dexo_fifo_##k##_slave_buffer(void *ctx) { return buffer(ctx); }       \
  bool _dexo_fifo_##k##_slave_empty(void *ctx) { return empty(ctx); }                            \
  uint32_t _dexo_fifo_##k##_slave_size(void *ctx) { return size(ctx); }                          \
  void _dexo_fifo_##k##_slave_clear(void *ctx) { clear(ctx); }                                   \
  bool _dexo_fifo_##k##_slave_read_lock(void *ctx, fifo_span *span, uint32_t n) {               \
    return lock(ctx, span, n);                                                                   \
  }                                                                                              \
  uint32_t _dexo_fifo_##k##_slave_read_unlock(void *ctx, const fifo_span *span) {               \
    return unlock(ctx, span);                                                                    \
  }

// Both override kinds share one set of reader functions, since their readers go by the three
// counters and do not look at slot states.
DEXO_DEFINE_MASTER(simple, simple_full, simple_free, simple_write_lock, simple_write_unlock)
DEXO_DEFINE_MASTER(multi, multi_full, multi_free, multi_write_lock, multi_write_unlock)
DEXO_DEFINE_MASTER(override_simple, override_full, override_free, override_simple_write_lock,
                   override_simple_write_unlock)
DEXO_DEFINE_MASTER(override_multi, override_full, override_free, override_multi_write_lock,
                   override_multi_write_unlock)
DEXO_DEFINE_SLAVE(simple, buffer_of, simple_empty, simple_size, simple_clear, simple_read_lock,
                  simple_read_unlock)
DEXO_DEFINE_SLAVE(multi, buffer_of, simple_empty, simple_size, simple_clear, multi_read_lock,
                  multi_read_unlock)
DEXO_DEFINE_SLAVE(override_simple, override_buffer, override_empty, override_size, override_clear,
                  override_read_lock, override_read_unlock)
DEXO_DEFINE_SLAVE(override_multi, override_buffer, override_empty, override_size, override_clear,
                  override_read_lock, override_read_unlock)
#undef DEXO_DEFINE_MASTER
#undef DEXO_DEFINE_SLAVE

void dexo_fifo_override_observer_destroy(void *ctx) { delete reader_of(ctx); }

// ---- kinds ------------------------------------------------------------------------------

uint32_t fifo_magic(fifo_kind k) { return info(k).magic; }
uint32_t fifo_counter_size(fifo_kind k) { return info(k).counter_size; }
const char *fifo_kind_name(fifo_kind k) { return info(k).name; }

std::optional<fifo_kind> fifo_kind_of_magic(uint32_t magic) {
  for (const kind_info &k : KINDS)
    if (k.magic == magic)
      return k.kind;
  return std::nullopt;
}

std::optional<fifo_kind> fifo_kind_of_name(std::string_view name) {
  for (const kind_info &k : KINDS)
    if (name == k.name)
      return k.kind;
  return std::nullopt;
}

// ---- fifo_basic -------------------------------------------------------------------------

fifo_basic::~fifo_basic() {
  if (core_.release)
    core_.release(&core_);
}

// For 8 slots of 128 bytes with states, 16 + 1024 + 8 = 1048 bytes are needed, or 131 words. The
// array is zeroed, so the counters start out equal. slots must be a nonzero power of two, as slots
// - 1 becomes the mask.
void fifo_basic::allocate(uint32_t slots, uint32_t element_size) {
  const uint32_t stride = fifo_needs_states(kind_) ? 1 : 0;
  // Counters first (16 bytes covers both sizes), then records, then states.
  const size_t bytes = 16 + size_t{slots} * element_size + size_t{slots} * stride;
  auto *storage = new uint64_t[(bytes + 7) / 8]();
  auto *base = reinterpret_cast<uint8_t *>(storage);
  bind(base + 16, stride ? base + 16 + size_t{slots} * element_size : nullptr,
       reinterpret_cast<uint32_t *>(base), slots - 1, element_size, stride);
  // Must follow bind, which clears release so that storage supplied from outside is not freed by
  // the destructor.
  core_.release = release_owned;
}

void fifo_basic::bind(uint8_t *buffer, uint8_t *state, uint32_t *counters, uint32_t mask,
                      uint32_t element_size, uint32_t stride) {
  desc_ = {buffer, stride ? state : nullptr, mask, element_size, stride};
  // The core points into this same object, so a fifo must keep its address while the core is in
  // use.
  core_.desc = &desc_;
  core_.counters = counters;
  core_.release = nullptr;
}

const fifo_buffer_desc *fifo_basic::get_buffer() const { return &desc_; }

// Override kinds have no shared read counter; the position comes from the observer's reader, or is
// 0 without one.
void fifo_basic::get_wr(const fifo_observer &observer, uint32_t *wr, uint32_t *rd) const {
  if (!is_override(kind_)) {
    *wr = counter(&core_, W).load(memory_order_acquire);
    *rd = counter(&core_, R).load(memory_order_acquire);
    return;
  }
  *wr = counter(&core_, COMMITTED).load(memory_order_acquire);
  *rd = observer.context ? reader_of(observer.context)->position : 0;
}

void fifo_basic::show(const fifo_observer &observer, std::ostream &out) const {
  static const char *const TYPE_LABELS[] = {
      "fifo_simple type:          ", "fifo_multi type:           ",
      "fifo_override_simple type: ", "fifo_override_multi type:  "};
  out << TYPE_LABELS[static_cast<int>(kind_)] << element_.name() << "\n";
  out << "fifo capacity:             " << slot_count() << "\n";
  if (!is_override(kind_)) {
    const uint32_t w = counter(&core_, W).load(memory_order_acquire);
    const uint32_t r = counter(&core_, R).load(memory_order_acquire);
    out << "fifo size:                 " << w - r << "\n";
    out << "write pointer:             " << w << "\n";
    out << "read  pointer:             " << r << "\n";
    return;
  }
  const auto *reader = static_cast<fifo_override_reader *>(observer.context);
  const uint32_t claimed = counter(&core_, CLAIMED).load(memory_order_acquire);
  const uint32_t committed = counter(&core_, COMMITTED).load(memory_order_acquire);
  const uint32_t lap = counter(&core_, LAP).load(memory_order_acquire);
  out << "fifo size:                 " << (reader ? override_size(observer.context) : 0) << "\n";
  out << "write pointer:             done:" << committed << ", cnt:" << lap
      << ", req:" << claimed - committed << "\n";
  out << "read  pointer:             done:" << (reader ? reader->position : 0)
      << ", cnt:" << (reader ? reader->lap : 0) << "\n";
}

void fifo_basic::to_shared_hdr(dexo_fifo_shared_hdr_t *hdr, const char *name) const {
  // The copy below stops one byte short of the name field, so this clearing provides its
  // terminator.
  std::memset(hdr, 0, sizeof *hdr);
  std::strncpy(hdr->name, name ? name : "", sizeof hdr->name - 1);
  // Offsets as address differences: the header need not lie in the object
  // that holds the records, and pointers into two objects do not subtract.
  const auto offset_of = [at = reinterpret_cast<uintptr_t>(hdr)](const void *p) {
    // The cast to a signed type makes records that lie below the header come out as a negative
    // offset: header at 0x2000 and records at 0x1F00 give -256.
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) - at);
  };
  hdr->magic = fifo_magic(kind_);
  hdr->format = DEXO_FIFO_FORMAT;
  hdr->buffer_offset = offset_of(desc_.buffer);
  hdr->slot_count = slot_count();
  hdr->element_size = desc_.element_size;
  hdr->state_stride = desc_.stride;
  hdr->counter_offset = offset_of(core_.counters);
  hdr->counter_size = fifo_counter_size(kind_);
}

// The handle points at core_ and a static table, so the fifo must outlive it.
fifo_master fifo_basic::on_get_master(const std::type_info &) {
  return {&core_, &info(kind_).master};
}

fifo_observer fifo_basic::on_get_observer() {
  if (!is_override(kind_))
    return {&core_, &NO_OBSERVER_OPS};
  auto *reader = new fifo_override_reader;
  reader->core = &core_;
  return {reader, &OVERRIDE_OBSERVER_OPS};
}

// The slave borrows the observer's context: a reader for override kinds, the core for the others.
// The functions cast it unchecked, so the observer must come from a fifo of the same sort. With
// override kinds both tables can delete that one reader, so it may be destroyed through only one
// of them.
fifo_slave fifo_basic::on_get_slave(const fifo_observer &observer, const std::type_info &) {
  return {observer.context, &info(kind_).slave};
}

std::unique_ptr<fifo_basic> bind_log_fifo(fifo_kind kind, uint8_t *buffer, uint8_t *state,
                                          uint32_t *counters, uint32_t mask, uint32_t stride) {
  using rec = log_buffer<127>;
  // A value outside the four kinds, possible through a cast, leaves the switch and yields a null
  // pointer.
  switch (kind) {
    case fifo_kind::simple:
      return std::make_unique<fifo_bind_buffer<fifo_simple<rec>>>(buffer, state, counters, mask,
                                                                  LOG_RECORD_SIZE, stride);
    case fifo_kind::multi:
      return std::make_unique<fifo_bind_buffer<fifo_multi<rec>>>(buffer, state, counters, mask,
                                                                 LOG_RECORD_SIZE, stride);
    case fifo_kind::override_simple:
      return std::make_unique<fifo_bind_buffer<fifo_override_simple<rec>>>(
          buffer, state, counters, mask, LOG_RECORD_SIZE, stride);
    case fifo_kind::override_multi:
      return std::make_unique<fifo_bind_buffer<fifo_override_multi<rec>>>(
          buffer, state, counters, mask, LOG_RECORD_SIZE, stride);
  }
  return nullptr;
}

// ---- record bytes -------------------------------------------------------------------------

namespace {
uint8_t *slot_at(const fifo_buffer_desc &d, uint32_t index) {
  return d.buffer + size_t{index & d.mask} * d.element_size;
}
}  // namespace

// Override readers may copy a slot while it is being rewritten, so bytes are moved as relaxed
// atomics to avoid a data race. A record can still come out mixed; override_read_unlock reports
// such records as lost. Input beyond the element size is cut off.
void fifo_store(const fifo_buffer_desc &d, uint32_t index, const void *src, size_t n) {
  uint8_t *to = slot_at(d, index);
  const auto *from = static_cast<const uint8_t *>(src);
  n = std::min<size_t>(n, d.element_size);
  for (size_t i = 0; i < n; ++i)
    std::atomic_ref<uint8_t>(to[i]).store(from[i], memory_order_relaxed);
}

void fifo_load(const fifo_buffer_desc &d, uint32_t index, void *dst, size_t n) {
  uint8_t *from = slot_at(d, index);
  auto *to = static_cast<uint8_t *>(dst);
  n = std::min<size_t>(n, d.element_size);
  for (size_t i = 0; i < n; ++i)
    to[i] = std::atomic_ref<uint8_t>(from[i]).load(memory_order_relaxed);
}

// The record is a length byte followed by the text, so "abc" stores 4 bytes. Longer text is cut to
// LOG_RECORD_TEXT_MAX, and bytes after the text keep their old content.
void log_record_store(const fifo_buffer_desc &d, uint32_t index, std::string_view text) {
  uint8_t rec[LOG_RECORD_SIZE];
  const size_t n = std::min<size_t>(text.size(), LOG_RECORD_TEXT_MAX);
  rec[0] = static_cast<uint8_t>(n);
  std::memcpy(rec + 1, text.data(), n);
  fifo_store(d, index, rec, n + 1);
}

// Writes no terminator; the caller needs room for LOG_RECORD_TEXT_MAX characters and must use the
// returned length. The length is taken from the first load only, so a record rewritten between the
// two loads cannot change how much is copied.
size_t log_record_load(const fifo_buffer_desc &d, uint32_t index, char *text) {
  uint8_t length = 0;
  fifo_load(d, index, &length, 1);
  // A length byte above 126 still ends at the record's end.
  const size_t n = std::min<size_t>(length, LOG_RECORD_TEXT_MAX);
  uint8_t rec[LOG_RECORD_SIZE];
  fifo_load(d, index, rec, n + 1);
  std::memcpy(text, rec + 1, n);
  return n;
}

}  // namespace dexo
