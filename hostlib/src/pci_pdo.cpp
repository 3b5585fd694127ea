// Process-image buffer schemes: the five areas of a channel, their operation
// tables, the copies between host images and the card's physical layout, and
// the host half of the triple-buffer and shadow handshakes with the card.
#include "ravn/pci_pdo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#if defined(__ELF__)
#include <dlfcn.h>
#include <link.h>
#endif

#include "ravn/api_status.h"
#include "ravn/layout/shadow_copy.h"
#include "ravn/pci_if.h"
#include "ravn/pi_map.h"
#include "card_copy.h"
#include "driver_lock.h"

namespace {

using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

std::atomic_ref<uint32_t> word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }

constexpr uint32_t kPhysicalBits = PDO_SLOT_SIZE * 8;
constexpr uint32_t kLogicalBits = PI_HOST_IMAGE_SIZE * 8;
constexpr uint32_t kDmaTimeoutMs = 1000;
// A version 3 input take that saw the card publish while it claimed a slot
// looks again this often before it leaves the previous image in place.
constexpr int kInputTakeRounds = 3;

// Words of a triple buffer: [0] the publisher's counter, then the two words.
enum : size_t { kCount = 0, kFirst = 1, kSecond = 2 };

using area_lock = driver_lock_guard;

// The copy information can be used for a card copy: loaded and within the
// card's slots and the host image.
int info_usable(const pi_complete_info *info) {
  if (!info || !info->copy || info->copy == __pi_complete_copy_not_init) return PCI_ECAT_NOT_IMPLEMENTED;
  if (info->phy_size > PDO_SLOT_SIZE || info->copy_size > PI_HOST_IMAGE_SIZE)
    return PCI_ECAT_REGION_OUT_OF_PI;
  return 0;
}

// Copies between a caller's buffer and a host image: the library's copy, which
// moves a 4 KiB image in about half the time of the C library's string move
// (std::memcpy, inlined with the image's bound known, becomes that string move).
void image_copy(void *dst, const void *src, size_t n) { memcpy_fast(dst, src, n); }

// [offset, offset + length) of a host image, the length cut to the image.
bool image_range(uint32_t offset, uint32_t *length) {
  if (offset >= PI_HOST_IMAGE_SIZE) return false;
  *length = std::min(*length, PI_HOST_IMAGE_SIZE - offset);
  return true;
}

uint32_t clear_length(uint32_t length, const pi_complete_info *info) {
  return length == PI_CLEAR_COPY_SIZE ? (info ? info->copy_size : 0) : length;
}

void card_write(const pi_complete_info *info, uint8_t *card, const uint8_t *host, uint32_t n) {
  if (info->dma_enabled &&
      CDMA_WriteDataToDevice(info->dma_fd, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(card) - info->dma_card_base),
                             host, n, kDmaTimeoutMs) == 0)
    return;
  memcpy_fast(card, host, n);
}

bool dma_read(const pi_complete_info *info, uint8_t *host, const uint8_t *card, uint32_t n) {
  return info->dma_enabled &&
         CDMA_ReadDataFromDevice(info->dma_fd, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(card) - info->dma_card_base),
                                 host, n, kDmaTimeoutMs) == 0;
}

void card_read(const pi_complete_info *info, uint8_t *host, const uint8_t *card, uint32_t n) {
  if (!dma_read(info, host, card, n)) memcpy_fast(host, card, n);
}

// Card memory the card may be writing while it is read (the output shadow, an
// input slot): relaxed atomic words, whole or torn, that a counter then judges.
void shadow_read(const pi_complete_info *info, uint8_t *host, const uint8_t *card, uint32_t n) {
  if (!dma_read(info, host, card, n)) ravn::layout::shadow_copy(host, card, n);
}

// The same for an input slot into the staging buffer, the handle's own
// memory used under the area's lock: vector loads where the processor has
// them (a quarter of the time of relaxed words at 4 KiB).
void slot_read(const pi_complete_info *info, uint8_t *staging, const uint8_t *slot, uint32_t n) {
  if (!dma_read(info, staging, slot, n)) ravn_card_read(staging, slot, n);
}

// Each listed slave's bits between the two layouts. A pair that would reach
// outside the physical image or the host image is skipped and reported.
template <bool kToPhysical>
int copy_pairs(const pi_complete_info *info, uint8_t *physical, uint8_t *logical) {
  if (const int st = info_usable(info)) return st;
  const uint32_t physical_bits = info->phy_size * 8;
  int status = 0;
  for (const PI_LOGIC_NODE *e = info->list_begin; e && e < info->list_end; ++e) {
    const PI_LOGIC_NODE node = *e;
    if (node.slave >= PI_INFO_MAX_SLAVES) {
      status = PCI_ECAT_REGION_OUT_OF_PI;
      continue;
    }
    const PI_RANGE range = info->ranges[node.slave];
    if (range.bit_size == 0) continue;
    if (uint32_t{range.bit_offset} + range.bit_size > physical_bits ||
        uint32_t{node.addr} + range.bit_size > kLogicalBits) {
      status = PCI_ECAT_REGION_OUT_OF_PI;
      continue;
    }
    if (kToPhysical)
      ecat_bitmemcpy(physical, range.bit_offset, logical, node.addr, range.bit_size);
    else
      ecat_bitmemcpy(logical, node.addr, physical, range.bit_offset, range.bit_size);
  }
  return status;
}

}  // namespace

// ---- slot choice ----------------------------------------------------------------------

const uint8_t select6[24] = {
    1, 1, 1, 1, 1, 2, 1, 0,  // H & 3 = 0
    2, 2, 2, 2, 2, 0, 0, 0,  // H & 3 = 1
    0, 0, 0, 0, 1, 0, 0, 0,  // H & 3 = 2
};
const uint8_t __buff3p_select[9] = {1, 2, 1, 2, 0, 0, 1, 0, 0};

// The library's own names for its exported tables. On ELF the exported names stay
// open to a caller's program (a copy relocation must remain the one object the
// caller compares pointers with), so a program's unrelated global of the same name
// could stand in for them; these hidden aliases cannot. A DLL binds its own.
#if defined(__ELF__)
#define RAVN_OWN_ALIAS(name) __attribute__((alias(#name), visibility("hidden")))
extern "C" const uint8_t own_select6[24] RAVN_OWN_ALIAS(select6);
extern "C" const uint8_t own_buff3p_select[9] RAVN_OWN_ALIAS(__buff3p_select);
#else
static const uint8_t (&own_select6)[24] = select6;
static const uint8_t (&own_buff3p_select)[9] = __buff3p_select;
#endif

namespace {
// Lowest slot that is neither a nor b (values above 2 exclude nothing).
uint32_t free_slot(uint32_t a, uint32_t b) {
  for (uint32_t s = 0; s < PDO_SLOT_COUNT; ++s)
    if (s != a && s != b) return s;
  return 0;
}
}  // namespace

namespace {
uint32_t slot6(uint32_t h, uint32_t k) {
  const uint32_t last = h & PDO_TB_SLOT_MASK;
  if (last < PDO_SLOT_COUNT) return own_select6[last * 8 + (k & 7)];
  // No valid last publish: keep off the slot the card reads, if any.
  return free_slot(k & PDO_TB_CARD_BUSY ? k & PDO_TB_SLOT_MASK : PDO_SLOT_COUNT, PDO_SLOT_COUNT);
}

uint32_t slot3(uint32_t h, uint32_t k) {
  if (h < PDO_SLOT_COUNT && k < PDO_SLOT_COUNT) return own_buff3p_select[h * 3 + k];
  return free_slot(h, k);
}
}  // namespace

uint32_t pi_tb_output_slot6(uint32_t h, uint32_t k) { return slot6(h, k); }
uint32_t pi_tb_output_slot3(uint32_t h, uint32_t k) { return slot3(h, k); }

// ---- handshakes -------------------------------------------------------------------------
//
// The host's word store that ends a publish and the next publish's load of
// the card word pair with the card's store of its word and its second load of
// the host word: a store-then-load handshake, seq_cst on both sides. Nothing
// else needs a full barrier. Publishes run under the area's lock, so the host
// word and the publish count have one writer at a time.

namespace {
// Relaxed load: one writer. Release store: a reader that sees the count
// also sees the publish it counts.
void count_publish(uint32_t *words) {
  auto count = word(words[kCount]);
  count.store(count.load(memory_order_relaxed) + 1, memory_order_release);
}

template <class Put>
void publish6(uint32_t *words, Put &&put) {
  auto host = word(words[kFirst]);
  // Relaxed: the host word has one writer, this thread under the area lock.
  const uint32_t h = host.load(memory_order_relaxed);
  // seq_cst: the load half of the handshake; an acquire load could still see
  // a card word older than the card's look at the last publish's host word.
  const uint32_t k = word(words[kSecond]).load(memory_order_seq_cst);
  const uint32_t slot = slot6(h, k);
  // The started mark goes before the slot's data. The slot is never the one
  // the card may hold (H's or K's), so the card needs no more than that:
  // a relaxed store and a release fence, which orders it before the copy.
  host.store(h + PDO_TB_COUNTER_STEP, memory_order_relaxed);
  std::atomic_thread_fence(memory_order_release);
  put(slot);
  // seq_cst: release for the slot's data, and the store half of the
  // handshake; a release store could stay unseen by the card past the next
  // publish's load of its word, which would then pick the slot the card holds.
  host.store(((h & PDO_TB_COUNTER_MASK) + 2 * PDO_TB_COUNTER_STEP) | slot | (k & PDO_TB_ECHO_MASK),
             memory_order_seq_cst);
  count_publish(words);
}

template <class Put>
void publish3(uint32_t *words, Put &&put) {
  auto host = word(words[kFirst]);
  // Relaxed, seq_cst and seq_cst for the reasons publish6 gives.
  const uint32_t h = host.load(memory_order_relaxed);
  const uint32_t k = word(words[kSecond]).load(memory_order_seq_cst);
  const uint32_t slot = slot3(h, k);
  put(slot);
  host.store(slot, memory_order_seq_cst);
  count_publish(words);
}

template <class Take>
bool take6(uint32_t *words, Take &&take) {
  auto card = word(words[kFirst]);
  auto host = word(words[kSecond]);
  // Acquire: the slot's data and the echo of a hold request come with W; no
  // store of this take goes before it, so there is no handshake to order.
  const uint32_t w = card.load(memory_order_acquire);
  // Relaxed: the host word has one writer, this thread under the area lock.
  const uint32_t r = host.load(memory_order_relaxed);
  const uint32_t s = w & PDO_TB_SLOT_MASK;
  const uint32_t g = w & PDO_TB_COUNTER_MASK;
  const uint32_t accept = g | (r & PDO_TB_RETRY_COUNT_MASK) | s;

  auto settle = [&](uint32_t *w2) {
    std::atomic_thread_fence(memory_order_acquire);  // the copy before the second look
    *w2 = card.load(memory_order_acquire);
    return (*w2 & PDO_TB_COUNTER_MASK) - g;
  };
  auto retry_value = [&](uint32_t w2) {
    return (w2 & PDO_TB_COUNTER_MASK) | ((r + PDO_TB_RETRY_COUNT_STEP) & PDO_TB_RETRY_COUNT_MASK) |
           PDO_TB_HOST_RETRY | (w2 & PDO_TB_SLOT_MASK);
  };

  if (r & PDO_TB_HOST_RETRY) {
    if (s >= PDO_SLOT_COUNT) return false;
    take(s);
    uint32_t w2;
    if (settle(&w2) <= PDO_TB_INPUT_LIMIT) {
      host.store(accept, memory_order_release);
      return true;
    }
    // The card has not yet echoed the hold request: wait for it.
    if ((r ^ w2) & PDO_TB_ECHO_MASK) return false;
    // Echoed: the card keeps off the held slot, so it can be copied safely.
    const uint32_t held = r & PDO_TB_SLOT_MASK;
    if (held >= PDO_SLOT_COUNT) return false;
    take(held);
    host.store(retry_value(w2), memory_order_release);
    return true;
  }

  // Nothing new: same slot and the card's counter has not moved since the
  // host accepted it (the slot alone repeats after three publishes).
  if ((r & PDO_TB_SLOT_MASK) == s && (r & PDO_TB_COUNTER_MASK) == g) return false;
  if (s >= PDO_SLOT_COUNT) return false;
  take(s);
  uint32_t w2;
  const uint32_t moved = settle(&w2);
  const uint32_t limit =
      ((w ^ r) & PDO_TB_ECHO_MASK) == 0 ? PDO_TB_INPUT_LIMIT_ECHOED : PDO_TB_INPUT_LIMIT;
  if (moved <= limit) {
    host.store(accept, memory_order_release);
    return true;
  }
  host.store(retry_value(w2), memory_order_release);
  return false;
}

template <class Take>
bool take3(uint32_t *words, Take &&take) {
  auto count = word(words[kCount]);
  auto card = word(words[kFirst]);
  auto host = word(words[kSecond]);
  for (int round = 0; round < kInputTakeRounds; ++round) {
    // Acquire, both: had the first seen a publish's count, the second would
    // see that publish's W, so a count it missed belongs to a later publish;
    // and the slot's data comes with W.
    const uint32_t before = count.load(memory_order_acquire);
    const uint32_t w = card.load(memory_order_acquire);
    if (w >= PDO_SLOT_COUNT) return false;
    if (round == 0 && w == host.load(memory_order_relaxed)) return false;
    // seq_cst, the store and the load after it: the host's half of the
    // handshake with the card's count rise and its next load of R.
    host.store(w, memory_order_seq_cst);
    // The card can reuse slot w only in a publish that loaded the host word
    // before the store above, and such a publish follows one that completed
    // after W was loaded. None completed: slot w is safe until the next take.
    if (count.load(memory_order_seq_cst) != before) continue;
    take(w);
    return true;
  }
  return false;
}

}  // namespace

// The exported handshakes, for the tools and tests that supply their own copy;
// the schemes below use the templates with theirs inlined.
void pi_tb_output_publish6(uint32_t *words, pi_tb_slot_fn put, void *user) {
  publish6(words, [&](uint32_t slot) { put(user, slot); });
}

void pi_tb_output_publish3(uint32_t *words, pi_tb_slot_fn put, void *user) {
  publish3(words, [&](uint32_t slot) { put(user, slot); });
}

bool pi_tb_input_take6(uint32_t *words, pi_tb_slot_fn take, void *user) {
  return take6(words, [&](uint32_t slot) { take(user, slot); });
}

bool pi_tb_input_take3(uint32_t *words, pi_tb_slot_fn take, void *user) {
  return take3(words, [&](uint32_t slot) { take(user, slot); });
}

// ---- copy functions -------------------------------------------------------------------

int __pi_complete_copy_logic_2_phy(const pi_complete_info *info, void *physical, void *logical) {
  return copy_pairs<true>(info, static_cast<uint8_t *>(physical), static_cast<uint8_t *>(logical));
}

int __pi_complete_copy_phy_2_logic(const pi_complete_info *info, void *physical, void *logical) {
  return copy_pairs<false>(info, static_cast<uint8_t *>(physical), static_cast<uint8_t *>(logical));
}

int __pi_complete_copy_cache_2_phy(const pi_complete_info *info, void *card, void *host) {
  if (const int st = info_usable(info)) return st;
  card_write(info, static_cast<uint8_t *>(card), static_cast<const uint8_t *>(host), info->phy_size);
  return 0;
}

int __pi_complete_copy_phy_2_cache(const pi_complete_info *info, void *card, void *host) {
  if (const int st = info_usable(info)) return st;
  card_read(info, static_cast<uint8_t *>(host), static_cast<const uint8_t *>(card), info->phy_size);
  return 0;
}

int __pi_complete_copy_not_init(const pi_complete_info *, void *, void *) {
  return PCI_ECAT_NOT_IMPLEMENTED;
}

// ---- masked write ---------------------------------------------------------------------

void pi_masked_write(uint8_t *image, const uint8_t *data, const uint8_t *mask, uint32_t length) {
  if (!mask) {
    image_copy(image, data, length);
    return;
  }
  uint32_t i = 0;
#if defined(__GNUC__)
  // Sixteen bytes at a time: the byte loop below is vectorised only at -O3
  // (it would need a run-time overlap check), not in the default -O2 build.
  using lane = uint64_t __attribute__((vector_size(16)));
  for (; length - i >= sizeof(lane); i += sizeof(lane)) {
    lane v, d, m;
    std::memcpy(&v, data + i, sizeof v);
    std::memcpy(&d, image + i, sizeof d);
    std::memcpy(&m, mask + i, sizeof m);
    d = (m & v) | (~m & d);
    std::memcpy(image + i, &d, sizeof d);
  }
#endif
  for (; i < length; ++i)
    image[i] = static_cast<uint8_t>((mask[i] & data[i]) | (~mask[i] & image[i]));
}

namespace {

int image_write(uint8_t *image, uint32_t offset, uint32_t length, const uint8_t *data,
                const uint8_t *mask) {
  if (!image_range(offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  if (length && !data) return PCI_ECAT_INVALID_ARGUMENT;
  pi_masked_write(image + offset, data, mask, length);
  return 0;
}

int image_read(const uint8_t *image, uint32_t offset, uint32_t length, uint8_t *destination) {
  if (!image_range(offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  if (length && !destination) return PCI_ECAT_INVALID_ARGUMENT;
  image_copy(destination, image + offset, length);
  return 0;
}

int image_clear(uint8_t *image, uint32_t offset, uint32_t length) {
  if (!image_range(offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  std::memset(image + offset, 0, length);
  return 0;
}

}  // namespace

// ---- normal scheme ----------------------------------------------------------------

int _pi_buff_normal_write(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                          const uint8_t *mask, pi_complete_info *) {
  return image_write(static_cast<pi_buff_normal_ctx *>(c)->cache, offset, length, data, mask);
}

int _pi_buff_normal_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                         pi_complete_info *) {
  return image_read(static_cast<pi_buff_normal_ctx *>(c)->cache, offset, length, destination);
}

uint8_t *_pi_buff_normal_nmap(void *c) { return static_cast<pi_buff_normal_ctx *>(c)->cache; }

int _pi_buff_normal_clear(void *c, uint32_t offset, uint32_t length, pi_complete_info *info) {
  return image_clear(static_cast<pi_buff_normal_ctx *>(c)->cache, offset, clear_length(length, info));
}

// With a logical map the queues carry the physical image in piNormalBuff;
// without one they use the host image itself.
int _pi_buff_normal_transition(void *c, pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_normal_ctx *>(c);
  if (!info || !info->logic_mapping) return 0;
  return info->copy(info, ctx->buff, ctx->cache);
}

// ---- write-first scheme (SHADOW_OUTPUT) ---------------------------------------------

void _pi_buff_write_first_destroy(void *) {}

int _pi_buff_write_first_write(void *, uint32_t, uint32_t, const uint8_t *, const uint8_t *,
                               pi_complete_info *) {
  return PCI_ECAT_NOT_SUPPORTED;
}

int _pi_buff_write_first_clear(void *, uint32_t, uint32_t, pi_complete_info *) {
  return PCI_ECAT_NOT_SUPPORTED;
}

int _pi_buff_write_first_transition(void *, pi_complete_info *) { return PCI_ECAT_NOT_SUPPORTED; }

uint8_t *_pi_buff_write_first_nmap(void *c) {
  return static_cast<pi_buff_write_first_ctx *>(c)->image;
}

// Copies the card's output shadow under its sequence counter. A card that
// stops while its counter is odd costs at most the handle's time-out.
int _pi_buff_write_first_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                              pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_write_first_ctx *>(c);
  if (!ctx->workcnt) return PCI_ECAT_GENERAL_ERROR;
  if (!image_range(offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  auto count = word(*ctx->workcnt);
  if (count.load(memory_order_acquire) != ctx->last) {
    if (const int st = info_usable(info)) return st;
    using clock = std::chrono::steady_clock;
    const uint32_t timeout = ctx->timeout_ms ? *ctx->timeout_ms : PI_DEFAULT_TIMEOUT_MS;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout);
    uint8_t *target = info->logic_mapping ? ctx->physical : ctx->image;
    for (unsigned spins = 0;; ++spins) {
      const uint32_t begin = count.load(memory_order_acquire);
      if ((begin & 1) == 0) {
        shadow_read(info, target, ctx->shadow, info->phy_size);
        std::atomic_thread_fence(memory_order_acquire);
        if (count.load(memory_order_relaxed) == begin) {
          ctx->last = begin;
          break;
        }
      }
      if (clock::now() >= deadline) return PCI_ERR_RECV_TIMEOUT;
      // The card writes the shadow in microseconds; beyond that, stop spinning.
      if (spins < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (info->logic_mapping) {
      const int st = __pi_complete_copy_phy_2_logic(info, ctx->physical, ctx->image);
      if (st) return st;
    }
  }
  if (length && !destination) return PCI_ECAT_INVALID_ARGUMENT;
  image_copy(destination, ctx->image + offset, length);
  return 0;
}

// ---- 3p master scheme (FAST_OUTPUT) --------------------------------------------------

void _pi_buff_3p_master_destroy(void *) {}

int _pi_buff_3p_master_write_cycle(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                                   const uint8_t *mask, pi_complete_info *) {
  auto *ctx = static_cast<pi_buff_3p_master_ctx *>(c);
  if (const int st = image_write(ctx->image, offset, length, data, mask)) return st;
  word(*ctx->pending).store(1, memory_order_release);
  return 0;
}

// Direct access: the image goes to the card inside the caller's lock.
int _pi_buff_3p_master_write(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                             const uint8_t *mask, pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_3p_master_ctx *>(c);
  if (const int st = _pi_buff_3p_master_write_cycle(c, offset, length, data, mask, info)) return st;
  return ctx->buff->ops->transition(c, info);
}

int _pi_buff_3p_master_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                            pi_complete_info *) {
  return image_read(static_cast<pi_buff_3p_master_ctx *>(c)->image, offset, length, destination);
}

uint8_t *_pi_buff_3p_master_nmap(void *c) { return static_cast<pi_buff_3p_master_ctx *>(c)->image; }

int _pi_buff_3p_master_clear(void *c, uint32_t offset, uint32_t length, pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_3p_master_ctx *>(c);
  if (const int st = image_clear(ctx->image, offset, clear_length(length, info))) return st;
  word(*ctx->pending).store(1, memory_order_release);
  return ctx->buff->ops->transition(c, info);
}

namespace {

// With a logical map the staging buffer already holds the physical image;
// without one the plain copy goes straight to the card (the information was
// checked above). The publish is a template, so this copy is inlined into it.
template <bool kVersion3>
int master_transition(void *c, pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_3p_master_ctx *>(c);
  auto pending = word(*ctx->pending);
  if (pending.load(memory_order_acquire) == 0) return 0;
  if (const int st = info_usable(info)) return st;
  // Everything that can fail happens before the card sees a word move.
  if (info->logic_mapping) {
    if (const int st = info->copy(info, ctx->staging, ctx->image)) return st;
  }
  auto put = [ctx, info](uint32_t slot) {
    uint8_t *card = ctx->slot0 + static_cast<size_t>(slot) * ctx->stride;
    if (info->logic_mapping)
      card_write(info, card, ctx->staging, info->phy_size);
    else if (info->copy == __pi_complete_copy_cache_2_phy)
      card_write(info, card, ctx->image, info->phy_size);
    else
      info->copy(info, card, ctx->image);
  };
  if constexpr (kVersion3)
    publish3(ctx->words, put);
  else
    publish6(ctx->words, put);
  pending.store(0, memory_order_release);
  return 0;
}

}  // namespace

int _pi_buff_3p_master_transition_pdo_compatible_6(void *c, pi_complete_info *info) {
  return master_transition<false>(c, info);
}

int _pi_buff_3p_master_transition_pdo_compatible_3(void *c, pi_complete_info *info) {
  return master_transition<true>(c, info);
}

void _pi_buff_3p_master_force_update(void *context) {
  word(*static_cast<pi_buff_3p_master_ctx *>(context)->pending).store(1, memory_order_release);
}

// ---- 3p slave scheme (SHADOW_INPUT) -------------------------------------------------

void _pi_buff_3p_slave_destroy(void *) {}

int _pi_buff_3p_slave_write(void *, uint32_t, uint32_t, const uint8_t *, const uint8_t *,
                            pi_complete_info *) {
  return PCI_ECAT_NOT_SUPPORTED;
}

int _pi_buff_3p_slave_clear(void *, uint32_t, uint32_t, pi_complete_info *) {
  return PCI_ECAT_NOT_SUPPORTED;
}

int _pi_buff_3p_slave_read_cycle(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                                 pi_complete_info *) {
  return image_read(static_cast<pi_buff_3p_slave_ctx *>(c)->image, offset, length, destination);
}

// Direct access: take the newest input first, inside the caller's lock.
int _pi_buff_3p_slave_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                           pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_3p_slave_ctx *>(c);
  if (const int st = ctx->buff->ops->transition(c, info)) return st;
  return _pi_buff_3p_slave_read_cycle(c, offset, length, destination, info);
}

uint8_t *_pi_buff_3p_slave_nmap(void *c) { return static_cast<pi_buff_3p_slave_ctx *>(c)->image; }

namespace {

// Returns 0 also when nothing was delivered: a direct read then returns the
// image of the last delivery. The card may be rewriting the slot it copies:
// the take's counters reject such a copy.
template <bool kVersion3>
int slave_transition(void *c, pi_complete_info *info) {
  auto *ctx = static_cast<pi_buff_3p_slave_ctx *>(c);
  if (const int st = info_usable(info)) return st;
  auto take = [ctx, info](uint32_t slot) {
    slot_read(info, ctx->staging, ctx->slot0 + static_cast<size_t>(slot) * ctx->stride, info->phy_size);
  };
  if (!(kVersion3 ? take3(ctx->words, take) : take6(ctx->words, take))) return 0;
  if (info->logic_mapping) return info->copy(info, ctx->staging, ctx->image);
  memcpy_fast(ctx->image, ctx->staging, info->phy_size);
  return 0;
}

}  // namespace

int _pi_buff_3p_slave_transition_pdo_compatible_6(void *c, pi_complete_info *info) {
  return slave_transition<false>(c, info);
}

int _pi_buff_3p_slave_transition_pdo_compatible_3(void *c, pi_complete_info *info) {
  return slave_transition<true>(c, info);
}

// ---- tables ---------------------------------------------------------------------------

const pi_buff_ops ops[2] = {
    {nullptr, _pi_buff_normal_write, _pi_buff_normal_read, _pi_buff_normal_nmap,
     _pi_buff_normal_clear, _pi_buff_normal_transition},
    {_pi_buff_write_first_destroy, _pi_buff_write_first_write, _pi_buff_write_first_read,
     _pi_buff_write_first_nmap, _pi_buff_write_first_clear, _pi_buff_write_first_transition},
};

#define PI_3P_TABLES(v)                                                                       \
  {                                                                                           \
    {_pi_buff_3p_master_destroy, _pi_buff_3p_master_write, _pi_buff_3p_master_read,           \
     _pi_buff_3p_master_nmap, _pi_buff_3p_master_clear,                                       \
     _pi_buff_3p_master_transition_pdo_compatible_##v},                                       \
        {_pi_buff_3p_master_destroy, _pi_buff_3p_master_write_cycle, _pi_buff_3p_master_read, \
         _pi_buff_3p_master_nmap, _pi_buff_3p_master_clear,                                   \
         _pi_buff_3p_master_transition_pdo_compatible_##v},                                   \
        {_pi_buff_3p_slave_destroy, _pi_buff_3p_slave_write, _pi_buff_3p_slave_read,          \
         _pi_buff_3p_slave_nmap, _pi_buff_3p_slave_clear,                                     \
         _pi_buff_3p_slave_transition_pdo_compatible_##v},                                    \
        {_pi_buff_3p_slave_destroy, _pi_buff_3p_slave_write, _pi_buff_3p_slave_read_cycle,    \
         _pi_buff_3p_slave_nmap, _pi_buff_3p_slave_clear,                                     \
         _pi_buff_3p_slave_transition_pdo_compatible_##v},                                    \
  }
const pi_buff_ops ops_pdo_compatible_6[4] = PI_3P_TABLES(6);
const pi_buff_ops ops_pdo_compatible_3[4] = PI_3P_TABLES(3);
#undef PI_3P_TABLES

#if defined(__ELF__)
extern "C" const pi_buff_ops own_ops[2] RAVN_OWN_ALIAS(ops);
extern "C" const pi_buff_ops own_ops6[4] RAVN_OWN_ALIAS(ops_pdo_compatible_6);
extern "C" const pi_buff_ops own_ops3[4] RAVN_OWN_ALIAS(ops_pdo_compatible_3);
#undef RAVN_OWN_ALIAS

namespace {
// The table as the process sees it under its exported name, when that is the
// library's table or a caller's copy of it (same size, same entries); else the
// library's own.
template <size_t N>
const pi_buff_ops *visible_table(const pi_buff_ops (&exported)[N], const pi_buff_ops (&own)[N]) {
  if (&exported[0] == &own[0]) return own;
  Dl_info where{};
  void *entry = nullptr;
  const auto *symbol = static_cast<const ElfW(Sym) *>(nullptr);
  if (dladdr1(&exported[0], &where, &entry, RTLD_DL_SYMENT) != 0 &&
      (symbol = static_cast<const ElfW(Sym) *>(entry)) != nullptr &&
      symbol->st_size == sizeof own &&
      std::memcmp(exported, own, sizeof own) == 0)
    return exported;
  return own;
}
}  // namespace

static const pi_buff_ops *table_ops() {
  static const pi_buff_ops *const t = visible_table(ops, own_ops);
  return t;
}
static const pi_buff_ops *table_ops6() {
  static const pi_buff_ops *const t = visible_table(ops_pdo_compatible_6, own_ops6);
  return t;
}
static const pi_buff_ops *table_ops3() {
  static const pi_buff_ops *const t = visible_table(ops_pdo_compatible_3, own_ops3);
  return t;
}
#else
static const pi_buff_ops *table_ops() { return ops; }
static const pi_buff_ops *table_ops6() { return ops_pdo_compatible_6; }
static const pi_buff_ops *table_ops3() { return ops_pdo_compatible_3; }
#endif

const pi_buff_ops *pi_buff_ops_select(uint32_t area, uint32_t pdo_version, bool cycle_access) {
  const pi_buff_ops *tb = pdo_version == PDO_COMPATIBLE_VERSION_3 ? table_ops3() : table_ops6();
  switch (area) {
    case PI_AREA_LOCAL_OUTPUT:
    case PI_AREA_LOCAL_INPUT:
      return &table_ops()[PI_OPS_NORMAL];
    case PI_AREA_SHADOW_OUTPUT:
      return &table_ops()[PI_OPS_WRITE_FIRST];
    case PI_AREA_FAST_OUTPUT:
      return &tb[cycle_access ? PI_OPS_3P_MASTER_CYCLE : PI_OPS_3P_MASTER];
    case PI_AREA_SHADOW_INPUT:
      return &tb[cycle_access ? PI_OPS_3P_SLAVE_CYCLE : PI_OPS_3P_SLAVE];
    default:
      return nullptr;
  }
}

// ---- the five areas -------------------------------------------------------------------

namespace {

pi_complete_info unloaded_info(const pi_channel_buffs *b) {
  pi_complete_info info{};
  info.copy = __pi_complete_copy_not_init;
  info.dma_fd = b->dma_fd;
  info.dma_card_base = b->dma_card_base;
  info.dma_enabled = b->dma_enabled;
  return info;
}

}  // namespace

int pi_channel_buffs_init(pi_channel_buffs *b, const pi_channel_setup *setup) {
  if (!b || !setup) return PCI_ECAT_INVALID_ARGUMENT;
  const pi_channel_setup &s = *setup;
  if (!s.card || !s.piinfo || !s.pishadowinput || !s.pifast || !s.piNormalBuffOutput ||
      !s.piNormalBuffInput || !s.piNormalCacheOutput || !s.piNormalCacheInput)
    return PCI_ECAT_INVALID_ARGUMENT;
  for (ravn_lock_t *m : s.mutex)
    if (!m) return PCI_ECAT_INVALID_ARGUMENT;

  b->dma_fd = s.dma_fd;
  b->dma_card_base = s.dma_card_base;
  b->dma_enabled = 0;

  b->local_output = {s.piNormalBuffOutput, s.piNormalCacheOutput};
  b->local_input = {s.piNormalBuffInput, s.piNormalCacheInput};

  pi_buff_write_first_ctx &wf = b->shadow_output;
  wf.shadow = s.card->output_shadow;
  wf.workcnt = &s.card->output_workcnt;
  wf.last = 0;
  wf.timeout_ms = s.timeout_ms;
  std::memset(wf.physical, 0, sizeof wf.physical);
  std::memset(wf.image, 0, sizeof wf.image);

  pi_buff_3p_master_ctx &m = b->fast_output;
  m.slot0 = s.card->output_slot[0];
  m.image = s.pifast;
  m.pending = &s.piinfo->fast_output_pending;
  m.stride = PDO_SLOT_SIZE;
  std::memset(m.staging, 0, sizeof m.staging);
  m.words = &s.card->output_fast_workcnt;
  m.buff = &b->area[PI_AREA_FAST_OUTPUT];

  pi_buff_3p_slave_ctx &sl = b->shadow_input;
  sl.slot0 = s.card->input_slot[0];
  sl.image = s.pishadowinput;
  sl.stride = PDO_SLOT_SIZE;
  std::memset(sl.staging, 0, sizeof sl.staging);
  sl.words = &s.card->input_workcnt;
  sl.buff = &b->area[PI_AREA_SHADOW_INPUT];

  void *contexts[PI_AREA_COUNT] = {&b->local_output, &b->local_input, &b->fast_output,
                                   &b->shadow_output, &b->shadow_input};
  for (uint32_t a = 0; a < PI_AREA_COUNT; ++a) {
    b->area[a].mutex = s.mutex[a];
    b->area[a].context = contexts[a];
    b->area[a].ops = pi_buff_ops_select(a, s.pdo_version, false);
    b->area[a].info = unloaded_info(b);
  }
  return 0;
}

void pi_channel_buffs_destroy(pi_channel_buffs *b) {
  if (!b) return;
  for (pi_buff &a : b->area)
    if (a.ops && a.ops->destroy) a.ops->destroy(a.context);
}

int _pi_buff_call_transition(pi_buff *buff) {
  area_lock lock(buff->mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  return buff->ops->transition(buff->context, &buff->info);
}

int _pi_buff_update_ops(pi_buff *buff, const pi_buff_ops *table) {
  area_lock lock(buff->mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  buff->ops = table;
  return 0;
}

int _pi_buff_update_complete(pi_buff *buff, const pi_complete_info *info) {
  area_lock lock(buff->mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  buff->info = *info;
  return 0;
}

int __pi_buff_call_reset(pi_buff *buff) {
  area_lock lock(buff->mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  if (uint8_t *image = buff->ops->nmap(buff->context)) std::memset(image, 0, PI_HOST_IMAGE_SIZE);
  return 0;
}

namespace {

// The copy size with a logical map is the laddr record's byte size, which the
// map reader takes as the furthest end over all slaves (not the end of the
// slave with the highest address).
pi_complete_info direction_info(const pi_channel_buffs *b, const PI_INFO *block,
                                const PI_DIRECTION &d, bool output) {
  pi_complete_info info = unloaded_info(b);
  const uint32_t n = std::min<uint32_t>(block->slave_count, PI_INFO_MAX_SLAVES);
  const bool mapping = d.laddr.mapping != 0;
  info.ranges = d.slave;
  info.list_begin = d.laddr.list;
  info.list_end = d.laddr.list + std::min(n, std::min(d.laddr.count, PI_INFO_MAX_SLAVES));
  info.logic_mapping = mapping ? 1 : 0;
  info.phy_size = d.byte_size;
  info.copy_size = mapping && n > 0 ? d.laddr.byte_size : d.byte_size;
  if (mapping)
    info.copy = output ? __pi_complete_copy_logic_2_phy : __pi_complete_copy_phy_2_logic;
  else
    info.copy = output ? __pi_complete_copy_cache_2_phy : __pi_complete_copy_phy_2_cache;
  return info;
}

}  // namespace

int __EcatPIBuffResetCompleteInfo(pi_channel_buffs *b, const PI_INFO *block) {
  if (!b || !block) return PCI_ECAT_INVALID_ARGUMENT;
  const pi_complete_info out = direction_info(b, block, block->output, true);
  const pi_complete_info in = direction_info(b, block, block->input, false);
  int status = 0;
  for (uint32_t a : {PI_AREA_LOCAL_OUTPUT, PI_AREA_FAST_OUTPUT, PI_AREA_SHADOW_OUTPUT})
    if (const int st = _pi_buff_update_complete(&b->area[a], &out)) status = st;
  for (uint32_t a : {PI_AREA_LOCAL_INPUT, PI_AREA_SHADOW_INPUT})
    if (const int st = _pi_buff_update_complete(&b->area[a], &in)) status = st;
  if (status) return status;
  if (info_usable(&out) || info_usable(&in)) return PCI_ECAT_REGION_OUT_OF_PI;
  return 0;
}

int pi_buffs_set_area_pdo_len(pi_channel_buffs *b, uint32_t area, uint32_t length) {
  if (!b) return PCI_ERR_INVALID_HANDLE;
  if (area >= PI_AREA_COUNT || length > PDO_SLOT_SIZE) return PCI_ECAT_REGION_OUT_OF_PI;
  b->area[area].info.phy_size = length;
  b->area[area].info.copy_size = length;
  return 0;
}
