// A scripted protocol engine for the mailbox engine's tests: it stands in for
// one or more protocols of the protocol table, builds the telegrams it is
// told to, records every call the mailbox engine makes, and keeps queued
// jobs that must each be confirmed exactly once.
//
// Use:
//   MailboxProbe probe;                      // stands in for CoE (or MailboxProbe probe({3, 4}))
//   ... load the ENI ...                     // engines are made while loading
//   MailboxProbe::Engine* e = probe.engine_for(slave->mailbox);
//   e->send({bytes...});                     // next pass: a telegram of these bytes (write + read)
//   e->ask_read();                           // next pass: a read without telegram
//   probe.wait_for([&] { return e->parses().size() >= 2; });
//
// The probe installs its table when constructed and restores the product's
// table when destroyed. Install it before the ENI is loaded: the mailbox
// makes its engines at set-up and keeps the table it was made with. The
// probe owns the engines it made (a destroyed engine is only marked), so it
// must outlive the masters that use it: in a wire fixture make it a member
// of the test class and install it in CouplerOnWire::prepare_segment()
// (members outlive TearDown, which releases the master):
//   struct MyTest : CouplerOnWire {
//     std::unique_ptr<MailboxProbe> probe_;
//     void prepare_segment() override { probe_ = std::make_unique<MailboxProbe>(); }
//   };
//
// Every engine call comes from the master's threads under ECAT_SLAVES_LOCK;
// the probe's own mutex makes scripting and reading from the test thread
// safe. Calls are also kept in one log across engines (`log()`), in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailbox/mailbox_internal.h"

namespace ravn::test {

class MailboxProbe {
 public:
  // One entry of the call log.
  struct Call {
    enum Kind { create, owner, destroy, priority, next, parse, drop, timeouts, bind, unbind, init_work } kind;
    uint8_t type;  // the protocol the engine stands in for
    const void* engine;
    uint8_t force;  // timeouts only
  };

  // What a parse call handed over, as the protocol's parser receives it:
  // `data` from where its telegram argument points (the header, or the
  // service data for AoE and SoE) to the end of the area, `length` its length
  // argument (area length for CoE and EoE, the header's length field for
  // FoE, AoE and SoE, 0 for VoE), `direction` the mark for EoE and VoE (else 0).
  struct ParseCall {
    std::vector<uint8_t> data;
    uint16_t length;
    uint8_t direction;
    uint16_t areaLength;
    uint16_t headerLength;
    uint8_t rawDirection;
  };

  // One answer of the engine's next-telegram call.
  struct Step {
    std::vector<uint8_t> data;  // service data to build (behind the header)
    uint32_t request;           // bit 1 write, bit 0 read
    EcatResult result;
  };

  class Engine {
   public:
    Engine(MailboxProbe* probe, uint8_t type) : probe_(probe), type_(type) {}

    uint8_t type() const { return type_; }
    tagEcatMailBox* mailbox() const { return mailbox_.load(); }
    bool destroyed() const { return destroyed_.load(); }

    // ---- script ---------------------------------------------------------------
    // Priority while the script holds a step (default 1); 255 when it is empty.
    void set_priority(uint8_t p) { with([&] { priority_ = p; }); }
    // A fixed answer whatever the script holds (255 = idle); `clear_fixed_priority` undoes it.
    void set_fixed_priority(uint8_t p) { with([&] {
      fixed_ = p;
      hasFixed_ = true;
    }); }
    void clear_fixed_priority() { with([&] { hasFixed_ = false; }); }
    void script(Step step) { with([&] { steps_.push_back(std::move(step)); }); }
    // A telegram of these service-data bytes, written and then read.
    void send(std::vector<uint8_t> data, uint32_t request = 3) { script(Step{std::move(data), request, 0}); }
    // A read of the slave's mailbox, nothing built.
    void ask_read() { script(Step{{}, 1, 0}); }
    // Parse calls answer this.
    void set_parse_result(EcatResult r) { with([&] { parseResult_ = r; }); }
    // Init work held (asked by the mailbox state).
    void set_init_work(bool on) { with([&] { initWork_ = on; }); }

    // ---- jobs: queued work that must be confirmed exactly once ----------------
    // Queues under ECAT_SLAVES_LOCK as every mailbox entry must: 0x8017 when
    // refused, else 7. A deadline in ms (monotonic, 32 bits) lets the drop of
    // expired work end it; 0 means none.
    EcatResult queue_job(tagEcatMaster* master, uint32_t timeoutMs = 0) {
      ravn::mailbox::SlavesLock lock(master);
      const EcatResult allowed = ravn::mailbox::queue_allowed(master);
      if (allowed != ECAT_S_OK) return allowed;
      with([&] {
        jobs_.push_back(Job{timeoutMs != 0, ravn::mailbox::now_ms() + timeoutMs});
        ++queued_;
      });
      return 7;
    }
    size_t jobs_pending() const { return get([&] { return jobs_.size(); }); }
    size_t jobs_queued() const { return get([&] { return queued_; }); }
    size_t jobs_confirmed() const { return get([&] { return confirmed_; }); }
    size_t jobs_expired() const { return get([&] { return expired_; }); }

    // ---- records ----------------------------------------------------------------
    std::vector<ParseCall> parses() const { return get([&] { return parses_; }); }
    std::vector<uint8_t> timeout_forces() const { return get([&] { return forces_; }); }
    size_t drops() const { return get([&] { return drops_; }); }
    size_t next_calls() const { return get([&] { return nextCalls_; }); }
    size_t steps_left() const { return get([&] { return steps_.size(); }); }

   private:
    friend class MailboxProbe;
    struct Job {
      bool timed;
      uint32_t deadline;
    };

    template <class F>
    void with(F&& f) {
      {
        std::lock_guard<std::mutex> lock(probe_->mutex_);
        f();
      }
      probe_->changed_.notify_all();
    }
    template <class F>
    auto get(F&& f) const -> decltype(f()) {
      std::lock_guard<std::mutex> lock(probe_->mutex_);
      return f();
    }

    // ---- the engine's operations (probe mutex held) --------------------------------
    uint8_t priority() const {
      if (hasFixed_) return fixed_;
      return steps_.empty() ? 255 : priority_;
    }
    EcatResult next(uint8_t* place, uint16_t* room, uint32_t* request, bool wholeBuffer) {
      ++nextCalls_;
      *request = 0;
      if (steps_.empty()) {
        *room = 0;
        return 2;
      }
      Step step = std::move(steps_.front());
      steps_.pop_front();
      uint8_t* at = wholeBuffer ? place + ECAT_MAILBOX_HEADER_SIZE : place;
      const size_t n = std::min<size_t>(step.data.size(), *room);
      if (n > 0) std::memcpy(at, step.data.data(), n);
      *room = static_cast<uint16_t>(n);
      *request = step.request;
      return step.result;
    }
    EcatResult parse(const ravn::mailbox::ParseArgs& a) {
      ParseCall call{};
      call.areaLength = a.areaLength;
      call.headerLength = a.headerLength;
      call.rawDirection = a.direction;
      size_t from = 0;
      switch (type_) {
        case ECAT_MAILBOX_TYPE_COE:
        case ECAT_MAILBOX_TYPE_EOE:
          call.length = a.areaLength;
          break;
        case ECAT_MAILBOX_TYPE_AOE:
        case ECAT_MAILBOX_TYPE_SOE:
          from = ECAT_MAILBOX_HEADER_SIZE;
          call.length = a.headerLength;
          break;
        case ECAT_MAILBOX_TYPE_FOE:
          call.length = a.headerLength;
          break;
        default:
          call.length = 0;
          break;
      }
      if (type_ == ECAT_MAILBOX_TYPE_EOE || type_ == ECAT_MAILBOX_TYPE_VOE) call.direction = a.direction;
      if (a.areaLength > from) call.data.assign(a.telegram + from, a.telegram + a.areaLength);
      parses_.push_back(std::move(call));
      return parseResult_;
    }
    void drop_expired() {
      ++drops_;
      const uint32_t now = ravn::mailbox::now_ms();
      const auto before = jobs_.size();
      jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                                 [&](const Job& j) { return j.timed && ravn::mailbox::deadline_passed(now, j.deadline); }),
                  jobs_.end());
      expired_ += before - jobs_.size();
      confirmed_ += before - jobs_.size();
    }
    void timeouts(uint8_t force) {
      forces_.push_back(force);
      if (force != 0) {
        confirmed_ += jobs_.size();
        jobs_.clear();
      }
    }

    MailboxProbe* probe_;
    const uint8_t type_;
    std::atomic<tagEcatMailBox*> mailbox_{nullptr};
    std::atomic<bool> destroyed_{false};
    uint8_t priority_ = 1;
    uint8_t fixed_ = 255;
    bool hasFixed_ = false;
    std::deque<Step> steps_;
    EcatResult parseResult_ = 0;
    bool initWork_ = false;
    std::vector<Job> jobs_;
    size_t queued_ = 0;
    size_t confirmed_ = 0;
    size_t expired_ = 0;
    std::vector<ParseCall> parses_;
    std::vector<uint8_t> forces_;
    size_t drops_ = 0;
    size_t nextCalls_ = 0;
  };

  // Stands in for these protocols (EcatMailboxType values); the others keep
  // the product's rows.
  explicit MailboxProbe(std::initializer_list<uint8_t> types = {ECAT_MAILBOX_TYPE_COE}) {
    const ravn::mailbox::ProtocolTable& product = ravn::mailbox::protocols();
    for (size_t i = 0; i < ravn::mailbox::kRowCount; ++i) {
      const ravn::mailbox::ProtocolRow* row = product.rows[i];
      table_.rows[i] = row;
      if (row == nullptr || std::find(types.begin(), types.end(), row->type) == types.end()) continue;
      rows_[i] = row_standing_in_for(*row);
      table_.rows[i] = &rows_[i];
    }
    current() = this;
    ravn::mailbox::set_protocols(&table_);
  }
  ~MailboxProbe() {
    ravn::mailbox::set_protocols(nullptr);
    current() = nullptr;
  }
  MailboxProbe(const MailboxProbe&) = delete;
  MailboxProbe& operator=(const MailboxProbe&) = delete;

  const ravn::mailbox::ProtocolTable& table() const { return table_; }

  // The engine of that type in this mailbox (the first made when type is 0), or NULL.
  Engine* engine_for(const tagEcatMailBox* mailbox, uint8_t type = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : engines_)
      if (e->mailbox() == mailbox && (type == 0 || e->type() == type)) return e.get();
    return nullptr;
  }
  size_t engine_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engines_.size();
  }
  std::vector<Call> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
  }

  // Waits until `done` holds (checked after every engine call), at most `bound`.
  template <class Pred>
  bool wait_for(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (done()) return true;
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until) {
        lock.unlock();
        return done();
      }
    }
  }

 private:
  static MailboxProbe*& current() {
    static MailboxProbe* probe = nullptr;
    return probe;
  }
  static Engine* self(void* engine) { return static_cast<Engine*>(engine); }

  // Runs f on the engine under the probe's lock and logs the call.
  template <class F>
  static auto call(void* engine, Call::Kind kind, F&& f, uint8_t force = 0) {
    Engine* e = self(engine);
    MailboxProbe* p = e->probe_;
    struct Notify {
      MailboxProbe* p;
      ~Notify() { p->changed_.notify_all(); }
    } notify{p};
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->log_.push_back(Call{kind, e->type_, e, force});
    return f(*e);
  }

  template <uint8_t Type>
  static void* create_as() {
    MailboxProbe* p = current();
    if (p == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->engines_.push_back(std::make_unique<Engine>(p, Type));
    Engine* e = p->engines_.back().get();
    p->log_.push_back(Call{Call::create, Type, e, 0});
    return e;
  }

  using Create = void* (*)();
  static Create create_for(uint8_t type) {
    switch (type) {
      case ECAT_MAILBOX_TYPE_AOE:
        return &create_as<ECAT_MAILBOX_TYPE_AOE>;
      case ECAT_MAILBOX_TYPE_EOE:
        return &create_as<ECAT_MAILBOX_TYPE_EOE>;
      case ECAT_MAILBOX_TYPE_COE:
        return &create_as<ECAT_MAILBOX_TYPE_COE>;
      case ECAT_MAILBOX_TYPE_FOE:
        return &create_as<ECAT_MAILBOX_TYPE_FOE>;
      case ECAT_MAILBOX_TYPE_SOE:
        return &create_as<ECAT_MAILBOX_TYPE_SOE>;
      default:
        return &create_as<ECAT_MAILBOX_TYPE_VOE>;
    }
  }

  template <bool Whole>
  static EcatResult next_as(void* engine, uint8_t* place, uint16_t* room, uint32_t* request) {
    return call(engine, Call::next, [&](Engine& e) { return e.next(place, room, request, Whole); });
  }

  static ravn::mailbox::ProtocolRow row_standing_in_for(const ravn::mailbox::ProtocolRow& product) {
    ravn::mailbox::ProtocolRow row{};
    row.type = product.type;
    row.slot = product.slot;
    row.wholeBuffer = product.wholeBuffer;
    row.create = create_for(product.type);
    row.set_owner = [](void* engine, tagEcatMailBox* mailbox) {
      call(engine, Call::owner, [&](Engine& e) { e.mailbox_.store(mailbox); });
    };
    row.destroy = [](void* engine) { call(engine, Call::destroy, [](Engine& e) { e.destroyed_.store(true); }); };
    row.priority = [](void* engine) { return call(engine, Call::priority, [](Engine& e) { return e.priority(); }); };
    row.next = product.wholeBuffer ? &next_as<true> : &next_as<false>;
    row.parse = [](void* engine, const ravn::mailbox::ParseArgs& args) {
      return call(engine, Call::parse, [&](Engine& e) { return e.parse(args); });
    };
    row.drop_expired = [](void* engine) {
      return call(engine, Call::drop, [](Engine& e) {
        e.drop_expired();
        return EcatResult{0};
      });
    };
    row.timeouts = [](void* engine, uint8_t force) {
      return call(
          engine, Call::timeouts,
          [&](Engine& e) {
            e.timeouts(force);
            return EcatResult{0};
          },
          force);
    };
    row.bind = [](void* engine, tagEcatMailBox*) {
      if (engine != nullptr) call(engine, Call::bind, [](Engine&) {});
    };
    row.unbind = [](void* engine, tagEcatMailBox*) {
      if (engine != nullptr) call(engine, Call::unbind, [](Engine&) {});
    };
    row.holds_init_work = [](void* engine) {
      return call(engine, Call::init_work, [](Engine& e) { return static_cast<uint8_t>(e.initWork_ ? 1 : 0); });
    };
    return row;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ravn::mailbox::ProtocolTable table_{};
  ravn::mailbox::ProtocolRow rows_[ravn::mailbox::kRowCount]{};
  std::vector<std::unique_ptr<Engine>> engines_;
  std::vector<Call> log_;
};

}  // namespace ravn::test
