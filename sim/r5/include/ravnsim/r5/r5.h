// The card's R5 frame core, simulated: a sparse file stands in for physical
// memory (the shared window and the timer page at their physical offsets),
// the 25 MHz counter keeps running, the reset, version and match-mode
// commands are answered, frames are moved from the two transmit rings to a
// link and the link's frames onto the receive ring. Each frame put on the
// receive ring bumps the window's receive futex word and wakes its waiters;
// between passes the core waits on the transmit word, which the host bumps.
//
// It runs as one thread, inside a test or as the r5sim program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ravnsim/segment/pcap.h"
#include "ravnsim/segment/segment.h"

namespace ravnsim::r5 {

// Where the frames of the transmit rings go.
class link {
 public:
  virtual ~link() = default;
  // One frame leaving at time_ns of the R5's timeline. Answers come back
  // through core::receive, from this call or from another thread.
  virtual void send(const uint8_t *frame, size_t length, uint64_t time_ns) = 0;
};

enum class match_answer { new_mode, old_mode, silent };

struct options {
  std::filesystem::path mem;          // the file the driver's KORAX_MEM names
  uint32_t version = 0x01020300;      // major << 24 | minor << 16 | patch << 8
  match_answer match = match_answer::new_mode;
  uint32_t link_state = 1;            // word 140 after a reset
  uint32_t counter_start = 0;         // the 25 MHz counter at start
  bool answer_reset = true;
  bool answer_version = true;
  bool wake_words = true;             // false: a window without wake words (the driver sleeps)
  int priority = 0;                   // FIFO priority of the core's thread; 0 the default policy
};

struct counts {
  uint64_t sent = 0;               // frames taken from the transmit rings
  uint64_t oversize = 0;           // transmit blocks with a length above 2044, dropped
  uint64_t received = 0;           // frames put on the receive ring
  uint64_t receive_dropped = 0;    // the receive ring was full
  uint64_t commands = 0;           // commands answered
  uint64_t ignored = 0;            // command words with a wrong guard or identification
};

class core {
 public:
  // Creates (or reuses) the file, sized for both windows, and maps them;
  // nullptr with the reason when it cannot, or when the core of another
  // process serves the file (a lock that goes with the process).
  static std::unique_ptr<core> create(const options &opt, std::string *error = nullptr);
  ~core();
  core(const core &) = delete;
  core &operator=(const core &) = delete;

  // The link must outlive the running thread.
  void set_link(link *l);
  void start();
  void stop();
  // While paused the transmit rings are left alone, so a host can fill them.
  void pause(bool paused);

  // A frame from the link onto the receive ring; false when it was full
  // (counted in word 129) or too long.
  bool receive(const uint8_t *frame, size_t length);

  // The R5's timeline: the counter and its ns reading (64-bit, no wrap).
  uint32_t counter() const;
  uint64_t time_ns() const;

  // The statistics words 133 and 135 as a test sets them.
  void set_statistics(uint32_t word133, uint32_t word135);
  void set_link_state(uint32_t state);

  bool start_capture(const std::filesystem::path &path, std::string *error = nullptr);
  void stop_capture();

  counts stats() const;
  uint32_t word(uint32_t index) const;
  const options &config() const { return opt_; }
  // True when create made the file (it did not exist).
  bool created_file() const { return created_; }

 private:
  explicit core(const options &opt);
  void run();
  uint64_t tick();  // the ticks it stored
  void serve_command();
  void pump();
  uint64_t ticks() const;
  // In the new match mode, whether a frame not yet batched waits for a
  // wake-up up to 10 ms ahead, and when that is.
  bool must_hold(uint64_t *due);
  // Waits until `due` and batches what the rings hold by then. False when a
  // stop ended the wait.
  bool hold(uint64_t due);
  void record(const uint8_t *frame, size_t length, uint64_t time_ns);

  options opt_;
  int fd_ = -1;  // holds the lock on the file
  bool created_ = false;
  uint8_t *shm_ = nullptr;
  uint8_t *timer_ = nullptr;
  uint64_t origin_ns_ = 0;
  std::atomic<link *> link_{nullptr};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  uint32_t last_ignored_ = 0;  // the core thread's own
  // The last wake-up waited for and the ring producers just before it: the
  // frames queued by then leave with it (the core thread's own).
  bool batch_ = false;
  uint64_t batch_ns_ = 0;
  uint32_t batch_end_[2] = {};
  std::thread thread_;
  std::mutex rx_lock_;       // receive ring producer: pump thread and link threads
  mutable std::mutex lock_;  // counts and capture
  counts counts_;
  segment::pcap_writer capture_;
};

// The in-process segment as the link: each frame is processed at once and
// its answer goes onto the receive ring.
class segment_link final : public link {
 public:
  segment_link(core &r5, segment::segment &seg) : r5_(r5), seg_(seg) {}
  void send(const uint8_t *frame, size_t length, uint64_t time_ns) override;

 private:
  core &r5_;
  segment::segment &seg_;
};

}  // namespace ravnsim::r5
