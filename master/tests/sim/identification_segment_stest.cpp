// Explicit identification on the wire: the identification fixture's master
// bound to "ravn0" with the segment's slaves in INIT. One slave is told apart
// by the value it shows in its AL status code on request, one by the station
// alias in its EEPROM; the worker's scan runs both sequences, matches both
// slaves and the state machine takes the line to OP.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "ravn/master/identify.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "sim/worker_on_wire.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace identification_segment_stest {

const std::string kIdentificationEni = std::string(RAVN_FIXTURES_DIR) + "/eni/identification.xml";

// Configured slaves of the fixture with a sequence, at their positions.
constexpr uint16_t kByValue = 1;  // Identification Value 5, Ado 0x0134
constexpr uint16_t kByAlias = 2;  // Alias 7

// One datagram of the capture, as tshark decodes it: its header, and the
// registers the dissector names when the frame holds this datagram alone.
struct Datagram {
  std::string cmd, adp, ado, length, wkc;
  std::string alControl, alStatus, alStatusCode, eepromControl, eepromAddress;
};

std::vector<Datagram> datagrams(const std::string& capture) {
  std::vector<Datagram> out;
  const std::vector<std::string> fields = {"ecat.cmd", "ecat.adp", "ecat.ado", "ecat.subframe.length", "ecat.cnt",
                                           "ecat.reg.alctrl", "ecat.reg.alstatus", "ecat.reg.alstatuscode",
                                           "ecat.reg.ctrlstat", "ecat.reg.addrl"};
  for (const auto& row : tshark_fields(capture, fields)) {
    if (row.size() < fields.size()) continue;
    const auto cmds = split(row[0], ';');
    const auto adps = split(row[1], ';');
    const auto ados = split(row[2], ';');
    const auto lengths = split(row[3], ';');
    const auto wkcs = split(row[4], ';');
    if (adps.size() != cmds.size() || ados.size() != cmds.size() || lengths.size() != cmds.size() ||
        wkcs.size() != cmds.size())
      continue;
    for (size_t i = 0; i < cmds.size(); ++i) {
      Datagram d{cmds[i], adps[i], ados[i], lengths[i], wkcs[i], {}, {}, {}, {}, {}};
      if (cmds.size() == 1) {
        d.alControl = row[5];
        d.alStatus = row[6];
        d.alStatusCode = row[7];
        d.eepromControl = row[8];
        d.eepromAddress = row[9];
      }
      out.push_back(d);
    }
  }
  return out;
}

// A 16-bit value as tshark writes it.
std::string hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// Index of the first datagram from `from` on that satisfies `match`, or the size.
template <class Match>
size_t find_from(const std::vector<Datagram>& all, size_t from, Match match) {
  while (from < all.size() && !match(all[from])) ++from;
  return from;
}

class IdentificationOnWire : public WorkerOnWire {
 public:
  IdentificationOnWire() : WorkerOnWire(kIdentificationEni) {}
};

TEST_F(IdentificationOnWire, ValueAndAliasIdentifyTheirSlavesOnTheWayToOp) {
  ASSERT_EQ(master_->slaveCount, 4);
  for (size_t s = 0; s < segment_->slave_count(); ++s) ASSERT_EQ(segment_->al_state(s), ECAT_STATE_INIT);
  // Both sequences were built from the file; the other slaves have none.
  for (uint16_t s = 0; s < master_->slaveCount; ++s)
    EXPECT_EQ(master_->slaves[s]->explicitId != nullptr, s == kByValue || s == kByAlias) << s;

  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op(); }))
      << "master state " << int(std::atomic_ref<uint8_t>(master_->masterState).load()) << ", active "
      << std::atomic_ref<uint32_t>(master_->activeSlaveCount).load();
  expect_steady_cycles(200);

  stop_cycles();
  // The worker's tables stay as the last scan left them; with its thread
  // joined they read plainly.
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  EXPECT_EQ(master_->validConfiguration, 1);
  ASSERT_EQ(master_->activeSlaveCount, 4u);
  for (uint16_t p = 0; p < 4; ++p) {
    EXPECT_EQ(master_->activeSlaves[p], master_->slaves[p]) << p;
    EXPECT_EQ(master_->slaves[p]->activePosition, p) << p;
    EXPECT_EQ(master_->detectedSlaves[p].matched, 1) << p;
    EXPECT_EQ(master_->detectedSlaves[p].configuredSlave, p) << p;
  }

  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  const std::vector<Datagram> all = datagrams(capture);
  ASSERT_FALSE(all.empty());

  // Each frame is captured going out and coming back; the slaves count the
  // auto-increment address up on the way, and the answers carry the values.
  const auto out_adp = [](uint16_t position) { return hex16(uint16_t(-position)); };
  const auto back_adp = [this](uint16_t position) { return hex16(uint16_t(segment_->slave_count() - position)); };

  // Sequence A at position 1: the request through AL control, then the
  // reads of AL status, the ready bit and then the status with the code.
  const size_t request = find_from(all, 0, [&](const Datagram& d) {
    return d.cmd == "0x02" && d.adp == out_adp(kByValue) && d.ado == "0x0120" && d.alControl == "0x0021";
  });
  ASSERT_LT(request, all.size()) << "APWR 0x0120 = 0x0021";
  const size_t ready = find_from(all, request + 1, [&](const Datagram& d) {
    return d.cmd == "0x01" && d.adp == back_adp(kByValue) && d.ado == "0x0130" && d.length == "2" &&
           d.wkc == "1" && d.alStatus == "0x0021";
  });
  EXPECT_LT(ready, all.size()) << "APRD 0x0130 answering the ready bit, after the request";
  const size_t identity = find_from(all, ready, [&](const Datagram& d) {
    return d.cmd == "0x01" && d.adp == back_adp(kByValue) && d.ado == "0x0130" && d.length == "6" &&
           d.wkc == "1" && d.alStatus == "0x0021" && d.alStatusCode == "0x0005";
  });
  EXPECT_LT(identity, all.size()) << "APRD 0x0130 answering the value 5, after the ready bit";

  // Sequence B at position 2: the EEPROM read command of word 4, then the
  // reads of the interface until it is idle (busy, error and read-command
  // bits clear) at word 4. The alias it then holds is what the match
  // validated.
  const size_t command = find_from(all, 0, [&](const Datagram& d) {
    return d.cmd == "0x02" && d.adp == out_adp(kByAlias) && d.ado == "0x0502" && d.length == "6" &&
           d.eepromControl == "0x0100" && d.eepromAddress == "0x0004";
  });
  ASSERT_LT(command, all.size()) << "APWR 0x0502 with the read command of word 4";
  const size_t read = find_from(all, command + 1, [&](const Datagram& d) {
    return d.cmd == "0x01" && d.adp == back_adp(kByAlias) && d.ado == "0x0502" && d.length == "8" &&
           d.wkc == "1" && !d.eepromControl.empty() && (std::stoul(d.eepromControl, nullptr, 16) & 0xA100) == 0 &&
           d.eepromAddress == "0x0004";
  });
  EXPECT_LT(read, all.size()) << "APRD 0x0502 answering idle at word 4, after the command";
}

}  // namespace identification_segment_stest
}  // namespace
}  // namespace ravn::test
