// A master-facing network driver for send-path tests: a complete driver
// table whose send hands each frame to a responder and answers through the
// receive callback (inside the send, or from its own thread after a delay)
// or through polled reception. Scripted faults: refuse, drop, late, corrupt,
// other port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/osal_drv.h"

namespace ravn::test {

// Turns a sent frame into its answer in place; false: no answer.
using Responder = std::function<bool(std::vector<uint8_t>& frame)>;

// Rule-based echo: every datagram gets the working counter `wkc(cmd)`, and
// the data of read commands is filled with `pattern`.
inline Responder echo_responder(std::function<uint16_t(uint8_t cmd)> wkc, uint8_t pattern = 0xA5) {
  return [wkc, pattern](std::vector<uint8_t>& f) {
    size_t pos = ECAT_ETHERCAT_FRAME_OFFSET;
    while (pos + ECAT_DATAGRAM_OVERHEAD <= f.size()) {
      const uint8_t cmd = f[pos];
      const uint16_t word = static_cast<uint16_t>(f[pos + 6] | f[pos + 7] << 8);
      const size_t n = word & ECAT_DATAGRAM_LENGTH_MASK;
      if (pos + ECAT_DATAGRAM_OVERHEAD + n > f.size()) return false;
      const bool read = cmd == ECAT_CMD_APRD || cmd == ECAT_CMD_FPRD || cmd == ECAT_CMD_BRD || cmd == ECAT_CMD_LRD;
      if (read) std::memset(&f[pos + 10], pattern, n);
      const uint16_t w = wkc(cmd);
      f[pos + 10 + n] = static_cast<uint8_t>(w);
      f[pos + 11 + n] = static_cast<uint8_t>(w >> 8);
      pos += ECAT_DATAGRAM_OVERHEAD + n;
      if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) break;
    }
    return true;
  };
}

// The entries of a driver table that an always-present, linked adapter
// answers the same way: open and close succeed, the link is up, no
// statistics and no adapter list.
inline void set_link_up(tagEcatDriver& table) {
  table.open = [](void*, const uint16_t*, uint16_t) -> EcatResult { return ECAT_S_OK; };
  table.close = [](void*) -> EcatResult { return ECAT_S_OK; };
  table.get_stats = [](void*, _EcatLinkStatistics*) -> EcatResult { return ECAT_S_OK; };
  table.rst_stats = [](void*) -> EcatResult { return ECAT_S_OK; };
  table.get_link_state = [](void*, uint8_t* up) -> EcatResult {
    *up = 1;
    return ECAT_S_OK;
  };
  table.get_adapter_list = [](void*, void*, uint16_t* count, void*) -> EcatResult {
    if (count != nullptr) *count = 0;
    return ECAT_S_OK;
  };
  table.is_available = [](void*, uint8_t* available) -> EcatResult {
    *available = 1;
    return ECAT_S_OK;
  };
}

class FakeDriver {
 public:
  enum class Mode { Inline, Thread, Polled };

  FakeDriver(Mode mode, Responder responder, std::chrono::microseconds delay = std::chrono::microseconds(200))
      : mode_(mode), responder_(std::move(responder)), delay_(delay) {
    set_link_up(table_);
    table_.is_opened = [](void* c, uint8_t* opened) -> EcatResult {
      *opened = self(c)->opened_.load() ? 1 : 0;
      return ECAT_S_OK;
    };
    table_.send_frame = [](void* c, const uint8_t* frame, uint16_t length, uint16_t port) {
      return self(c)->send(frame, length, port);
    };
    table_.recv_frame = [](void* c, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
      return self(c)->receive(buffer, size, length, port);
    };
    if (mode != Mode::Polled)
      table_.set_callback = [](void* c, EcatDrvReceiveCallback callback, void* context) -> EcatResult {
        // Like a driver unregistering: an answer being delivered finishes first.
        std::unique_lock<std::mutex> lock(self(c)->mutex_);
        self(c)->idle_.wait(lock, [c] { return !self(c)->delivering_; });
        self(c)->callback_ = callback;
        self(c)->callbackContext_ = context;
        return ECAT_S_OK;
      };
    table_.context = this;
    if (mode == Mode::Thread) worker_ = std::thread([this] { run(); });
  }

  ~FakeDriver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  tagEcatDriver* table() { return &table_; }

  // Connects a master as connect does: the table in the record, the
  // scheduler attached.
  EcatResult connect(tagEcatMaster* master) {
    master->driver = &table_;
    return EcatSendSchedulerAttach(&master->sendScheduler, master);
  }

  // ---- scripted faults (each applies to the next n frames) --------------------------
  void refuse_next(unsigned n) { refuse_ = n; }
  // Every frame sent on `port` is refused (a cable pulled there); -1 none.
  void refuse_port(int port) { refusedPort_ = port; }
  void drop_next(unsigned n) { drop_ = n; }
  void corrupt_next(unsigned n) { corrupt_ = n; }
  void answer_on_other_port(bool on) { otherPort_ = on; }
  // The next n answers come this late (thread mode).
  void late_next(unsigned n, std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    late_ = n;
    lateDelay_ = delay;
  }
  void set_opened(bool opened) { opened_ = opened; }
  // Off: sent frames are not kept (long runs, benchmarks).
  void keep_sent(bool on) { keepSent_ = on; }

  // Frames as sent, with their ports.
  std::vector<std::vector<uint8_t>> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<uint16_t> sent_ports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
  }
  // Waits until every answer of thread mode was delivered.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_.empty() && !delivering_; });
  }

 private:
  struct Pending {
    std::vector<uint8_t> frame;
    uint16_t port;
    std::chrono::steady_clock::time_point due;
  };

  static FakeDriver* self(void* c) { return static_cast<FakeDriver*>(c); }

  EcatResult send(const uint8_t* frame, uint16_t length, uint16_t port) {
    std::vector<uint8_t> bytes(frame, frame + length);
    EcatDrvReceiveCallback callback = nullptr;
    void* context = nullptr;
    std::chrono::microseconds delay = delay_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (refuse_ > 0 || refusedPort_ == port) {
        if (refuse_ > 0) --refuse_;
        return 0x8010;
      }
      if (keepSent_) {
        sent_.push_back(bytes);
        ports_.push_back(port);
      }
      if (drop_ > 0) {
        --drop_;
        return ECAT_S_OK;
      }
      if (late_ > 0) {
        --late_;
        delay = lateDelay_;
      }
      callback = callback_;
      context = callbackContext_;
    }
    if (!responder_(bytes)) return ECAT_S_OK;
    if (corrupt_ > 0) {
      --corrupt_;
      bytes[ECAT_ETHERNET_HEADER_SIZE] = 0x05;  // EtherCAT length 5: no datagram fits
      bytes[ECAT_ETHERNET_HEADER_SIZE + 1] = 0x10;
    }
    const uint16_t answerPort = otherPort_ ? static_cast<uint16_t>(port ^ 1u) : port;
    if (mode_ == Mode::Inline) {
      if (callback != nullptr) callback(context, bytes.data(), static_cast<uint16_t>(bytes.size()), answerPort);
      return ECAT_S_OK;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back({std::move(bytes), answerPort, std::chrono::steady_clock::now() + delay});
    }
    wake_.notify_all();
    return ECAT_S_OK;
  }

  EcatResult receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
    std::lock_guard<std::mutex> lock(mutex_);
    *length = 0;
    if (mode_ != Mode::Polled || pending_.empty() || pending_.front().due > std::chrono::steady_clock::now())
      return ECAT_E_FAIL;
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    if (p.frame.size() > size) return ECAT_E_FAIL;
    std::memcpy(buffer, p.frame.data(), p.frame.size());
    *length = static_cast<uint16_t>(p.frame.size());
    *port = p.port;
    idle_.notify_all();
    return ECAT_S_OK;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (pending_.empty()) {
        idle_.notify_all();
        wake_.wait(lock);
        continue;
      }
      auto next = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->due < next->due) next = it;
      if (next->due > std::chrono::steady_clock::now()) {
        wake_.wait_until(lock, next->due);
        continue;
      }
      Pending p = std::move(*next);
      pending_.erase(next);
      EcatDrvReceiveCallback callback = callback_;
      void* context = callbackContext_;
      delivering_ = true;
      lock.unlock();
      if (callback != nullptr) callback(context, p.frame.data(), static_cast<uint16_t>(p.frame.size()), p.port);
      lock.lock();
      delivering_ = false;
      idle_.notify_all();
    }
  }

  Mode mode_;
  Responder responder_;
  std::chrono::microseconds delay_;
  tagEcatDriver table_{};
  std::atomic<bool> opened_{true};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Pending> pending_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<uint16_t> ports_;
  EcatDrvReceiveCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;
  unsigned refuse_ = 0;
  std::atomic<int> refusedPort_{-1};
  unsigned drop_ = 0;
  std::atomic<unsigned> corrupt_{0};
  unsigned late_ = 0;
  std::chrono::microseconds lateDelay_{0};
  std::atomic<bool> otherPort_{false};
  std::atomic<bool> keepSent_{true};
  bool stop_ = false;
  bool delivering_ = false;
  std::thread worker_;
};

}  // namespace ravn::test
