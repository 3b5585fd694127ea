// Helpers for the master record's tests: a master that is destroyed with the
// test, hand-built slaves, frames and commands, and the master's trace lines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/error.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/slave.h"
#include "ravn/master/users.h"

namespace ravn::test {

struct MasterDeleter {
  void operator()(tagEcatMaster* master) const { EcatMasterDestroy(master); }
};
using MasterPtr = std::unique_ptr<tagEcatMaster, MasterDeleter>;

// A master of its own with every trace line stored.
inline MasterPtr make_master() {
  MasterPtr master(EcatMasterCreate(nullptr));
  if (master) {
    master->error.traceMode = ECAT_TRACE_MODE_ENABLED;
    master->error.severityMask = 0xFFFF;
    master->error.locationMask = 0xFFFF;
  }
  return master;
}

inline std::vector<std::string> trace_lines(tagEcatMaster* master) {
  std::vector<std::string> lines;
  for (;;) {
    char buffer[300];
    uint32_t length = 0;
    uint16_t severity = 0;
    uint16_t location = 0;
    if (EcatErrorGetErrorDesc(&master->error, &severity, &location, buffer, sizeof buffer, &length) != ECAT_S_OK)
      break;
    lines.push_back(std::to_string(severity) + "/" + std::to_string(location) + " " + std::string(buffer, length));
  }
  return lines;
}

// True when one stored line ends with `text` and has that severity.
inline bool has_line(const std::vector<std::string>& lines, uint16_t severity, const std::string& text) {
  const std::string head = std::to_string(severity) + "/" + std::to_string(ECAT_TRACE_LOCATION_MASTER) + " ";
  for (const std::string& line : lines)
    if (line.rfind(head, 0) == 0 && line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      return true;
  return false;
}

inline tagEcatSlave* make_slave(uint16_t stationAddress) {
  tagEcatSlave* slave = EcatSlaveCreate();
  if (slave != nullptr) slave->stationAddress = stationAddress;
  return slave;
}

struct Cyclic {
  uint32_t logical;
  uint32_t length;
  uint32_t inputOffset;
  uint32_t outputOffset;
};

inline tagEcatCommand* make_cyclic(const Cyclic& c) {
  tagEcatCommand* command = EcatCommandCyclicCreate();
  if (command == nullptr) return nullptr;
  command->u.cyclic.cmd = ECAT_CMD_LRW;
  command->u.cyclic.address.logical = c.logical;
  command->u.cyclic.dataLength = c.length;
  command->u.cyclic.inputOffset = c.inputOffset;
  command->u.cyclic.outputOffset = c.outputOffset;
  command->u.cyclic.presence = ECAT_CYCCMD_CMD | ECAT_CYCCMD_ADDR | ECAT_CYCCMD_DATALENGTH |
                               ECAT_CYCCMD_INPUTOFFS | ECAT_CYCCMD_OUTPUTOFFS;
  return command;
}

// A cyclic frame that owns its commands, handed to the master.
inline tagEcatFrame* add_frame(tagEcatMaster* master, std::initializer_list<Cyclic> commands) {
  tagEcatFrame* frame = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  if (frame == nullptr) return nullptr;
  for (const Cyclic& c : commands) EcatCommandContainerAddCmd(frame->container, make_cyclic(c));
  if (EcatMasterAddFrame(master, frame) != 1) {
    EcatFrameDestroy(frame);
    return nullptr;
  }
  return frame;
}

}  // namespace ravn::test
