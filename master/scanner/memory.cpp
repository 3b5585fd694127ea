// The memory batch: items cut at the frame data size into acyclic commands,
// sent in one exchange, and each item's outcome; the register reads and
// writes by position and by station address on top of it.
#include <cstring>

#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/master_start.h"
#include "scanner/scanner_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/master_cycle.h"

namespace ravn::scanner {
namespace {

// Turns a list of memory access items into EtherCAT commands, sends them in one exchange and maps
// the working counters back to one outcome per item. The register functions fill a RegisterAccess,
// register_access expands it into one item per slave, and EcatMasterSlaveMemoryReadWriteEx cuts,
// sends and copies. CommandList joins the two halves: it owns the commands and remembers which
// item and byte offset each came from, so an answer finds its place again. A results array is read
// before it is written, so callers must initialise it.
constexpr uint16_t kListGrowth = 20;
constexpr char kCommandName[] = "Slave register read/write";

// Anything but these two counts as a write: its data is sent and no answer is copied back.
bool is_read(uint8_t command) { return command == ECAT_CMD_APRD || command == ECAT_CMD_FPRD; }

// The batch's commands, each with the item and the byte of it it covers.
class CommandList {
 public:
  ~CommandList() {
    for (uint32_t i = 0; i < count_; ++i) EcatCommandDestroy(commands_[i]);
    EcatFree(commands_);
    EcatFree(pieces_);
  }
  // Takes ownership of the command only when it returns true; after false the caller still has to
  // destroy it.
  bool add(tagEcatCommand* command, uint16_t item, uint16_t covered) {
    if (count_ == capacity_) {
      const uint32_t grown = capacity_ + kListGrowth;
      // count() narrows to 16 bits, so the list must stay below 65536 entries. Capacity grows in
      // steps of 20 up to 65520; the next step, 65540, is refused.
      if (grown > UINT16_MAX) return false;
      auto* commands = static_cast<tagEcatCommand**>(EcatRealloc(commands_, grown * sizeof(tagEcatCommand*)));
      if (commands == nullptr) return false;
      // Stored at once, because the old block may be gone after the realloc. If the second array
      // then fails to grow, capacity_ keeps its old value and both arrays still hold at least that
      // many entries.
      commands_ = commands;
      auto* pieces = static_cast<Piece*>(EcatRealloc(pieces_, grown * sizeof(Piece)));
      if (pieces == nullptr) return false;
      pieces_ = pieces;
      capacity_ = grown;
    }
    commands_[count_] = command;
    pieces_[count_++] = {item, covered};
    return true;
  }
  uint16_t count() const { return static_cast<uint16_t>(count_); }
  tagEcatCommand** commands() const { return commands_; }
  tagEcatCommand* command(uint32_t i) const { return commands_[i]; }
  uint16_t item(uint32_t i) const { return pieces_[i].item; }
  uint16_t covered(uint32_t i) const { return pieces_[i].covered; }

 private:
  struct Piece {
    uint16_t item;
    uint16_t covered;
  };
  tagEcatCommand** commands_ = nullptr;
  Piece* pieces_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// Each command of the batch addresses a single slave, so exactly 1 means that it was served.
bool answered(const tagEcatCommand* command) { return command->u.init.receivedWkc == 1; }

// Returns the result unchanged. A failure is also reported on the master, except while a stop is
// requested.
EcatResult finish(tagEcatMaster* master, EcatResult result) {
  if (ECAT_FAILED(result) && !ravn::master::stop_requested(master))
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, 0xFFFFFFFFu,
                       "Couldn't read/write slave memory: Error code 0x%04X.", static_cast<unsigned>(result));
  return result;
}

}  // namespace

tagEcatCommand* make_command(const CommandSpec& spec) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return nullptr;
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = spec.command;
  desc.Address.Phys.Adp = spec.adp;
  desc.Address.Phys.Ado = spec.ado;
  desc.DataLength = spec.length;
  desc.Cnt = 1;
  desc.Comment = const_cast<char*>(spec.name);
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_COMMENT;
  uint32_t wanted = ECAT_INITCMD_CMD | ECAT_INITCMD_ADP | ECAT_INITCMD_ADO;
  // With this bit, Cnt = 1 becomes the expected working counter. Broadcasts leave it out, since
  // their counter grows with the number of slaves, and the caller judges receivedWkc itself.
  if (spec.expectOne) {
    desc.Presence |= ECAT_DESC_INITCMD_CNT;
    wanted |= ECAT_INITCMD_CNT;
  }
  if (spec.data != nullptr) {
    desc.Data = const_cast<uint8_t*>(spec.data);
    desc.Presence |= ECAT_DESC_INITCMD_DATA;
  } else {
    desc.Presence |= ECAT_DESC_INITCMD_DATALENGTH;
  }
  // A success code alone is not enough: the stored length must match too, because callers later
  // copy that many bytes out of the command.
  if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK || (command->u.init.presence & wanted) != wanted ||
      command->u.init.data.length != spec.length) {
    EcatCommandDestroy(command);
    return nullptr;
  }
  return command;
}

// Slave i uses the buffer from i x length on, so the buffer must hold count x length bytes: 3
// slaves of 2 bytes need 6, with slave 2 at offset 4.
EcatResult register_access(const RegisterAccess& a) {
  if (a.master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (a.count == 0) return ECAT_E_INVALIDARG;
  if (a.buffer == nullptr || a.length == 0) return ECAT_E_INVALIDARG;
  master::LockGuard lock(a.master, ECAT_SEGMENT_SCANNER);
  // Cleared before the exchange, so a slave that does not answer reads as zeros and not as old
  // content.
  if (!a.write) std::memset(a.buffer, 0, size_t{a.count} * a.length);
  Array<tagEcatMemoryAccessItem> items(a.count);
  if (!items) return ECAT_E_OUTOFMEMORY;
  for (uint16_t i = 0; i < a.count; ++i) {
    tagEcatMemoryAccessItem& item = items[i];
    const uint16_t address = a.list != nullptr ? a.list[i] : i;
    if (a.fixed) {
      item.command = a.write ? ECAT_CMD_FPWR : ECAT_CMD_FPRD;
      item.slaveAddress = address;
    } else {
      item.command = a.write ? ECAT_CMD_APWR : ECAT_CMD_APRD;
      // Each slave on the way adds one to this address, and the one that receives zero responds.
      // Position 3 is sent as 0xFFFD and becomes zero after three slaves.
      item.slaveAddress = position_address(address);
      // An empty entry of a read list; the write sends it (it addresses no slave).
      item.skip = !a.write && a.list != nullptr && address == kEmptyPosition;
    }
    item.registerOffset = a.offset;
    item.length = a.length;
    item.data = a.buffer + size_t{i} * a.length;
  }
  return EcatMasterSlaveMemoryReadWriteEx(a.master, a.count, items.get(), a.mode, a.results);
}

}  // namespace ravn::scanner

using ravn::scanner::RegisterAccess;
using ravn::scanner::register_access;

extern "C" {

// An item whose results entry already carries the error bit is not sent and keeps that entry, so
// one array can run through several calls and drop failed slaves on the way.
RAVN_EXPORT EcatResult EcatMasterSlaveMemoryReadWriteEx(tagEcatMaster* master, uint16_t count,
                                                        tagEcatMemoryAccessItem* items, uint8_t mode,
                                                        uint32_t* results) {
  using namespace ravn::scanner;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMasterIsConnected(master) == 0) return ECAT_E_NOT_CONNECTED;
  ravn::master::LockGuard lock(master, ECAT_SEGMENT_SCANNER);
  if (count == 0) return ECAT_E_INVALIDARG;
  if (items == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t largest = master->maxDatagramData != 0 ? master->maxDatagramData : kDefaultDatagramData;
  Array<uint8_t> executed(count);
  if (!executed) return finish(master, ECAT_E_OUTOFMEMORY);
  CommandList list;
  for (uint16_t i = 0; i < count; ++i) {
    const tagEcatMemoryAccessItem& item = items[i];
    if (item.skip != 0 || (results != nullptr && negative(results[i]))) continue;
    executed[i] = 1;
    // With a limit of 1486, an item of 3000 bytes becomes pieces of 1486, 1486 and 28 bytes at
    // offsets 0, 1486 and 2972. The counter has 32 bits, so the step past a length near 65535 does
    // not wrap and start over.
    for (uint32_t covered = 0; covered < item.length; covered += largest) {
      const uint16_t piece = static_cast<uint16_t>(item.length - covered < largest ? item.length - covered : largest);
      // The command keeps its own data: a late answer never reaches the
      // caller's buffer after the call returned.
      const uint8_t* source = is_read(item.command) || item.data == nullptr ? nullptr : item.data + covered;
      tagEcatCommand* command = make_command({item.command, item.slaveAddress,
                                              static_cast<uint16_t>(item.registerOffset + covered), piece, source,
                                              kCommandName, true});
      // A command that add refused is not in the list, so the list's destructor would not release
      // it.
      if (command == nullptr || !list.add(command, i, static_cast<uint16_t>(covered))) {
        EcatCommandDestroy(command);
        return finish(master, ECAT_E_OUTOFMEMORY);
      }
    }
  }
  if (list.count() == 0) return finish(master, ECAT_E_INVALIDARG);

  const EcatResult sent = EcatMasterSendFrame(master, list.commands(), list.count(), kPriorityUser, 1,
                                              ECAT_SEND_PORT_AUTO, nullptr);
  bool anyAnswered = false;
  Array<uint8_t> missed(count);
  if (!missed) return finish(master, ECAT_E_OUTOFMEMORY);
  // Answers are copied whatever the exchange returned, as one command's counter error does not
  // spoil the others. An item is missed as soon as one of its pieces is unanswered, though its
  // answered pieces are still copied.
  for (uint32_t c = 0; c < list.count(); ++c) {
    tagEcatCommand* command = list.command(c);
    const tagEcatMemoryAccessItem& item = items[list.item(c)];
    if (!answered(command)) {
      missed[list.item(c)] = 1;
      continue;
    }
    anyAnswered = true;
    if (is_read(item.command) && item.data != nullptr)
      std::memcpy(item.data + list.covered(c), command->u.init.data.data, command->u.init.data.length);
  }

  if (results == nullptr) {
    // Without per-item results, mode 1 accepts a partial outcome: one answered command is enough
    // for success.
    if (mode == 1 && sent == ECAT_E_INVALID_WKC && anyAnswered) return ECAT_S_OK;
    return finish(master, sent);
  }
  // The counters tell which item failed just in these two cases; another error of the exchange is
  // given to each executed item.
  const bool wkcOnly = sent == ECAT_S_OK || sent == ECAT_E_INVALID_WKC;
  bool anyGood = false;
  for (uint16_t i = 0; i < count; ++i) {
    if (executed[i] == 0) continue;
    if (!wkcOnly) results[i] = sent;
    else results[i] = missed[i] != 0 ? ECAT_E_INVALID_WKC : ECAT_S_OK;
    if (!negative(results[i])) anyGood = true;
  }
  // One good item makes the whole call succeed, so callers have to look at results for the rest.
  return anyGood ? ECAT_S_OK : finish(master, sent);
}

RAVN_EXPORT EcatResult EcatMasterSlaveMemoryReadWrite(tagEcatMaster* master, uint16_t count,
                                                      tagEcatMemoryAccessItem* items, uint32_t* results) {
  return EcatMasterSlaveMemoryReadWriteEx(master, count, items, 1, results);
}

RAVN_EXPORT EcatResult EcatReadRegisterMemoryFromSlavesEx(tagEcatMaster* master, uint16_t count,
                                                          const uint16_t* positions, uint16_t offset,
                                                          uint16_t length, uint8_t* buffer, uint8_t mode,
                                                          uint32_t* results) {
  return register_access({master, count, positions, false, false, offset, length, buffer, mode, results});
}

RAVN_EXPORT EcatResult EcatReadRegisterMemoryFromSlaves(tagEcatMaster* master, uint16_t count,
                                                        const uint16_t* positions, uint16_t offset, uint16_t length,
                                                        uint8_t* buffer, uint32_t* results) {
  return register_access({master, count, positions, false, false, offset, length, buffer, 1, results});
}

RAVN_EXPORT EcatResult EcatWriteRegisterMemoryToSlaves(tagEcatMaster* master, uint16_t count,
                                                       const uint16_t* positions, uint16_t offset, uint16_t length,
                                                       const uint8_t* data, uint32_t* results) {
  // The cast only fits the data into the shared struct: with write set, the buffer is neither
  // cleared nor copied into.
  return register_access(
      {master, count, positions, false, true, offset, length, const_cast<uint8_t*>(data), 1, results});
}

RAVN_EXPORT EcatResult EcatReadRegisterMemoryFromSlavesByFixAddr(tagEcatMaster* master, uint16_t count,
                                                                 const uint16_t* addresses, uint16_t offset,
                                                                 uint16_t length, uint8_t* buffer,
                                                                 uint32_t* results) {
  // Without a list register_access would take 0 to count - 1 as station addresses, so null is
  // refused here.
  if (addresses == nullptr) return ECAT_E_INVALIDARG;
  return register_access({master, count, addresses, true, false, offset, length, buffer, 1, results});
}

RAVN_EXPORT EcatResult EcatWriteRegisterMemoryToSlavesByFixAddr(tagEcatMaster* master, uint16_t count,
                                                                const uint16_t* addresses, uint16_t offset,
                                                                uint16_t length, const uint8_t* data,
                                                                uint32_t* results) {
  if (addresses == nullptr) return ECAT_E_INVALIDARG;
  return register_access(
      {master, count, addresses, true, true, offset, length, const_cast<uint8_t*>(data), 1, results});
}

}  // extern "C"
