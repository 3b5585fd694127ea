// The master back-end's record, shared by its bus half (run, stop, the
// exchange thread) and its query and service half.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <ravn/layout/pdo.h>

#include "master_backend.h"

struct tagQELSync;

namespace ravnsim::card {

// Card-API results the back-end answers itself.
inline constexpr uint32_t kApiOk = 0x0000;
inline constexpr uint32_t kApiNoMoreItems = 0x0002;
inline constexpr uint32_t kApiInvalidArgument = 0x8002;
inline constexpr uint32_t kApiFail = 0x8003;
inline constexpr uint32_t kApiInvalidSlave = 0x800A;
inline constexpr uint32_t kApiTimeout = 0x8018;
inline constexpr uint32_t kApiFileOpen = 0x8050;
inline constexpr uint32_t kApiRegionOutside = 0x850A;
inline constexpr uint32_t kApiRegionMissing = 0x8042;
inline constexpr uint8_t kStateInit = 1;
inline constexpr uint8_t kStateOp = 8;

inline bool api_failed(uint32_t rc) { return (rc & 0x8000u) != 0; }

class master_backend final : public backend {
 public:
  master_backend(const backend_context &context, const master_options &options);
  ~master_backend() override;

  std::string_view kind() const override { return "master"; }
  uint32_t run(const run_request &request) override;
  void stop() override;
  bool running() const override;
  uint8_t master_state() const override;
  uint8_t master_requested_state() const override;
  uint32_t request_master_state(uint8_t state) override;
  uint32_t bus_status() const override;
  uint32_t first_link_down() const override;
  eni_values eni_info() const override;
  uint64_t cycles() const override { return cycles_.load(std::memory_order_relaxed); }
  uint64_t missed_cycles() const override { return missed_.load(std::memory_order_relaxed); }

#include "backend_overrides.inc"
  uint32_t loop_back(bool on) override;
  uint32_t reset_statistics() override;

  // The running master's handle, null while stopped. A call on a handle the
  // stop has just freed answers 0x8002: the card API checks every handle.
  void *handle() const { return master_.load(std::memory_order_acquire); }

  // Takes over a master started elsewhere, with the engine configured for
  // these image sizes, for the exchange hooks alone (benchmarks); the stop
  // frees it.
  void adopt(void *h, uint32_t output_bytes, uint32_t input_bytes);

 private:
  void stop_locked();
  void exchange();
  void refresh_ready(void *h);
  // The slave's fixed address or bus position; 0 or the card-API code.
  uint32_t address_of(uint32_t slave, uint16_t &out) const;
  uint32_t position_of(uint32_t slave, uint16_t &out) const;
  uint32_t register_word(uint32_t slave, uint16_t reg, uint16_t &out) const;

  backend_context context_;
  master_options options_;

  std::mutex run_mutex_;  // one bus run or stop at a time
  std::atomic<void *> master_{nullptr};
  tagQELSync *sync_ = nullptr;  // under run_mutex_
  std::thread exchange_;
  std::atomic<bool> stop_exchange_{false};
  std::atomic<uint32_t> cycle_us_{0}, mailbox_cycle_us_{0};
  std::atomic<uint32_t> output_bytes_{0}, input_bytes_{0};
  std::atomic<uint64_t> cycles_{0}, missed_{0};

  // Touched by the exchange thread only (the engine's hooks run on it).
  std::vector<uint8_t> all_ones_ = std::vector<uint8_t>(PDO_SLOT_SIZE, 0xFF);
  std::vector<uint8_t> last_outputs_;
  std::atomic<bool> loop_back_{false};
};

}  // namespace ravnsim::card
