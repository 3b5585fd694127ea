// What the benchmarks of the master's passes share: ENI text helpers, a
// replay driver, and a master loaded from a generated ENI and connected to it.
//
// The replay driver: before timing, each frame goes once through the
// in-process segment and its answer is recorded; while timing, each frame is
// answered from the recording in the order the frames go (same length, the
// request's datagram indexes copied in) by polled reception, so all of the
// master's work runs on the measuring thread and the segment's cost stays
// out. Nothing is allocated while replaying.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ravn/master/creator.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/master.h"
#include "ravn/master/master_start.h"
#include "ravnsim/segment/segment.h"
#include "tests/support/eni_setup.h"
#include "tests/support/eni_text.h"

namespace ravn::bench {

using ravn::test::hex;
using ravn::test::init_cmd;
using ravn::test::le;

// Each datagram of an EtherCAT frame: visit(header, data length, working counter).
template <class Visit>
void each_datagram(std::vector<uint8_t>& frame, Visit visit) {
  size_t pos = ECAT_ETHERCAT_FRAME_OFFSET;
  while (pos + ECAT_DATAGRAM_OVERHEAD <= frame.size()) {
    uint8_t* header = frame.data() + pos;
    const uint16_t word = static_cast<uint16_t>(header[6] | header[7] << 8);
    const uint16_t length = word & ECAT_DATAGRAM_LENGTH_MASK;
    if (pos + ECAT_DATAGRAM_OVERHEAD + length > frame.size()) return;
    const uint8_t* w = header + ECAT_DATAGRAM_HEADER_SIZE + length;
    visit(header, length, static_cast<uint16_t>(w[0] | w[1] << 8));
    pos += ECAT_DATAGRAM_OVERHEAD + length;
    if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) return;
  }
}

class ReplayDriver {
 public:
  // Changes an answer before it goes back; `pass` counts the rounds through
  // the recording from 1.
  using Edit = void (*)(void* context, std::vector<uint8_t>& answer, uint64_t pass);

  explicit ReplayDriver(ravnsim::segment::segment& segment) : segment_(segment) {
    table_.open = [](void*, const uint16_t*, uint16_t) -> EcatResult { return ECAT_S_OK; };
    table_.close = [](void*) -> EcatResult { return ECAT_S_OK; };
    table_.is_opened = [](void*, uint8_t* opened) -> EcatResult {
      *opened = 1;
      return ECAT_S_OK;
    };
    table_.send_frame = [](void* c, const uint8_t* frame, uint16_t length, uint16_t) {
      return static_cast<ReplayDriver*>(c)->send(frame, length);
    };
    table_.recv_frame = [](void* c, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
      return static_cast<ReplayDriver*>(c)->receive(buffer, size, length, port);
    };
    table_.get_stats = [](void*, _EcatLinkStatistics*) -> EcatResult { return ECAT_S_OK; };
    table_.rst_stats = [](void*) -> EcatResult { return ECAT_S_OK; };
    table_.get_link_state = [](void*, uint8_t* up) -> EcatResult {
      *up = 1;
      return ECAT_S_OK;
    };
    table_.get_adapter_list = [](void*, void*, uint16_t* count, void*) -> EcatResult {
      *count = 0;
      return ECAT_S_OK;
    };
    table_.is_available = [](void*, uint8_t* available) -> EcatResult {
      *available = 1;
      return ECAT_S_OK;
    };
    table_.context = this;  // no set_callback: the scheduler polls
  }
  tagEcatDriver* table() { return &table_; }

  // From now on answers come from the recording.
  void replay(Edit edit = nullptr, void* context = nullptr) {
    recording_ = false;
    edit_ = edit;
    editContext_ = context;
    replayed_ = recorded_;
    queue_.assign(std::max<size_t>(recorded_.size(), 1), 0);
    next_ = head_ = tail_ = 0;
  }
  // Wire time of every recorded frame at 100 Mbit/s.
  double wire_ns() const {
    double ns = 0;
    for (const auto& f : recorded_) ns += (std::max<size_t>(f.size(), 60) + 24) * 80.0;
    return ns;
  }
  size_t frames() const { return recorded_.size(); }
  std::vector<std::vector<uint8_t>> recorded() const { return recorded_; }
  bool ok() const { return ok_; }

 private:
  EcatResult send(const uint8_t* frame, uint16_t length) {
    if (recording_) {
      const auto answer = segment_.process(frame, length, time_ += 1'000'000);
      if (!answer) {
        ok_ = false;
        return ECAT_S_OK;
      }
      recorded_.push_back(answer->frame);
      pending_.push_back(answer->frame);
      return ECAT_S_OK;
    }
    if (recorded_.empty()) {
      ok_ = false;
      return ECAT_S_OK;
    }
    const size_t index = next_++ % recorded_.size();
    if (index == 0) ++pass_;
    std::vector<uint8_t>& slot = replayed_[index];
    std::memcpy(slot.data(), recorded_[index].data(), slot.size());
    if (slot.size() != length) ok_ = false;
    // The request's datagram indexes (byte 1 of each header) into the answer.
    each_datagram(slot, [&](uint8_t* header, uint16_t, uint16_t) {
      const size_t at = static_cast<size_t>(header - slot.data()) + 1;
      if (at < length) header[1] = frame[at];
    });
    if (edit_ != nullptr) edit_(editContext_, slot, pass_);
    queue_[tail_++ % queue_.size()] = index;
    return ECAT_S_OK;
  }
  EcatResult receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
    *length = 0;
    const std::vector<uint8_t>* f = nullptr;
    if (recording_) {
      if (pending_.empty()) return ECAT_E_FAIL;
      held_ = pending_.front();
      pending_.pop_front();
      f = &held_;
    } else {
      if (head_ == tail_) return ECAT_E_FAIL;
      f = &replayed_[queue_[head_++ % queue_.size()]];
    }
    if (f->size() > size) return ECAT_E_FAIL;
    std::memcpy(buffer, f->data(), f->size());
    *length = static_cast<uint16_t>(f->size());
    *port = 0;
    return ECAT_S_OK;
  }

  ravnsim::segment::segment& segment_;
  tagEcatDriver table_{};
  bool recording_ = true;
  bool ok_ = true;
  uint64_t time_ = 10'000'000;
  std::vector<std::vector<uint8_t>> recorded_;
  std::vector<std::vector<uint8_t>> replayed_;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> held_;
  std::vector<size_t> queue_;  // frames sent, their answers not yet taken
  size_t head_ = 0, tail_ = 0, next_ = 0;
  uint64_t pass_ = 0;
  Edit edit_ = nullptr;
  void* editContext_ = nullptr;
};

inline uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// A library, a master loaded from an ENI text and connected to the replay
// driver, not started; the segment's slaves, made from the same ENI, held
// in OP.
class ReplayBench {
 public:
  ~ReplayBench() {
    if (master_ != nullptr) EcatMasterDisconnect(master_);
    if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    if (!eniPath_.empty()) unlink(eniPath_.c_str());
  }
  // Empty when ready, else why not. `prepare` runs on the segment before the
  // master is made (nothing has gone over the wire yet).
  template <class Prepare>
  std::string set_up(const std::string& eni, Prepare prepare) {
    if (!setup_.read(eni)) return "generated ENI does not read";
    char path[] = "/tmp/ravn_bench_eni_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    eniPath_ = path;
    const bool written = write(fd, eni.data(), eni.size()) == static_cast<ssize_t>(eni.size());
    close(fd);
    if (!written) return "ENI not written";
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(eniPath_, &error);
    if (!segment_) return error;
    if (!setup_.hold_in_op(*segment_)) return "slaves not in OP";
    error = prepare(*segment_);
    if (!error.empty()) return error;
    driver_ = std::make_unique<ReplayDriver>(*segment_);

    if (EcatMqelInit("embedded://x/[QELMaster]\n") != ECAT_S_OK) return "library not initialised";
    void* handle = nullptr;
    tagEcatMaster* master = nullptr;
    if (EcatMasterCreatorCreateMaster(nullptr, nullptr, &handle, &master) != ECAT_S_OK) return "no master";
    const std::u16string name = u"ravn0";
    if (EcatMasterConnect(master, 0, reinterpret_cast<const uint16_t*>(name.c_str()), nullptr, driver_->table()) !=
        ECAT_S_OK)
      return "connect refused";
    master_ = master;
    if (EcatMasterInitFromFileA(master_, eniPath_.c_str()) != ECAT_S_OK) return "load refused";
    return {};
  }
  std::string set_up(const std::string& eni) {
    return set_up(eni, [](ravnsim::segment::segment&) { return std::string(); });
  }
  tagEcatMaster* master() { return master_; }
  ReplayDriver& driver() { return *driver_; }

 private:
  ravn::test::EniSetup setup_;
  std::string eniPath_;
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ReplayDriver> driver_;
  tagEcatMaster* master_ = nullptr;
};

}  // namespace ravn::bench
