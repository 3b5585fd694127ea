// A started-looking master on a modelled line for the worker and scan
// tests: n ESCs with identities in their EEPROM, one configured slave per
// ESC, and a line whose length the test can shorten and restore.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "tests/raised_events.h"
#include "tests/scanner_support.h"

namespace ravn::test {

// DL status high bytes of a healthy line: ports 0 and 1 open with
// communication, 2 and 3 closed; the last slave's port 1 closed too.
constexpr uint8_t kDlInLine = 0x5A;
constexpr uint8_t kDlLast = 0x56;

inline uint32_t vendor_of(size_t) { return 0x0000009A; }
inline uint32_t product_of(size_t i) { return 0x1000u + static_cast<uint32_t>(i); }

struct WorkerBench {
  explicit WorkerBench(size_t n) : line(n), present(n) {
    // The count's own port opening would add broadcasts to every scan.
    params->ss_openports = 0;
    params->master_startup_openports = 0;
    m.get()->params = params.get();
    tagEcatMaster* master = m.get();
    for (size_t i = 0; i < n; ++i) {
      EscLine::Esc& e = line.escs[i];
      put32(e.eeprom, 16, vendor_of(i));
      put32(e.eeprom, 20, product_of(i));
      put32(e.eeprom, 24, 1);
      put32(e.eeprom, 28, static_cast<uint32_t>(100 + i));
      e.reg[0x0010] = static_cast<uint8_t>(0x1001 + i);
      e.reg[0x0011] = static_cast<uint8_t>((0x1001 + i) >> 8);
      e.reg[0x0130] = ECAT_STATE_INIT;
      e.reg[0x0111] = i + 1 == n ? kDlLast : kDlInLine;
      tagEcatSlave* s = make_slave(static_cast<uint16_t>(0x1001 + i), master);
      s->identity[0] = vendor_of(i);
      s->identity[1] = product_of(i);
      s->portPhysics[0] = ECAT_SLAVE_PHYSICS_EBUS;
      s->portPhysics[1] = ECAT_SLAVE_PHYSICS_EBUS;
      EXPECT_EQ(EcatMasterAddSlave(master, s), 1);
    }
    master->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(static_cast<uint32_t>(n * sizeof(tagEcatSlave*))));
    master->initResetRequest = 0;
    master->rescanPeriodMs = 1000;
  }
  ~WorkerBench() { m.get()->processThread.started = 0; }

  static void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(v >> (8 * k));
  }

  tagEcatMaster* master() { return m.get(); }
  // The line's length, while other threads may be on the wire.
  void set_present(size_t n) {
    std::lock_guard<std::mutex> lock(wire);
    present = n;
  }
  tagEcatSlave* slave(size_t i) { return m.get()->slaves[i]; }

  // One scan, due now.
  EcatResult scan() {
    m.get()->nextScanMs = static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u) - 1;
    return EcatMasterScanActiveSlaves(m.get());
  }
  // Scans until one runs to its end (the first after a change writes
  // AUTO_CLOSE and answers 0x8003).
  EcatResult settle() {
    EcatResult r = scan();
    for (int i = 0; i < 3 && r == 0x8003; ++i) r = scan();
    return r;
  }

  size_t mark() { return driver.sent().size(); }
  // Every datagram of the frames sent after `from` frames.
  std::vector<Datagram> sent_since(size_t from) {
    std::vector<Datagram> out;
    const std::vector<std::vector<uint8_t>> frames = driver.sent();
    for (size_t f = from; f < frames.size(); ++f) {
      const std::vector<Datagram> d = parse_datagrams(frames[f]);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }
  std::vector<std::string> lines() { return trace_lines(m.get()); }

  std::mutex wire;  // one datagram on the line at a time: senders on several threads
  EscLine line;
  size_t present;  // ESCs that answer, from the first
  uint16_t countAnswer = 0xFFFF;  // broadcast working counter; 0xFFFF: the ESCs present
  std::deque<uint16_t> countAnswers;  // taken first, one per broadcast
  std::unique_ptr<tagEcatIniParams> params = default_params();
  FakeDriver driver{FakeDriver::Mode::Inline,
                    datagram_responder([this](uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
                      return handle(cmd, adp, ado, data, n);
                    })};
  Connected m{driver};

 private:
  uint16_t handle(uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
    std::lock_guard<std::mutex> lock(wire);
    if ((cmd == ECAT_CMD_BRD || cmd == ECAT_CMD_BWR) && !countAnswers.empty()) {
      const uint16_t wkc = countAnswers.front();
      countAnswers.pop_front();
      return wkc;
    }
    if (cmd == ECAT_CMD_BRD || cmd == ECAT_CMD_BWR)
      return countAnswer != 0xFFFF ? countAnswer : static_cast<uint16_t>(present);
    if ((cmd == ECAT_CMD_APRD || cmd == ECAT_CMD_APWR) && static_cast<uint16_t>(0u - adp) >= present) return 0;
    std::vector<uint8_t> frame =
        ethernet_frame({Datagram{cmd, 0, phys_address(adp, ado), std::vector<uint8_t>(data, data + n), 0, false}});
    line.responder()(frame);
    const std::vector<Datagram> answer = parse_datagrams(frame);
    std::copy(answer[0].data.begin(), answer[0].data.end(), data);
    return answer[0].wkc;
  }
};

inline size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace ravn::test
