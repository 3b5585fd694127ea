// The segment scanner: what is physically on the line, whatever the
// configuration says. Slave counts per port, DL status, ESC information, AL
// state and SII content, and the reset of every port to auto close.
#include <cstring>

#include "dc/dc_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "master/master_send_internal.h"
#include "ravn/master/master_start.h"
#include "scanner/scanner_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/error.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/slave.h"

namespace ravn::scanner {
namespace {

// Asks the slaves on the line directly, by broadcast, position or station address, and hands back
// what they answer. Positional register reads run through the shared memory batch, while
// read_by_address builds its own commands and judges their counters itself. Counting sends one
// command, kept on the master, through each port in use, so it must run under the scanner lock;
// its outcome feeds the line state, the redundancy state and the DC reset. EcatSSHookAutorecovery
// passes a positional read on to the slave objects.
constexpr uint16_t kSiiContentBytes = 128;
constexpr uint32_t kDcResetTopology = 4;
// As the stored count status, this lets the next failed count pass once with the old number.
constexpr uint16_t kTolerateOneFailure = 0xFFFF;
constexpr uint16_t kCountFailed = 1;
constexpr uint16_t kLineClosed = 0x100;
constexpr uint32_t kPortMain = 1;
constexpr uint32_t kPortRedundant = 2;
// Receive ports are numbered from 0 but the send ports above from 1, so the two sets must not be
// compared with each other.
constexpr uint16_t kReceivedOnMain = 0;
constexpr uint16_t kReceivedOnRedundant = 1;
constexpr uint32_t kMainSendTries = 4;

struct CommandHolder {
  tagEcatCommand* command;
  ~CommandHolder() { EcatCommandDestroy(command); }
};

uint16_t wkc(const tagEcatCommand* command) { return command->u.init.receivedWkc; }

// A batch read by position of `length` bytes at `offset` into `out`.
EcatResult read_by_position(tagEcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t offset,
                            uint16_t length, void* out, uint32_t* results) {
  if (master == nullptr || out == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_E_INVALIDARG;
  master::LockGuard lock(master, ECAT_SEGMENT_SCANNER);
  std::memset(out, 0, size_t{count} * length);
  if (positions != nullptr) {
    bool any = false;
    for (uint16_t i = 0; i < count && !any; ++i) any = positions[i] != kEmptyPosition;
    // With nothing but empty positions the batch would have no command and return
    // ECAT_E_INVALIDARG. Here that is a success, with out zeroed and results untouched.
    if (!any) return ECAT_S_OK;
  }
  return register_access(
      {master, count, positions, false, false, offset, length, static_cast<uint8_t*>(out), 1, results});
}

// One configured-address read per address, in one exchange.
EcatResult read_by_address(tagEcatMaster* master, uint16_t count, const uint16_t* addresses, uint16_t offset,
                           uint16_t length, void* out, const char* name, const char* message) {
  if (master == nullptr || addresses == nullptr || out == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_E_INVALIDARG;
  if (EcatMasterIsConnected(master) == 0) return ECAT_E_NOT_CONNECTED;
  std::memset(out, 0, size_t{count} * length);
  master::LockGuard lock(master, ECAT_SEGMENT_SCANNER);
  Array<tagEcatCommand*> commands(count);
  if (!commands) return ECAT_E_OUTOFMEMORY;
  // Declared after the array and so destroyed before it: the commands are released while the
  // pointers to them still exist. Slots not yet filled are null, as the array starts zeroed.
  struct Release {
    Array<tagEcatCommand*>& list;
    ~Release() {
      for (size_t i = 0; i < list.size(); ++i) EcatCommandDestroy(list[i]);
    }
  } release{commands};
  for (uint16_t i = 0; i < count; ++i) {
    // No expected counter is set, so the loop after the exchange checks each one. The read is not
    // cut into pieces, so length has to fit one command.
    commands[i] = make_command({ECAT_CMD_FPRD, addresses[i], offset, length, nullptr, name, false});
    if (commands[i] == nullptr) return ECAT_E_OUTOFMEMORY;
  }
  EcatResult r = EcatMasterSendFrame(master, commands.get(), count, kPriorityUser, 1, ECAT_SEND_PORT_AUTO, nullptr);
  if (ECAT_FAILED(r)) EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, 0xFFFFFFFFu, message, static_cast<unsigned>(r));
  // A missing answer leaves zeros in its slot and turns a success into ECAT_E_INVALID_WKC; an
  // error of the exchange itself is kept. Answers that did arrive are copied in both cases.
  for (uint16_t i = 0; i < count; ++i) {
    if (wkc(commands[i]) == 1)
      std::memcpy(static_cast<uint8_t*>(out) + size_t{i} * length, commands[i]->u.init.data.data, length);
    else if (!ECAT_FAILED(r))
      r = ECAT_E_INVALID_WKC;
  }
  return r;
}

void dc_reset(tagEcatMaster* master) { EcatDCSyncReset(master->dc, kDcResetTopology); }

// One port's count: the kept "Read slave count" broadcast through `port`.
struct PortCount {
  EcatResult result = ECAT_S_OK;
  uint16_t count = 0;
  uint16_t receivePort = 0xFFFF;
};

// Each slave that handles the broadcast raises the working counter by one, so the counter is the
// number of slaves. The caller must hold the scanner lock, because the command and the status are
// shared. The previous count is only read here.
PortCount count_port(tagEcatMaster* master, unsigned side, uint32_t port) {
  tagEcatCommand* command = master->readSlaveCountCommand;
  PortCount out;
  const uint16_t last = ravn::master::load(master->lastSlaveCounts[side]);
  // A side that had slaves gets up to four tries before its count is given up; an empty side gets
  // one, so an unused port costs little time.
  const uint32_t tries = last == 0 ? 1 : kMainSendTries;
  for (uint32_t t = 0; t < tries; ++t) {
    // The command is reused, so the counter of an earlier exchange has to go first.
    command->u.init.receivedWkc = 0;
    out.result = master_send_frame_port(master, &command, 1, kPriorityScan, port, &out.receivePort);
    if (!ECAT_FAILED(out.result)) break;
  }
  uint16_t& status = master->lastSlaveCountStatus[side];
  if (!ECAT_FAILED(out.result)) {
    out.count = wkc(command);
    status = 0;
    // A changed number of slaves means a changed topology, so the distributed clocks start over.
    if (out.count != last) dc_reset(master);
    return out;
  }
  // Matches neither receive port, so a failed count cannot mark the line as closed.
  out.receivePort = 0xFFFF;
  // With a previous count of 5, a tolerated failure still reports 5 and uses up the tolerance. The
  // next failure reports 0 and resets the distributed clocks.
  if (status == kTolerateOneFailure) {
    out.count = last;
    status = 0;
  } else {
    status = kCountFailed;
    out.count = 0;
    if (last != 0) dc_reset(master);
  }
  return out;
}

}  // namespace
}  // namespace ravn::scanner

extern "C" {

// The bytes land in the caller's array unswapped; EtherCAT registers are little-endian, so a
// little-endian host reads them correctly.
RAVN_EXPORT EcatResult EcatSSGetDLStatus(tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                         uint16_t* status, uint32_t* results) {
  return ravn::scanner::read_by_position(master, count, positions, ECAT_REG_DL_STATUS, sizeof(uint16_t), status,
                                         results);
}

RAVN_EXPORT EcatResult EcatSSGetSlaveStateByPosAddr(tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                                    uint8_t* states, uint32_t* results) {
  // The shared read would take null as positions 0 to count - 1; this call insists on an explicit
  // list.
  if (positions == nullptr) return ECAT_E_INVALIDARG;
  return ravn::scanner::read_by_position(master, count, positions, ECAT_REG_AL_STATUS, sizeof(uint8_t), states,
                                         results);
}

// Each answer is copied straight over a tagEcatESCInfo, so the layout of that struct must follow
// the register bytes.
RAVN_EXPORT EcatResult EcatSSGetDLInfo(tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                       tagEcatESCInfo* info, uint32_t* results) {
  return ravn::scanner::read_by_position(master, count, positions, ECAT_REG_ESC_INFO, sizeof(tagEcatESCInfo), info,
                                         results);
}

RAVN_EXPORT EcatResult EcatSSGetDLStatusByFixAddress(tagEcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                     uint16_t* status) {
  return ravn::scanner::read_by_address(master, count, addresses, ECAT_REG_DL_STATUS, sizeof(uint16_t), status,
                                        "Read DL status", "Unable to read DL status: Error code 0x%04X.");
}

RAVN_EXPORT EcatResult EcatSSGetDLInfoByFixAddress(tagEcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                   tagEcatESCInfo* info) {
  return ravn::scanner::read_by_address(master, count, addresses, ECAT_REG_ESC_INFO, sizeof(tagEcatESCInfo), info,
                                        "Read DL info", "Unable to read DL info: Error code 0x%04X.");
}

// Goes through the EEPROM protocol and not through a register read, since a slave's SII is not
// mapped into its registers as a block.
RAVN_EXPORT EcatResult EcatSegmentScannerSSGetSIIContentEnumByPosAddr(tagEcatMaster* master, uint16_t count,
                                                                      const uint16_t* positions, uint8_t* buffer,
                                                                      uint32_t* results) {
  return EcatReadEEPROMMemoryBlockFromSlaves(master, count, positions, 0, 1, ravn::scanner::kSiiContentBytes, buffer,
                                             results);
}

RAVN_EXPORT EcatResult EcatSSResetPortsToAuto(tagEcatMaster* master) {
  using namespace ravn::scanner;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint8_t loop = ECAT_DL_LOOP_ALL_AUTO;
  CommandHolder holder{make_command({ECAT_CMD_BWR, 0, ECAT_REG_DL_CONTROL_LOOP, 1, &loop, "Reset all ports to auto",
                                     false})};
  if (holder.command == nullptr) return ECAT_E_OUTOFMEMORY;
  tagEcatCommand* list[] = {holder.command};
  // Opening a port can bring more slaves in: repeat until the count settles.
  uint32_t previous = 0xFFFF;
  // Counts of 3, 5 and 5 end the loop on the third pass. The start value 0xFFFF keeps a first pass
  // from looking settled. A failed send counts as 0, so a line that keeps failing ends the loop
  // too and returns the error.
  while (!ravn::master::stop_requested(master)) {
    uint16_t answered = 0;
    EcatResult r = EcatMasterSendFrame(master, list, 1, kPriorityScan, 1, kPortMain, &answered);
    uint32_t sum = ECAT_FAILED(r) ? 0 : answered;
    if (master->redundancy != 0) {
      r = EcatMasterSendFrame(master, list, 1, kPriorityScan, 1, kPortRedundant, &answered);
      sum += ECAT_FAILED(r) ? 0 : answered;
    }
    if (sum == previous) return r;
    previous = sum;
  }
  return ECAT_E_FAIL;
}

RAVN_EXPORT EcatResult EcatSSScanSlaveCount(tagEcatMaster* master, uint16_t* total, uint16_t* mainCount,
                                            uint16_t* redundantCount) {
  using namespace ravn::scanner;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The worker's scan and API threads count at the same time: one kept
  // command and one count status between them.
  ravn::master::LockGuard lock(master, ECAT_SEGMENT_SCANNER);
  const tagEcatIniParams* p = params(master);
  // With ss_openports the ports are reset on each count as long as the process thread is not
  // running. The startup parameter does it once, remembered in portsReset.
  if (p->ss_openports != 0 && EcatMasterThreadIsStarted(&master->processThread) == 0) {
    EcatSSResetPortsToAuto(master);
    master->portsReset = 1;
  } else if (p->master_startup_openports != 0 && master->portsReset == 0) {
    EcatSSResetPortsToAuto(master);
    master->portsReset = 1;
  }
  // Made on the first count and kept on the master for later ones. No counter is expected, since
  // the counter is the result.
  if (master->readSlaveCountCommand == nullptr) {
    master->readSlaveCountCommand =
        make_command({ECAT_CMD_BRD, 0, ECAT_REG_ESC_INFO, 1, nullptr, "Read slave count", false});
    if (master->readSlaveCountCommand == nullptr) return ECAT_E_OUTOFMEMORY;
  }
  const PortCount main = count_port(master, 0, kPortMain);
  // A frame sent on the main port that comes in on the redundant one has passed through the whole
  // line, so the ring is closed.
  bool lineClosed = !ECAT_FAILED(main.result) && main.receivePort == kReceivedOnRedundant;
  EcatResult result = main.result;
  uint16_t redundant = 0;
  uint16_t network = 0;
  if (master->redundancy == 0) {
    // Slaves were last counted on the second side, but redundancy is now off, so the topology has
    // changed.
    if (ravn::master::load(master->lastSlaveCounts[1]) != 0) dc_reset(master);
  } else {
    const PortCount other = count_port(master, 1, kPortRedundant);
    redundant = other.count;
    lineClosed = lineClosed || (!ECAT_FAILED(other.result) && other.receivePort == kReceivedOnMain);
    // Main 5 and redundant 0 give 1, main 0 and redundant 3 give 2, and slaves on both sides give
    // 3. No slaves at all also gives 1.
    network = redundant == 0 ? 1 : (main.count != 0 ? 3 : 2);
    master->redundancyState = network;
    // Each side's failure shows in its count.
    result = ECAT_S_OK;
  }
  // Added after redundancyState was stored, so just lineState carries the closed bit: state 1
  // becomes 0x101.
  if (lineClosed) network = static_cast<uint16_t>(kLineClosed + network);
  // The line state: the worker reports it, the send queue reads bit 8.
  ravn::master::store(master->lineState, network);
  if (mainCount != nullptr) *mainCount = main.count;
  if (redundantCount != nullptr) *redundantCount = redundant;
  if (total != nullptr) *total = static_cast<uint16_t>(main.count + redundant);
  return result;
}

RAVN_EXPORT EcatResult EcatSSHookAutorecovery(tagEcatMaster* master) {
  using ravn::scanner::Array;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const tagEcatIniParams* p = ravn::scanner::params(master);
  if (master->slaveCount == 0 || master->slaves == nullptr || p->ss_autoscan_gate == 0 || p->ss_autoscan_DLInfo == 0)
    return ECAT_S_OK;
  Array<tagEcatESCInfo> info(master->slaveCount);
  if (!info) return ECAT_E_OUTOFMEMORY;
  // The null list reads positions 0 to slaveCount - 1, so entry i belongs to slaves[i] only while
  // the slave array is in bus order.
  const EcatResult r = EcatSSGetDLInfo(master, master->slaveCount, nullptr, info.get(), nullptr);
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    if (master->slaves[i] == nullptr) continue;
    // After a failed read the old information is marked invalid, so that later queries do not
    // return outdated data.
    if (ECAT_FAILED(r)) EcatSlaveResetDLInfo(master->slaves[i]);
    else EcatSlaveSetDLInfo(master->slaves[i], reinterpret_cast<const uint8_t*>(&info[i]));
  }
  return r;
}

}  // extern "C"
