// Card side of the process-image exchange; the rules are in PI_PROTOCOL.md.
#include <ravnsim/pi_engine.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "ravn/layout/shadow_copy.h"

namespace ravnsim::pi {
namespace {

using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

std::atomic_ref<uint32_t> word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }

// A take or a publish looks again at most this often before it gives up for
// the cycle; only a host publishing several times within one take gets here.
constexpr int kTakeRounds = 4;

constexpr uint32_t kNoSlot = PDO_SLOT_COUNT;

// A card's cycle does not wait for the host's other work: the cycle thread runs at
// this real-time priority where the process may take one (root or CAP_SYS_NICE),
// else as it is. It sleeps between cycles, so it starves nothing.
constexpr int kCyclePriority = 40;

void raise_cycle_priority() {
  sched_param param{};
  param.sched_priority = kCyclePriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Lowest slot that is neither a nor b; values above 2 name no slot.
uint32_t free_slot(uint32_t a, uint32_t b) {
  for (uint32_t s = 0; s < PDO_SLOT_COUNT; ++s)
    if (s != a && s != b) return s;
  return 0;  // unreachable: two values exclude at most two of three slots
}

}  // namespace

engine::engine(void *block, size_t span, const engine_hooks &hooks)
    : m_(static_cast<pdo_module *>(block)), hooks_(hooks) {
  if (!block || span < sizeof(pdo_module) ||
      reinterpret_cast<uintptr_t>(block) % alignof(pdo_module) != 0)
    throw std::invalid_argument("pi engine: pdo_module block too small or misaligned");
}

engine::~engine() { stop(); }

bool engine::configure(const engine_config &config) {
  if (running()) return false;
  if (config.output_size > PDO_SLOT_SIZE || config.input_size > PDO_SLOT_SIZE) return false;
  if (config.compatible_version != PDO_COMPATIBLE_VERSION_3 &&
      config.compatible_version != PDO_COMPATIBLE_VERSION_6)
    return false;

  std::lock_guard cycle_lock(cycle_mutex_);
  config_ = config;
  const bool v3 = config.compatible_version == PDO_COMPATIBLE_VERSION_3;
  word(m_->version).store(v3 ? PDO_VERSION_WORD_3 : PDO_VERSION_WORD_6, memory_order_release);
  word(m_->output_size).store(config.output_size, memory_order_release);
  word(m_->input_size).store(config.input_size, memory_order_release);
  word(m_->input_drop_cnt).store(0, memory_order_relaxed);
  word(m_->output_drop_cnt).store(0, memory_order_relaxed);
  word(m_->input_workcnt).store(0, memory_order_relaxed);

  // Queues start empty from the host's read and write indices.
  word(m_->input_queue_write).store(word(m_->input_queue_read).load(memory_order_acquire),
                                    memory_order_release);
  word(m_->output_queue_read).store(word(m_->output_queue_write).load(memory_order_acquire),
                                    memory_order_release);

  // Nothing the host published before this run counts as new.
  const uint32_t h = word(m_->output_host_word).load(memory_order_seq_cst);
  const uint32_t r = word(m_->input_host_word).load(memory_order_seq_cst);
  if (v3) {
    word(m_->output_card_word).store(h < PDO_SLOT_COUNT ? h : 0, memory_order_seq_cst);
    word(m_->input_card_word).store(r < PDO_SLOT_COUNT ? r : 0, memory_order_seq_cst);
  } else {
    output_last_ = h;
    take_count_ = 0;
    word(m_->output_card_word).store(0, memory_order_seq_cst);
    const uint32_t slot = (r & PDO_TB_SLOT_MASK) < PDO_SLOT_COUNT ? r & PDO_TB_SLOT_MASK : 0;
    word(m_->input_card_word).store((r & ~PDO_TB_SLOT_MASK) | slot, memory_order_seq_cst);
  }

  {
    std::lock_guard state_lock(state_mutex_);
    ready_.fill(0);
    in_ = inputs_;
    sent_.fill(0);
    sent_size_ = config.output_size;
    stats_ = {};
  }
  out_.fill(0);
  cycle_ = 0;
  // Whatever slot a host takes before the first publish holds this run's data.
  for (auto &slot : m_->input_slot) std::memcpy(slot, in_.data(), config.input_size);
  write_shadow();
  for (auto &w : m_->slave_ready) word(w).store(0, memory_order_release);
  return true;
}

void engine::step() {
  std::lock_guard cycle_lock(cycle_mutex_);
  const bool v3 = config_.compatible_version == PDO_COMPATIBLE_VERSION_3;

  take_output_queue();
  if (v3 ? take_fast_output3() : take_fast_output6()) {
    std::lock_guard state_lock(state_mutex_);
    ++stats_.fast_outputs;
  }
  if (hooks_.write_outputs) hooks_.write_outputs(hooks_.user, out_.data(), config_.output_size, cycle_);
  write_shadow();

  if (hooks_.read_inputs) {
    hooks_.read_inputs(hooks_.user, in_.data(), config_.input_size, cycle_);
  } else {
    std::lock_guard state_lock(state_mutex_);
    in_ = inputs_;
  }
  if (v3)
    publish_input3();
  else
    publish_input6();
  push_input_queue();

  std::array<uint32_t, PDO_MAX_SLAVES / 32> ready;
  {
    std::lock_guard state_lock(state_mutex_);
    ready = ready_;
    sent_ = out_;
    ++stats_.cycles;
    ++stats_.input_publishes;
  }
  for (size_t i = 0; i < ready.size(); ++i)
    word(m_->slave_ready[i]).store(ready[i], memory_order_release);
  if (config_.heartbeat) word(*config_.heartbeat).fetch_add(1, memory_order_release);
  ++cycle_;
  if (hooks_.raise_irq) hooks_.raise_irq(hooks_.user);
}

// One entry per cycle; a clear flag drops every entry queued before it.
void engine::take_output_queue() {
  uint32_t read = word(m_->output_queue_read).load(memory_order_relaxed);
  const uint32_t write = word(m_->output_queue_write).load(memory_order_acquire);
  uint32_t waiting = write - read;
  if (waiting == 0) return;
  uint64_t dropped = 0;
  if (waiting > PDO_QUEUE_DEPTH) {  // the host ran ahead of the ring: keep the newest
    dropped += waiting - PDO_QUEUE_DEPTH;
    read = write - PDO_QUEUE_DEPTH;
    waiting = PDO_QUEUE_DEPTH;
  }
  for (uint32_t i = waiting; i-- > 1;) {
    if (m_->output_queue[(read + i) % PDO_QUEUE_DEPTH][PDO_QUEUE_CLEAR_FLAG_OFFSET] != 0) {
      dropped += i;
      read += i;
      break;
    }
  }
  card_copy(out_.data(), m_->output_queue[read % PDO_QUEUE_DEPTH], config_.output_size);
  word(m_->output_queue_read).store(read + 1, memory_order_release);
  if (dropped) word(m_->output_drop_cnt).fetch_add(static_cast<uint32_t>(dropped), memory_order_relaxed);
  std::lock_guard state_lock(state_mutex_);
  ++stats_.queued_outputs;
  stats_.output_queue_drops += dropped;
}

bool engine::take_fast_output3() {
  auto host = word(m_->output_host_word);
  auto card = word(m_->output_card_word);
  uint32_t h = host.load(memory_order_seq_cst);
  if (h >= PDO_SLOT_COUNT || h == card.load(memory_order_relaxed)) return false;
  for (int round = 0; round < kTakeRounds; ++round) {
    card.store(h, memory_order_seq_cst);
    const uint32_t again = host.load(memory_order_seq_cst);
    if (again == h) {
      card_copy(out_.data(), m_->output_slot[h], config_.output_size);
      return true;
    }
    if (again >= PDO_SLOT_COUNT) break;
    std::lock_guard state_lock(state_mutex_);
    ++stats_.take_retries;
    h = again;
  }
  std::lock_guard state_lock(state_mutex_);
  ++stats_.take_skips;
  return false;
}

bool engine::take_fast_output6() {
  auto host = word(m_->output_host_word);
  auto card = word(m_->output_card_word);
  uint32_t h = host.load(memory_order_seq_cst);
  // Unchanged, or a copy has started but not ended: nothing new.
  if (h == output_last_ || h == output_last_ + PDO_TB_COUNTER_STEP) return false;
  uint32_t held = card.load(memory_order_relaxed);
  for (int round = 0; round < kTakeRounds; ++round) {
    const uint32_t slot = h & PDO_TB_SLOT_MASK;
    if (slot >= PDO_SLOT_COUNT) break;
    take_count_ = (take_count_ + 1) & (PDO_TB_RETRY_COUNT_MASK >> 3);
    held = take_count_ << 3 | PDO_TB_CARD_BUSY | slot;
    card.store(held, memory_order_seq_cst);
    const uint32_t again = host.load(memory_order_seq_cst);
    // No publish ended between the two loads: every host copy that could
    // still pick this slot loads the card word after the store above.
    if (again == h || again == h + PDO_TB_COUNTER_STEP) {
      card_copy(out_.data(), m_->output_slot[slot], config_.output_size);
      card.store(held & ~PDO_TB_CARD_BUSY, memory_order_release);
      output_last_ = h;
      return true;
    }
    std::lock_guard state_lock(state_mutex_);
    ++stats_.take_retries;
    h = again;
  }
  card.store(held & ~PDO_TB_CARD_BUSY, memory_order_release);
  std::lock_guard state_lock(state_mutex_);
  ++stats_.take_skips;
  return false;
}

void engine::write_shadow() {
  auto count = word(m_->output_workcnt);
  const uint32_t begin = (count.load(memory_order_relaxed) + 1) | 1;
  count.store(begin, memory_order_relaxed);
  std::atomic_thread_fence(memory_order_release);
  card_copy(m_->output_shadow, out_.data(), config_.output_size);
  count.store(begin + 1, memory_order_release);
}

void engine::publish_input3() {
  auto card = word(m_->input_card_word);
  const uint32_t r = word(m_->input_host_word).load(memory_order_seq_cst);
  const uint32_t slot = free_slot(card.load(memory_order_relaxed), r);
  // The previous publish's counter goes before this data.
  std::atomic_thread_fence(memory_order_release);
  card_copy(m_->input_slot[slot], in_.data(), config_.input_size);
  card.store(slot, memory_order_seq_cst);
  // seq_cst: the host compares this count around its own host-word store.
  word(m_->input_workcnt).fetch_add(1, memory_order_seq_cst);
}

void engine::publish_input6() {
  auto card = word(m_->input_card_word);
  const uint32_t r = word(m_->input_host_word).load(memory_order_seq_cst);
  const uint32_t w = card.load(memory_order_relaxed);
  const uint32_t last = w & PDO_TB_SLOT_MASK;
  const uint32_t hold =
      (r & PDO_TB_HOST_RETRY) && (r & PDO_TB_SLOT_MASK) < PDO_SLOT_COUNT ? r & PDO_TB_SLOT_MASK : kNoSlot;
  uint32_t slot = (last + 1) % PDO_SLOT_COUNT;
  if (slot == hold) slot = free_slot(last, hold);

  card.store(w + PDO_TB_COUNTER_STEP, memory_order_relaxed);
  std::atomic_thread_fence(memory_order_release);
  card_copy(m_->input_slot[slot], in_.data(), config_.input_size);
  card.store(((w & PDO_TB_COUNTER_MASK) + 2 * PDO_TB_COUNTER_STEP) | (r & PDO_TB_ECHO_MASK) | slot,
             memory_order_release);
  word(m_->input_workcnt).fetch_add(1, memory_order_release);
}

void engine::push_input_queue() {
  const uint32_t write = word(m_->input_queue_write).load(memory_order_relaxed);
  const uint32_t read = word(m_->input_queue_read).load(memory_order_acquire);
  if (write - read >= PDO_QUEUE_DEPTH) {  // full, or a read index from nowhere
    word(m_->input_drop_cnt).fetch_add(1, memory_order_relaxed);
    std::lock_guard state_lock(state_mutex_);
    ++stats_.input_queue_drops;
    return;
  }
  card_copy(m_->input_queue[write % PDO_QUEUE_DEPTH], in_.data(), config_.input_size);
  word(m_->input_queue_write).store(write + 1, memory_order_release);
}

void engine::card_copy(void *dst, const void *src, size_t n) {
  if (hooks_.copy)
    hooks_.copy(hooks_.user, dst, src, n);
  else
    ravn::layout::shadow_copy(dst, src, n);
}

bool engine::start(std::chrono::microseconds period) {
  if (period < std::chrono::milliseconds(1)) return false;
  std::lock_guard run_lock(run_mutex_);
  if (running_.load()) return false;
  stop_request_ = false;
  running_.store(true);
  thread_ = std::thread([this, period] { run(period); });
  return true;
}

void engine::run(std::chrono::microseconds period) {
  raise_cycle_priority();
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  for (;;) {
    step();
    next += period;
    std::unique_lock run_lock(run_mutex_);
    if (run_cv_.wait_until(run_lock, next, [this] { return stop_request_; })) return;
    // Cycles whose time passed while the thread could not run are missed: counted
    // and skipped on the same absolute schedule, without a burst to catch up.
    const auto late = clock::now() - next;
    if (late >= period) {
      const auto missed = late / period;
      next += missed * period;
      std::lock_guard state_lock(state_mutex_);
      stats_.missed_cycles += static_cast<uint64_t>(missed);
    }
  }
}

void engine::stop() {
  std::thread thread;
  {
    std::lock_guard run_lock(run_mutex_);
    if (!running_.load()) return;
    stop_request_ = true;
    thread = std::move(thread_);
  }
  run_cv_.notify_all();
  thread.join();
  running_.store(false);
}

bool engine::running() const { return running_.load(); }

void engine::set_slave_ready(uint32_t slave, bool ready) {
  if (slave >= PDO_MAX_SLAVES) return;
  std::lock_guard state_lock(state_mutex_);
  const uint32_t bit = 1u << (slave % 32);
  if (ready)
    ready_[slave / 32] |= bit;
  else
    ready_[slave / 32] &= ~bit;
}

void engine::set_ready_count(uint32_t count) {
  count = std::min(count, PDO_MAX_SLAVES);
  std::lock_guard state_lock(state_mutex_);
  ready_.fill(0);
  for (uint32_t i = 0; i < count / 32; ++i) ready_[i] = ~0u;
  if (count % 32) ready_[count / 32] = (1u << (count % 32)) - 1;
}

void engine::set_inputs(const uint8_t *data, size_t length) {
  std::lock_guard state_lock(state_mutex_);
  inputs_.fill(0);
  std::memcpy(inputs_.data(), data, std::min(length, inputs_.size()));
}

std::vector<uint8_t> engine::outputs() const {
  std::lock_guard state_lock(state_mutex_);
  return {sent_.begin(), sent_.begin() + sent_size_};
}

engine_stats engine::stats() const {
  std::lock_guard state_lock(state_mutex_);
  return stats_;
}

}  // namespace ravnsim::pi
