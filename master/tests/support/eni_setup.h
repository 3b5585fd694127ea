// Test support, never in the product: reads an ENI with the library's reader
// and holds simulated slaves in OP by applying the ENI's IP, PS and SO
// register writes straight to each slave and then AL control 2, 4, 8, while
// the master itself loads the ENI through its loader.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eni/eni_reader.h"
#include "ravn/master/command.h"
#include "ravn/master/master.h"
#include "ravn/master/slave.h"
#include "ravnsim/segment/segment.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {

class EniSetup {
 public:
  struct Write {
    size_t slave;  // the slave the command belongs to (ENI order)
    uint8_t cmd;
    uint16_t adp, ado;
    std::vector<uint8_t> data;
    std::vector<uint32_t> transitions;
  };
  // Reads the text; false with the reader's error when it is not an ENI.
  bool read(const std::string& text) {
    tagEcatXmlParser* parser = EcatXmlParserCreate(nullptr);
    if (parser == nullptr) return false;
    EcatXmlSetUserData(parser, this);
    EcatXmlSetMasterHandlers(parser, nullptr,
                             [](void* u, tagEcatDescMaster*) { static_cast<EniSetup*>(u)->haveMaster_ = true; });
    EcatXmlSetSlaveHandlers(
        parser, [](void* u) { static_cast<EniSetup*>(u)->inSlave_ = true; },
        [](void* u, tagEcatDescSlave* d) {
          auto* self = static_cast<EniSetup*>(u);
          self->stations.push_back(d->PhysAddr);
          self->inSlave_ = false;
        });
    EcatXmlSetInitCmdHandlers(parser, nullptr, [](void* u, tagEcatDescInitCmd* d) {
      auto* self = static_cast<EniSetup*>(u);
      if (!self->inSlave_) return;
      Write w{self->stations.size(), d->Cmd, d->Address.Phys.Adp, d->Address.Phys.Ado, {}, {}};
      if (d->Data != nullptr) w.data.assign(d->Data, d->Data + d->DataLength);
      for (uint8_t i = 0; i < d->TransitionCount; ++i) w.transitions.push_back(d->Transitions[i].Transition);
      self->writes.push_back(std::move(w));
    });
    EcatXmlSetCyclicCmdHandlers(parser, nullptr, [](void* u, tagEcatDescCyclicCmd* d) {
      auto* self = static_cast<EniSetup*>(u);
      if (d->Cmd == ECAT_CMD_LWR || d->Cmd == ECAT_CMD_LRW)
        self->outputCommands.push_back({d->Cmd, d->Address.Addr, d->DataLength});
    });
    const int ok = EcatXmlParse(parser, text.data(), static_cast<uint32_t>(text.size()), 1);
    EcatXmlParserFree(parser);
    return ok == 1 && haveMaster_;
  }

  bool read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in.good() || in.eof() ? read(text.str()) : false;
  }

  // The slaves' register writes of the ENI's IP, PS and SO transitions, then
  // AL control 2, 4, 8: the segment's slaves end in OP.
  bool hold_in_op(ravnsim::segment::segment& segment) const {
    constexpr uint16_t kAlControl = 0x0120;
    for (uint32_t transition : {0x0102u, 0x0204u, 0x0408u}) {
      for (const Write& w : writes) {
        if (w.ado == kAlControl || w.data.empty() || !lists(w, transition)) continue;
        if (w.cmd == ECAT_CMD_APWR || w.cmd == ECAT_CMD_FPWR)
          segment.write(w.slave, w.ado, w.data);
        else if (w.cmd == ECAT_CMD_BWR)
          for (size_t s = 0; s < segment.slave_count(); ++s) segment.write(s, w.ado, w.data);
      }
      const uint16_t state = static_cast<uint16_t>(transition & 0xFF);
      // Slaves with outputs enter OP only once outputs have come.
      if (state == ECAT_STATE_OP)
        for (const OutputCommand& c : outputCommands) {
          const std::vector<uint8_t> frame =
              ethernet_frame({Datagram{c.cmd, 0x80, c.address, std::vector<uint8_t>(c.length), 0}});
          segment.process(frame.data(), frame.size(), segment.time_ns() + 100'000);
        }
      for (size_t s = 0; s < segment.slave_count(); ++s) segment.write16(s, kAlControl, state);
      segment.advance(segment.time_ns() + 1'000'000);
    }
    // A loaded test machine may pause the cycles longer than the process-data
    // watchdog allows; held slaves stay in OP regardless.
    constexpr uint16_t kWatchdogTimePd = 0x0420;
    for (size_t s = 0; s < segment.slave_count(); ++s) segment.write16(s, kWatchdogTimePd, 0);
    for (size_t s = 0; s < segment.slave_count(); ++s)
      if (segment.al_state(s) != ECAT_STATE_OP) return false;
    return true;
  }

  // Master and slaves current and requested OP, so a worker leaves them there.
  static void master_in_op(tagEcatMaster* master) {
    for (uint16_t i = 0; i < master->slaveCount; ++i) master->slaves[i]->alState = ECAT_STATE_OP;
    master->slavesAboveInit = master->slaveCount;
    master->requestedState = ECAT_STATE_OP;
    master->masterState = ECAT_STATE_OP;
  }

  struct OutputCommand {
    uint8_t cmd;
    uint32_t address;
    uint32_t length;
  };
  std::vector<uint16_t> stations;
  std::vector<Write> writes;
  std::vector<OutputCommand> outputCommands;

 private:
  static bool lists(const Write& w, uint32_t transition) {
    for (uint32_t t : w.transitions)
      if (t == transition) return true;
    return false;
  }

  bool haveMaster_ = false;
  bool inSlave_ = false;
};

}  // namespace ravn::test
