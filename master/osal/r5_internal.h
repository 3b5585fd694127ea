// Internal records of the R5 network driver: its context, the prebuilt
// frame of the pacing thread, and the memory helpers. Not exported.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "osal/drv_internal.h"
#include "osal/osal_clock.h"
#include "ravn/master/r5_shm.h"

constexpr uint32_t kEcatR5PrebuiltEntries = 150;

struct tagEcatR5PrebuiltEntry {
  uint32_t image_offset;  // in the process image's outputs
  uint32_t frame_offset;
  uint32_t size;
};

struct tagEcatR5PrebuiltFrame {
  uint8_t enable;
  uint32_t period_ns;
  uint8_t frame[2048];
  uint16_t length;
  tagEcatR5PrebuiltEntry entries[kEcatR5PrebuiltEntries];
  uint32_t count;
};

// Local counters, index 0 and 1 by transmit ring. Written by the sending and
// receiving threads, read by get_stats from any thread.
struct tagEcatR5Counters {
  uint32_t rx_frames;
  uint32_t rx_bytes;
  uint32_t rx_dropped;  // blocks whose length did not fit the caller's buffer
  uint32_t tx_frames[2];
  uint32_t tx_bytes[2];
  uint32_t tx_dropped[2];  // refused: ring full
  uint32_t core_silent;    // silences: each time the frame core was found to have stopped answering
};

// A condition as a watcher saw it, sample by sample. It lasted once its
// samples span kEcatR5SilentNs with none further from the one before than
// the watch's gap: a longer gap (the watcher itself held up, or nobody
// looked) says nothing of what came between, so the span starts again there.
struct tagEcatR5Span {
  uint8_t busy;       // one thread samples at a time; the others' samples add nothing
  uint64_t first_ns;  // monotonic: the span's first sample; 0 none
  uint64_t last_ns;   // monotonic: its latest sample
};

// Why the core counts as silent (tagEcatR5Watch::silent).
enum : uint8_t {
  kEcatR5Answering = 0,
  kEcatR5TimerStill = 1,
  kEcatR5Ring0Full = 2,
  kEcatR5Ring1Full = 3,
  kEcatR5Declaring = 0xFF,  // a thread takes the snapshot and says it
};

// What the driver knows of the frame core's life. Read and written by every
// thread that reads the clock or sends; reset at open.
struct tagEcatR5Watch {
  uint32_t ticks;            // the counter as last read
  tagEcatR5Span still;       // the timer read unchanged
  tagEcatR5Span full[2];     // a transmit ring refused full
  // A silence, said and counted once, lasts until the core moves a word
  // only it moves: the receive producer, or the word that stood (the timer's
  // counter, the full ring's consumer), as they were when it was said.
  uint8_t silent;            // kEcatR5Answering or why
  uint32_t rx_seen;
  uint32_t stood_seen;
  // Once the timer stood still, the clock runs on from the core's last time
  // on the monotonic clock: every wait on it still ends.
  uint64_t frozen_core_ns;
  uint64_t frozen_since_ns;  // 0 while the timer moves
};

struct tagEcatR5Context {
  void* hMaster;
  EcatOsalConfig* config;
  tagEcatR5Counters counters;
  _EcatLinkStatistics baseline;
  pthread_mutex_t ring1_lock;
  EcatTickConvert ticks;
  int device;  // "/dev/ecat", -1 when not open
  uint32_t wait_code;
  uint8_t file_backed;  // the window is a regular file, not "/dev/mem"
  uint8_t wake_futex;   // set at open: no device, a simulated core's marked window
  uint8_t drain_only;   // set_block: no high receive thread, so no wait on an idle core
  uint8_t* shm;    // the shared window
  uint8_t* timer;  // the timer page
  uint8_t* clock_source;
  uint8_t* control;         // control block; set once open succeeded
  uint8_t* wakeup_target;   // word 11 (new match mode) or the compare word (old)
  uint64_t cycle_ns;
  EcatOsalThread pacing;
  tagEcatDriver* pacing_driver;  // resolved before the thread starts
  int64_t pacing_next_ns;
  tagEcatR5PrebuiltFrame prebuilt;
  tagEcatR5Watch watch;
  uint8_t holds_memory;  // counted in the process's hold on the memory file
};

// Maps `length` bytes of physical memory at `physical` (the file KORAX_MEM
// names, default "/dev/mem"); nullptr when it cannot.
void* hw_vir_map(uint64_t physical, size_t length);
// Copies to or from device memory with the widest access both addresses
// allow; overlapping ranges are copied as memmove does.
void ecat_dev_memmove(void* destination, const void* source, size_t length);

EcatResult ecat_drv_net_r5_send_frame_ex(void* context, const uint8_t* frame, uint16_t length, uint16_t port,
                                         uint32_t ring);

// How long a timer that stands still, or a transmit ring the core does not
// empty, is watched before the core counts as stopped answering.
constexpr uint64_t kEcatR5SilentNs = 500'000'000;
// The widest gap between two samples of one span; a slower cycle samples
// once a cycle, so two of its cycles are allowed too.
constexpr uint64_t kEcatR5WatchGapNs = 50'000'000;

// Adds a sample at `now_ns` of a condition seen to hold; true once it
// lasted (see tagEcatR5Span). The caller holds the span's busy flag.
bool ecat_r5_span_lasted(tagEcatR5Span& span, uint64_t now_ns, uint64_t gap_ns);

namespace ravn::r5 {
// Test control: drops the process's window mappings so the next init maps
// the file KORAX_MEM names now. Only while no driver context is alive.
void unmap_windows();
// Test control: the clock the silence watch reads (nullptr: the system's,
// whatever clock the rest of the library reads).
void set_watch_clock(ravn::osal::Clock* clock);
}  // namespace ravn::r5
