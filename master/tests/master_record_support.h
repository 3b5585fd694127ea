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
#include "ravn/master/eni_desc.h"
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

// A named slave of that master (NULL: of none) with that station address.
inline tagEcatSlave* make_slave(uint16_t stationAddress, tagEcatMaster* master = nullptr) {
  tagEcatSlave* slave = EcatSlaveCreate(master);
  if (slave != nullptr) {
    slave->stationAddress = stationAddress;
    const std::string name = "Slave " + std::to_string(stationAddress);
    slave->name = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(name.size() + 1)));
    if (slave->name != nullptr) std::memcpy(slave->name, name.c_str(), name.size() + 1);
  }
  return slave;
}

// A user account as an ENI User element with Name and Password gives it.
inline tagEcatUser* make_user() {
  char name[] = "operator";
  char password[] = "secret";
  tagEcatDescUser desc{};
  desc.Name = name;
  desc.Password = password;
  desc.Presence = ECAT_DESC_USER_NAME | ECAT_DESC_USER_ROLES;
  return EcatUserCreate(&desc);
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
