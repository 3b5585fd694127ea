// Card side of one channel's process-image exchange, as the stand-in firmware
// runs it while the bus runs: each cycle it takes the host's outputs (output
// queue, output triple buffer), hands them to the slave side, mirrors them in
// the output shadow, takes the slave side's inputs, publishes them (input
// triple buffer, input queue), writes the slave-ready bitmap, advances the
// board heartbeat and raises the process-data interrupt line.
//
// The engine works on a pdo_module in BAR memory or in plain memory. The
// rules it follows are in sim/card/pi/PI_PROTOCOL.md.
#pragma once

#include <ravn/layout/pdo.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ravnsim::pi {

// Called on the cycle's thread while the cycle runs; every member is optional.
// A hook may call set_slave_ready / set_ready_count / set_inputs, but not
// step(), configure() or stop().
struct engine_hooks {
  void *user = nullptr;
  // Fills the input image the card publishes this cycle (size bytes). Without
  // it the engine publishes the image last given to set_inputs.
  void (*read_inputs)(void *user, uint8_t *image, uint32_t size, uint64_t cycle) = nullptr;
  // Receives the output image the card sends this cycle.
  void (*write_outputs)(void *user, const uint8_t *image, uint32_t size, uint64_t cycle) = nullptr;
  // Raises the channel's process-data interrupt line (2 or 6).
  void (*raise_irq)(void *user) = nullptr;
  // Every copy into or out of a slot, the shadow or a queue entry. The host
  // may copy the same bytes meanwhile (a copy its counters then reject), so
  // they move in relaxed atomic words (ravn::layout::shadow_copy when null; a
  // hook must do the same). A real card moves these bytes over a bus; tests
  // stretch the copy to widen the windows in which a broken handshake would
  // tear.
  void (*copy)(void *user, void *dst, const void *src, size_t n) = nullptr;
};

struct engine_config {
  uint32_t compatible_version = PDO_COMPATIBLE_VERSION_6;  // or PDO_COMPATIBLE_VERSION_3
  uint32_t output_size = 0;  // physical image bytes, at most PDO_SLOT_SIZE
  uint32_t input_size = 0;
  // The channel's board heartbeat word (bar2_config), advanced once per cycle;
  // null for none.
  uint32_t *heartbeat = nullptr;
};

struct engine_stats {
  uint64_t cycles = 0;
  uint64_t fast_outputs = 0;         // images taken from the output triple buffer
  uint64_t queued_outputs = 0;       // entries taken from the output queue
  uint64_t take_retries = 0;         // triple-buffer takes that had to look again
  uint64_t take_skips = 0;           // takes given up for a cycle
  uint64_t input_publishes = 0;
  uint64_t input_queue_drops = 0;
  uint64_t output_queue_drops = 0;
  uint64_t missed_cycles = 0;        // periods of the cycle thread that passed without a cycle
};

class engine {
 public:
  // block: the channel's pdo_module, span: bytes reachable from it. Throws
  // std::invalid_argument when the block is too small or misaligned.
  engine(void *block, size_t span, const engine_hooks &hooks = {});
  ~engine();
  engine(const engine &) = delete;
  engine &operator=(const engine &) = delete;

  // Lays out the card's own words for a bus run (see PI_PROTOCOL.md,
  // "Configure"). False while running, for a size above PDO_SLOT_SIZE or an
  // unknown version.
  bool configure(const engine_config &config);

  // One cycle, on the caller's thread.
  void step();

  // Runs step() every period on a thread of its own, on an absolute schedule at
  // a real-time priority where the process may take one; periods that pass
  // while the thread cannot run count as missed cycles. False when running
  // already or for a period under 1 ms.
  bool start(std::chrono::microseconds period);
  void stop();
  bool running() const;

  void set_slave_ready(uint32_t slave, bool ready);
  void set_ready_count(uint32_t count);  // slaves 0..count-1 ready, the rest not
  void set_inputs(const uint8_t *data, size_t length);

  std::vector<uint8_t> outputs() const;  // image sent in the last cycle
  engine_stats stats() const;
  const engine_config &config() const { return config_; }

 private:
  void take_output_queue();
  bool take_fast_output3();
  bool take_fast_output6();
  void write_shadow();
  void publish_input3();
  void publish_input6();
  void push_input_queue();
  void card_copy(void *dst, const void *src, size_t n);
  void run(std::chrono::microseconds period);

  pdo_module *m_;
  engine_hooks hooks_;
  engine_config config_;

  // Cycle state: touched only inside step() and configure() under cycle_mutex_.
  std::mutex cycle_mutex_;
  std::array<uint8_t, PDO_SLOT_SIZE> out_{};
  std::array<uint8_t, PDO_SLOT_SIZE> in_{};
  uint32_t output_last_ = 0;   // version 6: output host word at the last take
  uint32_t take_count_ = 0;    // version 6: bits 3-7 of the output card word
  uint64_t cycle_ = 0;

  // Shared with other threads under state_mutex_.
  mutable std::mutex state_mutex_;
  std::array<uint32_t, PDO_MAX_SLAVES / 32> ready_{};
  std::array<uint8_t, PDO_SLOT_SIZE> inputs_{};
  std::array<uint8_t, PDO_SLOT_SIZE> sent_{};
  uint32_t sent_size_ = 0;
  engine_stats stats_;

  std::mutex run_mutex_;
  std::condition_variable run_cv_;
  bool stop_request_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace ravnsim::pi
