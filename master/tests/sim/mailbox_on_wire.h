// The mailbox fixture on the wire: a coupler and two CoE slaves (A: 128-byte
// areas and its status bit in the cyclic frame; B: 3000-byte areas and a
// 10 ms poll time) behind the simulated core. The probe stands in for CoE,
// the segment echoes every CoE request. The master runs its own threads
// (cycle 1 ms, mailbox cycle 4 ms) and takes the line to PREOP itself.
// What went over the wire is read back from the segment's capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/mailbox.h"
#include "ravn/master/slave.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/worker.h"
#include "ravnsim/segment/mailbox.h"
#include "sim/coupler_on_wire.h"
#include "support/ecat_wire.h"
#include "support/mailbox_probe.h"
#include "support/pcap_check.h"
#include "support/tshark.h"
#include "tests/support/poll_until.h"

namespace ravn::test {

inline const std::string kMailboxEni = std::string(RAVN_FIXTURES_DIR) + "/eni/mailbox_sizes.xml";

namespace mbx_wire {

constexpr uint8_t kFprd = 4, kFpwr = 5, kLrd = 10;
constexpr size_t kSlaveA = 1, kSlaveB = 2;
constexpr uint16_t kStationA = 1002, kStationB = 1003;
constexpr uint16_t kSendStart = 0x1000;
constexpr uint16_t kRecvA = 0x1080, kAreaA = 128;
constexpr uint16_t kRecvB = 0x1C00, kAreaB = 3000;
constexpr uint16_t kSm1Activate = 0x080E;  // and PDI control behind it
constexpr uint32_t kMailboxStates = 0x09000000;

// One frame as the segment saw it, and its answer unless it was lost.
struct Exchange {
  size_t position;  // in the capture, counting exchanges
  std::vector<Datagram> sent;
  std::optional<std::vector<Datagram>> back;
};

// The capture as exchanges: each request record followed by its answer (the
// answer's source address has the locally administered bit, the master's
// does not).
inline std::vector<Exchange> read_exchanges(const std::string& path) {
  const std::vector<uint8_t> b = read_file(path);
  auto le32_at = [&](size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  std::vector<Exchange> out;
  for (size_t at = 24; at + 16 <= b.size();) {
    const uint32_t length = le32_at(at + 8);
    if (at + 16 + length > b.size()) break;  // still being written
    const std::vector<uint8_t> frame(b.begin() + static_cast<long>(at + 16), b.begin() + static_cast<long>(at + 16 + length));
    at += 16 + length;
    const bool answer = frame.size() > 6 && (frame[6] & 0x02) != 0;
    std::vector<Datagram> datagrams = parse_datagrams(frame);
    if (!answer) {
      out.push_back(Exchange{out.size(), std::move(datagrams), std::nullopt});
    } else if (!out.empty() && !out.back().back) {
      out.back().back = std::move(datagrams);
    }
  }
  return out;
}

inline bool is(const Datagram& d, uint8_t cmd, uint16_t station, uint16_t ado) {
  return d.cmd == cmd && d.adp() == station && d.ado() == ado;
}
// A datagram inside a slave's area [start, start + length).
inline bool within(const Datagram& d, uint8_t cmd, uint16_t station, uint16_t start, uint16_t length) {
  return d.cmd == cmd && d.adp() == station && d.ado() >= start && d.ado() < start + length;
}
inline uint8_t counter_of(const Datagram& d) { return d.data.size() >= 6 ? (d.data[5] >> 4) & 0x07 : 0xFF; }

// The mailbox header and service data as the engine writes them.
inline std::vector<uint8_t> telegram(const std::vector<uint8_t>& service, uint8_t counter) {
  std::vector<uint8_t> t = {static_cast<uint8_t>(service.size()), static_cast<uint8_t>(service.size() >> 8), 0, 0, 0,
                            static_cast<uint8_t>(ravnsim::segment::mailbox::TYPE_COE | counter << 4)};
  t.insert(t.end(), service.begin(), service.end());
  return t;
}
// CoE service data that tshark reads as sound: an SDO download request
// carrying n data bytes (10 + n bytes), and an SDO upload request (10 bytes).
inline std::vector<uint8_t> sdo_download(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v = {0x00, 0x20, 0x21, 0x00, 0x20, 0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0,
                            0};
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(first + i));
  return v;
}
inline std::vector<uint8_t> sdo_upload(uint8_t subindex) {
  return {0x00, 0x20, 0x40, 0x00, 0x10, subindex, 0, 0, 0, 0};
}
inline std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<long>(std::min(n, v.size()))};
}

// One answered datagram at a mailbox address as tshark dissects it.
struct Dissected {
  uint8_t cmd = 0;
  uint16_t adp = 0, ado = 0, wkc = 0;
  bool mailbox = false;  // decoded as ecat_mailbox
  int type = -1, counter = -1;
};

// The datagrams of the answers that address offsets from 0x1000 on, in
// order, from tshark's PDML: the fields of a datagram come between its
// command and its working counter.
inline std::vector<Dissected> dissect_answers(const std::string& path) {
  const std::string pdml =
      run_tshark("-r " + shell_quote(path) + " -Y " + shell_quote("eth.src.lg == 1 && ecat.ado >= 0x1000") + " -T pdml");
  auto show = [](const std::string& line) -> unsigned long {
    const size_t at = line.find(" show=\"");
    if (at == std::string::npos) return 0;
    return std::stoul(line.substr(at + 7, line.find('"', at + 7) - at - 7), nullptr, 0);
  };
  auto named = [](const std::string& line, const char* name) {
    return line.find(std::string("name=\"") + name + "\"") != std::string::npos;
  };
  std::vector<Dissected> out;
  for (const std::string& line : split(pdml, '\n')) {
    if (named(line, "ecat.cmd")) {
      out.emplace_back();
      out.back().cmd = static_cast<uint8_t>(show(line));
    } else if (out.empty()) {
      continue;
    } else if (named(line, "ecat.adp")) {
      out.back().adp = static_cast<uint16_t>(show(line));
    } else if (named(line, "ecat.ado")) {
      out.back().ado = static_cast<uint16_t>(show(line));
    } else if (named(line, "ecat_mailbox")) {
      out.back().mailbox = true;
    } else if (named(line, "ecat_mailbox.type")) {
      out.back().type = static_cast<int>(show(line));
    } else if (named(line, "ecat_mailbox.counter")) {
      out.back().counter = static_cast<int>(show(line));
    } else if (named(line, "ecat.cnt")) {
      out.back().wkc = static_cast<uint16_t>(show(line));
    }
  }
  return out;
}

}  // namespace mbx_wire

class MailboxOnWire : public CouplerOnWire {
 public:
  MailboxOnWire() : CouplerOnWire(kMailboxEni) {}

 protected:
  // Engines are made while the ENI loads: the probe goes in first.
  void prepare_segment() override {
    probe_ = std::make_unique<MailboxProbe>();
    segment_->set_mailbox_server(ravnsim::segment::mailbox::TYPE_COE, ravnsim::segment::mailbox::echo_server());
  }

  void SetUp() override {
    CouplerOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(master_->slaveCount, segment_->slave_count());
    a_ = probe_->engine_for(master_->slaves[mbx_wire::kSlaveA]->mailbox);
    b_ = probe_->engine_for(master_->slaves[mbx_wire::kSlaveB]->mailbox);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
    ASSERT_EQ(EcatMasterStart(master_, 1000, 4000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_PREOP), ECAT_S_OK);
    ASSERT_TRUE(wait_until([&] { return in_preop(); }))
        << "master state " << int(master_->masterState) << ", mailbox states "
        << int(EcatMailboxGetState(mailbox(mbx_wire::kSlaveA))) << "/"
        << int(EcatMailboxGetState(mailbox(mbx_wire::kSlaveB)));
  }

  tagEcatMailBox* mailbox(size_t slave) { return master_->slaves[slave]->mailbox; }

  bool in_preop() {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != ECAT_STATE_PREOP) return false;
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != ECAT_STATE_PREOP) return false;
    return EcatMailboxGetState(mailbox(mbx_wire::kSlaveA)) == ECAT_MAILBOX_STATE_OPEN &&
           EcatMailboxGetState(mailbox(mbx_wire::kSlaveB)) == ECAT_MAILBOX_STATE_OPEN;
  }

  // Polls every 20 ms, at most `bound`: a generous limit, never a measure.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return poll_until(done, bound, std::chrono::milliseconds(20));
  }

  std::string capture() { return dir_.file("segment.pcap"); }
  std::vector<mbx_wire::Exchange> exchanges() { return mbx_wire::read_exchanges(capture()); }

  // Sends a telegram of these service data through the probe on one engine
  // and waits until its echo came back.
  bool round_trip(MailboxProbe::Engine* e, std::vector<uint8_t> service) {
    const size_t before = e->parses().size();
    e->send(std::move(service));
    return probe_->wait_for([&] { return e->parses().size() >= before + 2; }, std::chrono::seconds(30));
  }

  std::unique_ptr<MailboxProbe> probe_;  // outlives TearDown, which releases the master
  MailboxProbe::Engine* a_ = nullptr;
  MailboxProbe::Engine* b_ = nullptr;
};

}  // namespace ravn::test
