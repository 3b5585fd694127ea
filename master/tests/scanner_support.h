// Helpers of the memory, EEPROM and scanner tests: a responder that hands
// every datagram to a handler, and a small line of ESCs that answers
// register access and the SII EEPROM interface as the ESC register map says.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ravn/master/ini.h"
#include "ravn/master/params.h"
#include "ravn/master/scanner.h"
#include "tests/send_path_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {

// (command, ADP, ADO, data in place, length) -> working counter.
using DatagramHandler = std::function<uint16_t(uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n)>;

inline Responder datagram_responder(DatagramHandler handler) {
  return [handler](std::vector<uint8_t>& f) {
    size_t pos = ECAT_ETHERCAT_FRAME_OFFSET;
    while (pos + ECAT_DATAGRAM_OVERHEAD <= f.size()) {
      const uint16_t word = read_le16(&f[pos + 6]);
      const uint16_t n = word & ECAT_DATAGRAM_LENGTH_MASK;
      if (pos + ECAT_DATAGRAM_OVERHEAD + n > f.size()) return false;
      const uint16_t w = handler(f[pos], read_le16(&f[pos + 2]), read_le16(&f[pos + 4]), &f[pos + 10], n);
      f[pos + 10 + n] = static_cast<uint8_t>(w);
      f[pos + 11 + n] = static_cast<uint8_t>(w >> 8);
      pos += ECAT_DATAGRAM_OVERHEAD + n;
      if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) break;
    }
    return true;
  };
}

// The INI defaults in a record of the test's own, for a master's params.
inline std::unique_ptr<tagEcatIniParams> default_params() {
  auto params = std::make_unique<tagEcatIniParams>();
  tagEcatIniParserEx* parser = EcatIniParserExCreateStatic();
  EXPECT_EQ(EcatIniParserInitDefaultParameters(parser, params.get()), ECAT_S_OK);
  EcatIniParserExDestroy(parser);
  EXPECT_EQ(params->ss_eeprom_read_retries, 30u);
  return params;
}

// Every datagram of the frames the driver sent, in order.
inline std::vector<Datagram> sent_datagrams(FakeDriver& driver) {
  std::vector<Datagram> out;
  for (const std::vector<uint8_t>& frame : driver.sent()) {
    const std::vector<Datagram> d = parse_datagrams(frame);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// A line of ESCs with register memory and an SII EEPROM. Station address of
// slave i: 0x1001 + i. Commands run when written, or after `busyPolls`
// reads of 0x0502.
class EscLine {
 public:
  struct Esc {
    std::array<uint8_t, 0x1000> reg{};
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(256, 0);
    unsigned busyPolls = 0;    // per command
    unsigned pollsLeft = 0;
    unsigned ackErrors = 0;    // the next n write commands end with the acknowledge error
    unsigned commands = 0;     // commands accepted
  };

  explicit EscLine(size_t count) : escs(count) {}

  Responder responder() {
    return datagram_responder([this](uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
      return handle(cmd, adp, ado, data, n);
    });
  }

  std::vector<Esc> escs;

 private:
  static bool overlaps(uint16_t ado, uint16_t n, uint16_t reg) { return ado <= reg + 1 && reg < ado + n; }
  static uint16_t get16(const Esc& e, uint16_t a) { return static_cast<uint16_t>(e.reg[a] | e.reg[a + 1] << 8); }
  static void set16(Esc& e, uint16_t a, uint16_t v) {
    e.reg[a] = static_cast<uint8_t>(v);
    e.reg[a + 1] = static_cast<uint8_t>(v >> 8);
  }

  static void execute(Esc& e) {
    uint16_t control = get16(e, ECAT_REG_EEPROM_CONTROL);
    const uint16_t cmd = control & 0x0700;
    control &= static_cast<uint16_t>(~(0x0700 | ECAT_EEPROM_BUSY | ECAT_EEPROM_WRITE_ENABLE));
    const uint32_t word = e.reg[0x504] | e.reg[0x505] << 8;
    if (cmd == ECAT_EEPROM_CMD_READ) {
      for (unsigned i = 0; i < 4; ++i) e.reg[0x508 + i] = word * 2 + i < e.eeprom.size() ? e.eeprom[word * 2 + i] : 0xFF;
    } else if (cmd == ECAT_EEPROM_CMD_WRITE) {
      if (e.ackErrors > 0) {
        --e.ackErrors;
        control |= ECAT_EEPROM_ACK_ERROR;
      } else if (word * 2 + 1 < e.eeprom.size()) {
        e.eeprom[word * 2] = e.reg[0x508];
        e.eeprom[word * 2 + 1] = e.reg[0x509];
      }
    }
    set16(e, ECAT_REG_EEPROM_CONTROL, control);
  }

  static void command_written(Esc& e, uint16_t previous) {
    const uint16_t written = get16(e, ECAT_REG_EEPROM_CONTROL);
    const bool held = (e.reg[0x500] & 1) != 0 && (e.reg[0x501] & 1) != 0;
    if ((previous & ECAT_EEPROM_BUSY) != 0 || held || (written & 0x0700) == 0) {
      set16(e, ECAT_REG_EEPROM_CONTROL, previous);
      return;
    }
    ++e.commands;
    set16(e, ECAT_REG_EEPROM_CONTROL, static_cast<uint16_t>((written & 0x0701) | ECAT_EEPROM_BUSY));
    e.pollsLeft = e.busyPolls;
    if (e.pollsLeft == 0) execute(e);
  }

  uint16_t handle(uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
    if (cmd == ECAT_CMD_BRD || cmd == ECAT_CMD_BWR) return static_cast<uint16_t>(escs.size());
    size_t slave = escs.size();
    if (cmd == ECAT_CMD_APRD || cmd == ECAT_CMD_APWR) slave = static_cast<uint16_t>(0u - adp);
    if (cmd == ECAT_CMD_FPRD || cmd == ECAT_CMD_FPWR) slave = static_cast<uint16_t>(adp - 0x1001u);
    if (slave >= escs.size() || ado + n > 0x1000) return 0;
    Esc& e = escs[slave];
    if (cmd == ECAT_CMD_APRD || cmd == ECAT_CMD_FPRD) {
      std::memcpy(data, &e.reg[ado], n);
      if (overlaps(ado, n, ECAT_REG_EEPROM_CONTROL) && e.pollsLeft > 0 && --e.pollsLeft == 0) execute(e);
      return 1;
    }
    const uint16_t previous = get16(e, ECAT_REG_EEPROM_CONTROL);
    for (uint16_t i = 0; i < n; ++i)
      if (ado + i != 0x501) e.reg[ado + i] = data[i];  // 0x0501 is the PDI's
    if (overlaps(ado, n, ECAT_REG_EEPROM_CONTROL)) command_written(e, previous);
    return 1;
  }
};

}  // namespace ravn::test
