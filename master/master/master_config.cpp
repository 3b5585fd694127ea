// The master's configuration lists (init commands, slaves, cyclic frames,
// users), the slave lookup by station address, and the preparation of a
// loaded configuration for start.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "engine/command_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "od/od_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/identify.h"
#include "ravn/master/params.h"
#include "ravn/master/s2s.h"
#include "ravn/master/slave.h"
#include "ravn/master/topology.h"
#include "ravn/master/users.h"

namespace {

using ravn::master::append;
using ravn::master::destroy_all;

// Collects the parts of a configuration in growing lists on the master and then turns them into a
// state ready to start. The Add functions append to a list and answer 1 or 0, and the Del
// functions destroy a list's contents. Beside list order, the slaves carry a second order by
// station address, stored as key pairs inside the slave objects. EcatMasterPostInitSteps comes
// after the lists are filled: it rewrites process image offsets, finds the mailbox state command,
// allocates the cycle frame and settles the frame size before the scheduler and the slaves are
// initialised. An existing cycle frame makes it refuse to run.
constexpr uint32_t kNoCounter = 0xFFFFFFFFu;

// The ENI's "clear DC" broadcast: a BWR of 32 bytes to 0x0910 at station
// address 0 would wipe the system times the DC unit sets up.
bool is_clear_dc(const tagEcatCommand* command) {
  const tagEcatInitCommandPart& c = command->u.init;
  // The presence bits are tested before the values, because a command that leaves out a field must
  // not match on whatever that field holds. Length 32 is part of the match, so an 8-byte BWR to
  // the same register passes.
  constexpr uint32_t kAllFour = ECAT_INITCMD_CMD | ECAT_INITCMD_ADP | ECAT_INITCMD_ADO;
  return (c.presence & kAllFour) == kAllFour &&
         (c.presence & (ECAT_INITCMD_DATA | ECAT_INITCMD_DATALENGTH)) != 0 && c.cmd == ECAT_CMD_BWR &&
         c.address.phys.adp == 0 && c.address.phys.ado == 0x0910 && c.data.length == 32;
}

// Keeps the key pairs ascending by station address after a pair was added
// at rank `last`: it moves down past every larger address.
void sort_in_last_key(tagEcatSlave** slaves, uint16_t last) {
  // A pair in slaves[r] describes rank r, not the slave that stores it; listIndex tells which list
  // position has that address. Adding station 1003 and then 1001 leaves (1001, 1) in slaves[0] and
  // (1003, 0) in slaves[1]. The slave pointers themselves do not move, so list indexes stay valid.
  const uint16_t key = slaves[last]->sortKey;
  const uint16_t index = slaves[last]->listIndex;
  uint16_t rank = last;
  // The strict comparison stops at an equal address, so duplicates keep the order in which they
  // were added.
  for (; rank > 0 && slaves[rank - 1]->sortKey > key; --rank) {
    slaves[rank]->sortKey = slaves[rank - 1]->sortKey;
    slaves[rank]->listIndex = slaves[rank - 1]->listIndex;
  }
  slaves[rank]->sortKey = key;
  slaves[rank]->listIndex = index;
}

// Takes the last slave back out: its pair leaves the key order and the
// other pairs close up.
void drop_last_slave(tagEcatMaster* master) {
  // Needs at least one slave, since a count of 0 would wrap to 65535, and the slaves lock held by
  // the caller.
  const uint16_t last = static_cast<uint16_t>(master->slaveCount - 1);
  // The pair of the last slave can sit at any rank after sorting, so it is searched by list index.
  // The search has no bound of its own and relies on sort_in_last_key having filed the pair.
  uint16_t rank = 0;
  while (master->slaves[rank]->listIndex != last) ++rank;
  for (; rank < last; ++rank) {
    master->slaves[rank]->sortKey = master->slaves[rank + 1]->sortKey;
    master->slaves[rank]->listIndex = master->slaves[rank + 1]->listIndex;
  }
  // The count drops after the shift, because the shift still reads the pair at rank `last`.
  master->slaveCount = last;
}

// Calls fn with the frame index and a modifiable reference to the cyclic part, in frame and
// command order. Missing frames, containers and commands are skipped, as are commands of another
// kind. The walk cannot be stopped early; a caller that wants one match keeps its own flag.
template <class Fn>
void for_each_cyclic_command(tagEcatMaster* master, Fn fn) {
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    for (uint16_t i = 0; i < frame->container->count; ++i) {
      tagEcatCommand* command = frame->container->commands[i];
      if (command != nullptr && command->kind == ECAT_COMMAND_KIND_CYCLIC) fn(f, command->u.cyclic);
    }
  }
}

// "auto" widens the layout only when no two commands of a frame overlap and
// both images leave their first 16 bytes free.
bool auto_layout_fits(tagEcatMaster* master) {
  bool fits = true;
  uint32_t minInput = UINT32_MAX;
  uint32_t minOutput = UINT32_MAX;
  const tagEcatCyclicCommandPart* previous = nullptr;
  uint16_t previousFrame = UINT16_MAX;
  for_each_cyclic_command(master, [&](uint16_t frame, const tagEcatCyclicCommandPart& c) {
    // Comparing neighbours is enough: if each command starts at or after the end of the one
    // before, no two can overlap. It also turns down commands whose offsets are not ascending.
    // After an input at 16 with length 8, the next must start at 24 or later.
    if (frame == previousFrame && previous != nullptr) {
      // The sum is taken in 64 bits so that an offset near the 32-bit limit cannot wrap and look
      // like a small end.
      const uint64_t inputEnd = uint64_t{previous->inputOffset} + previous->dataLength;
      const uint64_t outputEnd = uint64_t{previous->outputOffset} + previous->dataLength;
      if (c.inputOffset < inputEnd || c.outputOffset < outputEnd) fits = false;
    }
    previous = &c;
    previousFrame = frame;
    if (c.inputOffset < minInput) minInput = c.inputOffset;
    if (c.outputOffset < minOutput) minOutput = c.outputOffset;
  });
  // Without cyclic commands both minima stay at UINT32_MAX and the answer is true, which is
  // harmless because there is nothing to shift.
  return fits && minInput > 15 && minOutput > 15;
}

// Moves both offsets of the cyclic commands up by 10 for "complete", or for "auto" when the check
// passes; another layout text changes nothing. The master's own parameters win over the global INI
// ones. Offsets are changed in place, so running it twice would add 20.
void apply_layout(tagEcatMaster* master) {
  const tagEcatIniParams* params = master->params != nullptr ? master->params : EcatGetINIParams();
  const char* layout = params->master_pi_layout;
  const bool widen = std::strcmp(layout, "complete") == 0 ||
                     (std::strcmp(layout, "auto") == 0 && auto_layout_fits(master));
  if (!widen) return;
  for_each_cyclic_command(master, [](uint16_t, tagEcatCyclicCommandPart& c) {
    c.inputOffset += 10;
    c.outputOffset += 10;
  });
}

// Builds the table from mailbox status bit to slave index and locates the cyclic command that
// reads these bits. Without both the start address and the bit count there is nothing to map, and
// that counts as success.
EcatResult map_mailbox_states(tagEcatMaster* master) {
  constexpr uint32_t kBoth = ECAT_MASTER_PARAM_MBXSTATES_START | ECAT_MASTER_PARAM_MBXSTATES_COUNT;
  if ((master->paramFlags & kBoth) != kBoth) return ECAT_S_OK;
  if (master->slaveCount > 0) {
    EcatFree(master->mbxStatesBitToSlave);
    master->mbxStatesBitToSlave = static_cast<uint16_t*>(EcatMalloc(master->slaveCount * sizeof(uint16_t)));
    if (master->mbxStatesBitToSlave == nullptr) return ECAT_E_OUTOFMEMORY;
    // Filling with 0xFF makes each entry 0xFFFF, which marks a bit that belongs to no slave.
    std::memset(master->mbxStatesBitToSlave, 0xFF, master->slaveCount * sizeof(uint16_t));
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      const tagEcatSlave* slave = master->slaves[i];
      if (slave->mailbox == nullptr) continue;
      const uint16_t bit = EcatMailboxGetStatusBitAddr(slave->mailbox);
      // The table has one entry per slave, so a bit address beyond it must be left out to stay
      // within the allocation.
      if (bit < master->slaveCount) master->mbxStatesBitToSlave[bit] = i;
    }
  }
  // Bits are rounded up to whole bytes: 8 bits need 1 byte, 9 bits need 2. The command must have
  // exactly this length as well as the start address.
  const uint64_t length = (uint64_t{master->mbxStatesBitCount} + 7u) / 8u;
  bool found = false;
  for_each_cyclic_command(master, [&](uint16_t, const tagEcatCyclicCommandPart& c) {
    if (found || c.address.logical != master->mbxStatesStartAddr || c.dataLength != length) return;
    master->mbxStatesImageOffset = c.inputOffset;
    master->paramFlags |= ECAT_MASTER_PARAM_MBXSTATES_FOUND;
    found = true;
  });
  // A missing command gives a warning and not an error, so the start goes on without the FOUND
  // flag.
  if (!found)
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_WARNING, kNoCounter,
                       "Cyclic command for update mailbox events by PI not fount.");
  return ECAT_S_OK;
}

// Sums the container counts without looking at the kind, so commands that for_each_cyclic_command
// skips are included. The result can exceed 65535, and the caller clamps it.
uint32_t cyclic_command_total(const tagEcatMaster* master) {
  uint32_t total = 0;
  for (uint16_t f = 0; f < master->frameCount; ++f)
    if (master->frames[f] != nullptr && master->frames[f]->container != nullptr)
      total += master->frames[f]->container->count;
  return total;
}

// Creates the frame and the two zeroed per-slave arrays, storing each in the master as soon as it
// exists. After a failure the frame therefore remains in the master until EcatMasterDelFrames
// destroys it.
EcatResult make_cycle_frame(tagEcatMaster* master, uint16_t commands) {
  master->cycleFrame = EcatFrameCreate(0);
  if (master->cycleFrame == nullptr) return ECAT_E_OUTOFMEMORY;
  master->cycleFrame->error = &master->error;
  const EcatResult r = EcatCommandContainerInitVector(master->cycleFrame->container, commands);
  if (ECAT_FAILED(r)) return r;
  if (master->slaveCount == 0) return ECAT_S_OK;
  master->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(master->slaveCount * sizeof(tagEcatSlave*)));
  if (master->activeSlaves == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(master->activeSlaves, 0, master->slaveCount * sizeof(tagEcatSlave*));
  master->activeSlaveIndexes = static_cast<uint16_t*>(EcatMalloc(master->slaveCount * sizeof(uint16_t)));
  if (master->activeSlaveIndexes == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(master->activeSlaveIndexes, 0, master->slaveCount * sizeof(uint16_t));
  return ECAT_S_OK;
}

// Brings the frame size into 60 to 1514, the Ethernet limits without the check sequence; 0 means
// not set and gives the maximum. The 28 bytes taken off are the Ethernet header (14), EtherCAT
// header (2), datagram header (10) and working counter (2).
void settle_frame_size(tagEcatMaster* master) {
  uint16_t& size = master->maxFrameSize;
  if (size == 0 || size > 1514)
    size = 1514;
  else if (size < 60)
    size = 60;
  master->maxDatagramData = static_cast<uint16_t>(size - 28); /* 1486 at 1514, 32 at 60 */
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i]->mailbox != nullptr) EcatMailBoxSetMaxFrameSize(master->slaves[i]->mailbox, i, size, 0);
}

// A driver name alone is not enough; it must come with a configuration file or external driver
// data.
bool has_gateway(const tagEcatSlave* slave) {
  return slave->driverName != nullptr &&
         (slave->driverConfigurationFile != nullptr || slave->externalDriverData != nullptr);
}

// Each ENI master parameter with the flag it sets in the master.
struct ParamBit {
  uint32_t given;
  uint32_t flag;
};
// Presence bits of the description and paramFlags are separate sets, so a new parameter needs a
// row here as well as its copy in copy_params.
constexpr ParamBit kParamBits[] = {
    {ECAT_DESC_MASTER_NAME, ECAT_MASTER_PARAM_NAME},
    {ECAT_DESC_MASTER_DESTINATION, ECAT_MASTER_PARAM_DESTINATION},
    {ECAT_DESC_MASTER_SOURCE, ECAT_MASTER_PARAM_SOURCE},
    {ECAT_DESC_MASTER_ETHERTYPE, ECAT_MASTER_PARAM_ETHERTYPE},
    {ECAT_DESC_MASTER_MBXSTATES_STARTADDR, ECAT_MASTER_PARAM_MBXSTATES_START},
    {ECAT_DESC_MASTER_MBXSTATES_COUNT, ECAT_MASTER_PARAM_MBXSTATES_COUNT},
    {ECAT_DESC_MASTER_DC_TIMEOUT, ECAT_MASTER_PARAM_DC_TIMEOUT},
    {ECAT_DESC_MASTER_DC_TYPE, ECAT_MASTER_PARAM_DC_TYPE},
    {ECAT_DESC_MASTER_MAXFRAMESIZE, ECAT_MASTER_PARAM_MAXFRAMESIZE},
    {ECAT_DESC_MASTER_SEPARATEIOUPDATE, ECAT_MASTER_PARAM_SEPARATEIO},
    {ECAT_DESC_MASTER_DC_REFERENCECLOCK, ECAT_MASTER_PARAM_DC_REFERENCECLOCK},
    {ECAT_DESC_MASTER_DC_MASTERTIMEASREF, ECAT_MASTER_PARAM_DC_MASTERTIMEASREF},
    {ECAT_DESC_MASTER_DCUSERSHIFTTIME, ECAT_MASTER_PARAM_DC_USERSHIFT},
    {ECAT_DESC_MASTER_CYCLETIME, ECAT_MASTER_PARAM_CYCLETIME},
};

// Used by copy_params when the source address is still all zero after the description was applied.
constexpr uint8_t kDefaultSource[6] = {0x00, 0x14, 0x97, 0x48, 0x19, 0x0E};

// Returns null for a null text and also when memory runs out, so the result alone does not tell
// which. The copy is released with EcatFree.
char* duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  // EcatMalloc is given a 32-bit size, so a longer text is refused before the cast could cut its
  // size.
  if (size > UINT32_MAX) return nullptr;
  auto* copy = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(size)));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// Copies the values whose presence bit is set and leaves the others as they were, so a second
// description adds to the first. Flags are likewise set here and not cleared.
void copy_params(tagEcatMaster* master, const tagEcatDescMaster* desc) {
  const uint32_t given = desc->Presence;
  if ((given & ECAT_DESC_MASTER_NAME) != 0) {
    EcatFree(master->eniName);
    master->eniName = duplicate(desc->Name);
  }
  if ((given & ECAT_DESC_MASTER_DESTINATION) != 0)
    std::memcpy(master->destinationMac, desc->Destination, sizeof(master->destinationMac));
  if ((given & ECAT_DESC_MASTER_SOURCE) != 0) std::memcpy(master->sourceMac, desc->Source, sizeof(master->sourceMac));
  // Checked whether or not a source was given, so an explicit all-zero address is replaced too.
  static constexpr uint8_t kZero[6] = {};
  if (std::memcmp(master->sourceMac, kZero, sizeof(kZero)) == 0)
    std::memcpy(master->sourceMac, kDefaultSource, sizeof(kDefaultSource));
  // A description value of 0xA488 becomes 0x88A4 after the swap. A different type is kept and
  // merely warned about.
  if ((given & ECAT_DESC_MASTER_ETHERTYPE) != 0) {
    // An ENI writes the EtherType as its bytes appear on the wire.
    master->etherType = static_cast<uint16_t>((desc->EtherType >> 8) | (desc->EtherType << 8));
    if (master->etherType != ECAT_MASTER_ETHERTYPE)
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_WARNING, kNoCounter,
                         "EtherType 0x%04X is not the EtherCAT EtherType 0x88A4; slaves will not answer its frames.",
                         static_cast<unsigned>(master->etherType));
  }
  if ((given & ECAT_DESC_MASTER_MBXSTATES_COUNT) != 0) master->mbxStatesBitCount = desc->MailboxStatesCount;
  if ((given & ECAT_DESC_MASTER_MBXSTATES_STARTADDR) != 0) master->mbxStatesStartAddr = desc->MailboxStatesStartAddr;
  // Widened before multiplying, so the product cannot wrap at 32 bits.
  if ((given & ECAT_DESC_MASTER_DC_TIMEOUT) != 0) master->dcTimeout = uint64_t{desc->DCTimeOut} * 1000u;
  if ((given & ECAT_DESC_MASTER_DC_TYPE) != 0) master->dcType = desc->DCType;
  if ((given & ECAT_DESC_MASTER_DC_REFERENCECLOCK) != 0) master->dcReferenceClock = desc->DCReferenceClock;
  if ((given & ECAT_DESC_MASTER_DC_MASTERTIMEASREF) != 0) master->dcMasterTimeAsRef = desc->DCMasterTimeAsRef;
  if ((given & ECAT_DESC_MASTER_DCUSERSHIFTTIME) != 0) master->dcUserShiftTimeNs = desc->DCUserShiftTime;
  if ((given & ECAT_DESC_MASTER_CYCLETIME) != 0) master->eniMasterCycleTime = desc->CycleTime;
  if ((given & ECAT_DESC_MASTER_MAXFRAMESIZE) != 0) master->maxFrameSize = desc->MaxFrameSize;
  if ((given & ECAT_DESC_MASTER_SEPARATEIOUPDATE) != 0) master->separateIOUpdate = desc->SeparateIOUpdate;
  for (const ParamBit& bit : kParamBits)
    if ((given & bit.given) != 0) master->paramFlags |= bit.flag;
}

}  // namespace

extern "C" {

// The returned mask is the description's own Presence, unfiltered; 0 can mean a null argument or
// an empty description.
RAVN_EXPORT uint32_t EcatMasterSetParams(tagEcatMaster* master, const tagEcatDescMaster* desc) {
  if (master == nullptr || desc == nullptr) return 0;
  copy_params(master, desc);
  return desc->Presence;
}

RAVN_EXPORT uint8_t EcatMasterAddCmd(tagEcatMaster* master, tagEcatCommand* command) {
  if (master == nullptr || command == nullptr) return 0;
  // The kind is checked first because is_clear_dc reads the init part, which a cyclic command does
  // not use.
  if (command->kind != ECAT_COMMAND_KIND_CYCLIC && is_clear_dc(command)) {
    const tagEcatInitCommandPart& c = command->u.init;
    const char* comment = (c.presence & ECAT_INITCMD_COMMENT) != 0 && c.comment != nullptr ? c.comment : "No comment";
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_WARNING, 3, "Clear DC command was rejected(%s).", comment);
    return 0;
  }
  return append(master->initCommands, master->initCommandCount, command) ? 1 : 0;
}

// Refuses station address 0 and a full list, but does not look for duplicate addresses. On 1 the
// slave is in the list, the key order and the object dictionary; on 0 it is in none of the
// master's lists.
RAVN_EXPORT uint8_t EcatMasterAddSlave(tagEcatMaster* master, tagEcatSlave* slave) {
  if (master == nullptr || slave == nullptr || slave->stationAddress == 0) return 0;
  if (master->slaveCount >= ECAT_MASTER_MAX_SLAVES) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter, "Configuration has more than %d slaves.",
                       static_cast<int>(ECAT_MASTER_MAX_SLAVES));
    return 0;
  }
  // Taken before append raises the count, so it is the new slave's list position.
  const uint16_t number = master->slaveCount;
  // An EoE slave's mailbox brings the tunnel up before its slave joins the
  // list, so the device's thread may read the list (EcatMasterEoESend) while
  // it grows.
  tagEcatCriticalSection* lock = master->locks[ECAT_SLAVES_LOCK];
  EcatEnterCriticalSection(lock);
  const bool added = append(master->slaves, master->slaveCount, slave);
  if (added) {
    // The pair is first written to the slave's own slot, where sort_in_last_key expects it. Both
    // happen under the lock, so a reader that takes it does not see a half-sorted order.
    slave->sortKey = slave->stationAddress;
    slave->listIndex = number;
    slave->lock = lock;
    EcatSlaveSetCmdIds(slave, number, master);
    slave->configuredIndex = number;
    sort_in_last_key(master->slaves, number);
  }
  EcatLeaveCriticalSection(lock);
  if (!added) return 0;
  const EcatResult r = EcatMasterODInterfaceSlaveAdd(master, slave);
  if (ECAT_FAILED(r)) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter, "Can't add slave %d to master OD. 0x%x.",
                       static_cast<int>(number), r);
    // The caller keeps a refused slave, so the list must not keep it too.
    EcatEnterCriticalSection(lock);
    // Removes the slave at the end of the list, which must still be the one just added.
    drop_last_slave(master);
    EcatLeaveCriticalSection(lock);
    return 0;
  }
  return 1;
}

RAVN_EXPORT uint8_t EcatMasterAddFrame(tagEcatMaster* master, tagEcatFrame* frame) {
  if (master == nullptr || frame == nullptr) return 0;
  return append(master->frames, master->frameCount, frame) ? 1 : 0;
}

RAVN_EXPORT uint8_t EcatMasterAddUser(tagEcatMaster* master, tagEcatUser* user) {
  if (master == nullptr || user == nullptr) return 0;
  return append(master->users, master->userCount, user) ? 1 : 0;
}

RAVN_EXPORT void EcatMasterDelCmds(tagEcatMaster* master) {
  if (master != nullptr) destroy_all(master->initCommands, master->initCommandCount, ravn::command::release);
}

RAVN_EXPORT void EcatMasterDelSlaves(tagEcatMaster* master) {
  if (master != nullptr) destroy_all(master->slaves, master->slaveCount, EcatSlaveDestroy);
}

// Destroys the cycle frame along with the configured ones. Clearing the pointer also lets
// EcatMasterPostInitSteps run again, since it fails while a cycle frame exists.
RAVN_EXPORT void EcatMasterDelFrames(tagEcatMaster* master) {
  if (master == nullptr) return;
  destroy_all(master->frames, master->frameCount, EcatFrameDestroy);
  EcatFrameDestroy(master->cycleFrame);
  master->cycleFrame = nullptr;
}

RAVN_EXPORT void EcatMasterDelUsers(tagEcatMaster* master) {
  if (master != nullptr) destroy_all(master->users, master->userCount, EcatUserDestroy);
}

// On failure *slave is left untouched. The slave found still belongs to the master and goes away
// with EcatMasterDelSlaves.
RAVN_EXPORT EcatResult EcatMasterGetSlaveByFixAddr(tagEcatMaster* master, uint16_t address, tagEcatSlave** slave) {
  if (master == nullptr || slave == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* found = ravn::master::slave_by_station(master, address);
  if (found == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  *slave = found;
  return ECAT_S_OK;
}

// Runs the steps in a fixed order and returns at the first failure, leaving the work of earlier
// steps in place.
RAVN_EXPORT EcatResult EcatMasterPostInitSteps(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  {
    ravn::master::LockGuard diagnostics(master, ECAT_DIAGNOSTICS);
    master->diagnosticState = 0;
  }
  for (uint16_t i = 0; i < master->userCount; ++i)
    if (master->users[i] == nullptr) return ECAT_E_XML_INVALID;
  // Has to come before apply_layout, or a repeated call on a prepared master would shift the
  // offsets again.
  if (master->cycleFrame != nullptr) return ECAT_E_FAIL;
  master->initResetRequest = 1;
  // Must precede map_mailbox_states, which copies the command's input offset: an offset of 16
  // widened to 26 has to be recorded as 26.
  apply_layout(master);
  EcatResult r = EcatS2SPostInitSteps(master);
  if (ECAT_FAILED(r)) return r;
  if ((r = map_mailbox_states(master)) != ECAT_S_OK) return r;
  if (ECAT_FAILED(r = EcatDCSyncHookPostInit(master->dc))) return r;
  const uint32_t total = cyclic_command_total(master);
  // Clamped and not just cast, since 70000 would otherwise turn into 4464.
  const uint16_t commands = static_cast<uint16_t>(total < UINT16_MAX ? total : UINT16_MAX);
  if ((r = make_cycle_frame(master, commands)) != ECAT_S_OK) return r;
  // Comes before the scheduler is initialised, because that call receives the settled
  // maxFrameSize.
  settle_frame_size(master);
  if (ECAT_FAILED(r = EcatExplicitInitialize(master))) return r;
  if (ECAT_FAILED(r = EcatHotConnectInitialize(master))) return r;
  if (master->rescanPeriodMs == 0) EcatMasterSetRescanTimeout(master, 1);
  if (ECAT_FAILED(r = EcatSendSchedulerInitialize(&master->sendScheduler, master->maxFrameSize, commands))) return r;
  // 0x8003: the frames cannot be prepared and go on the per-cycle path.
  r = EcatSendSchedulerPrepareCyclicFramesForSending(&master->sendScheduler, nullptr, nullptr, nullptr, nullptr);
  if (ECAT_FAILED(r) && r != ECAT_E_FAIL) return r;
  std::atomic_ref<uint8_t>(master->gatewaysInitialised).store(0);
  master->gatewaysConfigured = 0;
  // One slave with a gateway is enough to set the flag. It is settled before the slaves run their
  // own post-init.
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (has_gateway(master->slaves[i])) master->gatewaysConfigured = 1;
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (ECAT_FAILED(r = EcatSlavePostInit(master->slaves[i]))) return r;
  return ECAT_S_OK;
}

}  // extern "C"
