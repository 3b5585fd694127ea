// Layout of the process-image segment and the addresses of its per-channel regions.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "ravn/layout/segments.h"
#include "platform_sleep.h"
#include "ravn/pci_if.h"

namespace {

// Held in the version word while one process lays the segment out; outside the known
// version range so that every reader waits for the layout to finish.
constexpr uint32_t LAYING_OUT = 0xFFFFFFFFu;
// Counted in sleeps of nominally 1 ms each, so the real wait can be longer.
constexpr int LAYOUT_WAIT_MS = 2000;

// Checks mapping and range together, so callers can index directly when it returns true. n is left
// unset otherwise. Board 1, channel 2 maps to RAVN_MAX_CHANNELS + 2.
bool channel_index(int board, int channel, unsigned *n) {
  if (__pi_shared_memory == nullptr || board < 0 || board >= static_cast<int>(RAVN_MAX_BOARDS) ||
      channel < 0 || channel >= static_cast<int>(RAVN_MAX_CHANNELS))
    return false;
  *n = static_cast<unsigned>(board) * RAVN_MAX_CHANNELS + static_cast<unsigned>(channel);
  return true;
}

std::atomic_ref<uint32_t> version_word() { return std::atomic_ref<uint32_t>(__pi_shared_memory->version); }

}  // namespace

extern "C" {

void pi_shared_memory_init(void) {
  pi_shared_memory *s = __pi_shared_memory;
  if (s == nullptr) return;
  // The version word serves as the lock. A segment already at the current version returns at once
  // with its contents untouched, so repeated calls, as from each bus run, do not wipe other
  // channels.
  auto version = version_word();
  int waited = 0;
  for (;;) {
    uint32_t w = version.load(std::memory_order_acquire);
    if (w == PI_SHARED_MEMORY_VERSION) return;
    if (w == LAYING_OUT && waited < LAYOUT_WAIT_MS) {
      ravn::platform_sleep_us(1000);
      ++waited;
      continue;
    }
    // Claim the layout; a claim that outlived the wait belonged to a process that died.
    if (!version.compare_exchange_strong(w, LAYING_OUT, std::memory_order_acq_rel)) continue;
    if (w != LAYING_OUT && w >= PI_SHARED_MEMORY_VERSION_MIN && w <= PI_SHARED_MEMORY_VERSION_MAX)
      std::printf("pi_shared_memory version update. %u -> %u\r\n", w, PI_SHARED_MEMORY_VERSION);
    // The version word is left out of the clearing: zeroing it would remove the LAYING_OUT mark
    // and let another process claim the layout midway.
    std::memset(reinterpret_cast<uint8_t *>(s) + sizeof s->version, 0,
                sizeof(pi_shared_memory) - sizeof s->version);
    s->layout = PI_SHARED_MEMORY_LAYOUT;
    // The release store comes last, so a process that reads the current version with acquire also
    // sees the cleared regions and the layout value.
    version.store(PI_SHARED_MEMORY_VERSION, std::memory_order_release);
    return;
  }
}

void lib_ctl_shared_memory_init(void) {}

void *getSharedMemory_piinfo(int board, int channel) {
  unsigned n;
  if (!channel_index(board, channel, &n)) return nullptr;
  // Only a word at or beyond the range's two ends triggers a new layout. A different version
  // strictly inside the range gets a warning and its data is used as it stands.
  uint32_t w = version_word().load(std::memory_order_acquire);
  if (w < PI_SHARED_MEMORY_VERSION_MIN + 1 || w > PI_SHARED_MEMORY_VERSION_MAX - 1)
    pi_shared_memory_init();
  else if (w != PI_SHARED_MEMORY_VERSION)
    std::printf(
        "[WARNING] pi_shared_memory version err. please keep the version of the libpci_ravn.so "
        "your program uses consistent. restart ecatbusrun.\n");
  return __pi_shared_memory->piinfo[n];
}

// These getters do not look at the version, so getSharedMemory_piinfo should have run first. They
// return null for an unmapped segment or an index out of range.
#define RAVN_PI_REGION(fn, field)                                \
  void *fn(int board, int channel) {                            \
    unsigned n;                                                 \
    if (!channel_index(board, channel, &n)) return nullptr;     \
    return __pi_shared_memory->field[n];                        \
  }

RAVN_PI_REGION(getSharedMemory_pishadowinput, pishadowinput)
RAVN_PI_REGION(getSharedMemory_pifast, pifast)
RAVN_PI_REGION(getSharedMemory_piNormalBuffOutput, piNormalBuffOutput)
RAVN_PI_REGION(getSharedMemory_piNormalBuffInput, piNormalBuffInput)
RAVN_PI_REGION(getSharedMemory_piNormalCacheOutput, piNormalCacheOutput)
RAVN_PI_REGION(getSharedMemory_piNormalCacheInput, piNormalCacheInput)

#undef RAVN_PI_REGION

}  // extern "C"
