// The answer walk over a received frame: each datagram to its command's
// parser, every length checked against the EtherCAT length and the frame.
#include <cstring>

#include "dc/dc_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/slave.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"

namespace {

using namespace ravn::master;

constexpr EcatResult kInvalidSize = 0x8035;
constexpr uint32_t kWkcCode = 2;
constexpr uint32_t kParseCode = 3;

EcatResult size_error(tagEcatMaster* master) {
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kParseCode, "Process frame error: invalid frame size.");
  return kInvalidSize;
}

EcatResult unknown_command(tagEcatMaster* master, int number) {
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kParseCode, "Process frame error: unknown command #%d.",
                     number);
  return ECAT_E_FAIL;
}

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t working_counter(const uint8_t* header) {
  const uint16_t n = read_u16(header + ECAT_DATAGRAM_LENGTH_OFFSET) & ECAT_DATAGRAM_LENGTH_MASK;
  return read_u16(header + ECAT_DATAGRAM_HEADER_SIZE + n);
}

constexpr uint16_t kAlStatus = 0x0130;
constexpr uint8_t kAlErrorIndication = 0x10;

// A slave that leaves OP by itself (its process-data watchdog, a local fault)
// sets the error indication, but its sync managers keep working: the process
// data's working counters stay right, and only the AL status shows it. In OP a
// cyclic read of the AL status (one slave's, or the OR of a broadcast) with
// the error indication is therefore a failed answer of that command, counted
// with the working-counter errors. Slaves taken down on request carry no error
// indication and do not count.
bool slave_left_op(tagEcatMaster* master, tagEcatCommand* command, const uint8_t* header, const uint8_t* data,
                   uint16_t length) {
  const uint8_t code = header[ECAT_DATAGRAM_CMD_OFFSET];
  if (code != ECAT_CMD_FPRD && code != ECAT_CMD_APRD && code != ECAT_CMD_BRD) return false;
  if (read_u16(header + 4) != kAlStatus || data == nullptr || length == 0) return false;
  if ((load(master->masterState) & 0x0F) != ECAT_STATE_OP) return false;
  if (working_counter(header) == 0) return false;  // nobody answered: the working counter shows that
  if ((data[0] & kAlErrorIndication) == 0) return false;
  // A run of such answers is one fault, recorded once.
  const uint16_t before = std::atomic_ref<uint16_t>(command->wkcErrorCount).fetch_add(1, std::memory_order_relaxed);
  if (before == 0) {
    const char* comment = EcatCommandGetComment(command);
    const uint32_t address = read_u16(header + 2) | (uint32_t{kAlStatus} << 16);
    EcatCommandSetError(command, ECAT_TRACE_SEVERITY_ERROR, kWkcCode,
                        "Process frame error: slave state is not OP for cyclic command # (Cmd: %d, Addr: 0x%08X, %s) "
                        "(received value is 0x%02X).",
                        static_cast<int>(code), address, comment != nullptr ? comment : "", static_cast<int>(data[0]));
  }
  return true;
}

// The AL-status watch of a datagram whose pointers are checked; `wkc` is its
// working counter, which the walk has read already.
inline EcatResult parse_datagram(tagEcatMaster* master, tagEcatCommand* command, const uint8_t* header,
                                 uint16_t wkc) {
  constexpr uint32_t kLeftOp = 0x40070001;
  if (header[0] != ECAT_CMD_FPRD || read_u16(header + 4) != kAlStatus) return ECAT_S_OK;
  const uint16_t n = read_u16(header + ECAT_DATAGRAM_LENGTH_OFFSET) & ECAT_DATAGRAM_LENGTH_MASK;
  if (n == 0) return ECAT_S_OK;
  // An unanswered read tells nothing of the slave: its state stays as last
  // read (a slave gone for good is the scan's to find, which clears it).
  if (wkc == 0) return ECAT_S_OK;
  const uint8_t value = header[ECAT_DATAGRAM_HEADER_SIZE];
  tagEcatSlave* slave = slave_by_station(master, read_u16(header + 2));
  if (slave == nullptr) return ECAT_S_OK;
  const uint16_t number = slave->configuredIndex;
  if (number >= ECAT_MASTER_MAX_SLAVES) return ECAT_S_OK;
  // The API reads the watch from other threads without a lock: each field
  // alone is atomic; a reader mixing two evaluations only shifts when it
  // sees a stall. The flag goes last, so a reader that sees it armed sees
  // a stamp too.
  constexpr auto relaxed = std::memory_order_relaxed;
  const uint8_t old = load(master->lastAlStatus[number], relaxed);
  store(master->lastAlStatus[number], value, relaxed);
  const uint64_t nowNs = EcatTimerNsGetCurTimeStampEx();
  store(master->alStatusStampUs, static_cast<uint32_t>(nowNs / 1000u), relaxed);
  store(master->alStatusStampS, static_cast<uint32_t>(nowNs / 1'000'000'000u), relaxed);
  const uint16_t tolerance = command->kind == ECAT_COMMAND_KIND_CYCLIC ? command->u.cyclic.maxErrors : 0;
  store(master->alStatusStamp, static_cast<uint32_t>(load(master->cycleTimeNs) / 1000u) * tolerance, relaxed);
  store(master->alStatusSeen, 1, std::memory_order_release);
  if (old == ECAT_STATE_OP && value != old) {
    raise_event(master, kLeftOp, slave->stationAddress, ECAT_STATE_OP, value);
    // A state change, traced but counted nowhere: the answer parsed well.
    EcatCommandSetError(command, ECAT_TRACE_SEVERITY_TRACE, ECAT_ERROR_LEVEL_NONE,
                        "[H]:Process frame detected slave(%d@P%d) state has exited OP(%d -> %d).",
                        static_cast<int>(slave->stationAddress), static_cast<int>(number),
                        static_cast<int>(ECAT_STATE_OP), static_cast<int>(value));
  }
  return ECAT_S_OK;
}

// A master-owned command's answer; pointers checked. Inlined into the walk:
// twelve datagrams would otherwise pay two calls each before any work.
inline EcatResult parse_telegram(tagEcatMaster* master, tagEcatCommand* command, const uint8_t* header,
                                 const uint8_t* data, uint16_t length, uint16_t wkc) {
  parse_datagram(master, command, header, wkc);
  const EcatResult r = EcatCommandValidateEthercatTelegram(command, header, data, length, wkc);
  const bool cyclic = command->kind == ECAT_COMMAND_KIND_CYCLIC;
  if (ECAT_FAILED(r)) {
    if (cyclic && r == kInvalidWkc) EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 1);
    if (cyclic) EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 1);
    if (r == kInvalidLength || r == kInvalidData) set_diagnostic(master, kDiagAnswerData);
    return r;
  }
  if (cyclic) {
    if (EcatDCSyncHookIsOwnedCmd(master->dc, command)) EcatDCSyncHookParseCmd(master->dc, command, data, length, wkc);
    if ((command->u.cyclic.presence & ECAT_CYCCMD_INPUTOFFS) != 0 && data != nullptr)
      EcatProcessImageSetInputs(&master->processImage, command->u.cyclic.inputOffset, data, length);
    if (slave_left_op(master, command, header, data, length)) {
      EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 1);
      return kInvalidWkc;
    }
    store(command->wkcErrorCount, 0);
    EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 0);
    return ECAT_S_OK;
  }
  if (command->kind == ECAT_COMMAND_KIND_ACYCLIC) {
    tagEcatCommandBuffer* buffer = &command->u.init.data;
    if (buffer->data != nullptr && buffer->capacity >= length) {
      if (data != nullptr) std::memcpy(buffer->data, data, length);
      else std::memset(buffer->data, 0, length);
    }
    command->u.init.receivedWkc = wkc;
  }
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT uint8_t* ecat_datagram_data(uint8_t* header) { return header + ECAT_DATAGRAM_HEADER_SIZE; }

RAVN_EXPORT uint16_t ecat_datagram_workcnt(const uint8_t* header) { return working_counter(header); }

RAVN_EXPORT EcatResult EcatMasterProcessFrame(tagEcatMaster* master, uint8_t* frame, uint32_t length,
                                              tagEcatCommand** commands, uint8_t count) {
  if (master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < ECAT_ETHERCAT_FRAME_OFFSET) return size_error(master);
  const uint32_t ecatLength = read_u16(frame + ECAT_ETHERNET_HEADER_SIZE) & ECAT_ETHERCAT_LENGTH_MASK;
  if (ecatLength == 0) return ECAT_S_OK;
  if (ecatLength < ECAT_DATAGRAM_HEADER_SIZE) return size_error(master);
  if (commands == nullptr || count == 0) return unknown_command(master, 0);
  uint32_t end = ECAT_ETHERCAT_FRAME_OFFSET + ecatLength;
  if (end > length) end = length;
  uint32_t pos = ECAT_ETHERCAT_FRAME_OFFSET;
  EcatResult remembered = ECAT_S_OK;
  for (uint32_t i = 0;; ++i) {
    if (end - pos < ECAT_DATAGRAM_OVERHEAD) return size_error(master);
    uint8_t* header = frame + pos;
    // Masked in a register and written back as the whole word: a byte store
    // followed by the parsers' reads of the word stalls until the store
    // leaves the core, as it cannot be forwarded to the wider load.
    const uint16_t word = static_cast<uint16_t>(read_u16(header + ECAT_DATAGRAM_LENGTH_OFFSET) & 0x87FFu);
    put_u16(header + ECAT_DATAGRAM_LENGTH_OFFSET, word);
    const uint16_t n = word & ECAT_DATAGRAM_LENGTH_MASK;
    if (i >= count || commands[i] == nullptr) return unknown_command(master, static_cast<int>(i));
    if (uint32_t{n} + ECAT_DATAGRAM_OVERHEAD > end - pos) return size_error(master);
    tagEcatCommand* command = commands[i];
    const uint16_t wkc = read_u16(header + ECAT_DATAGRAM_HEADER_SIZE + n);
    EcatResult r = ECAT_S_OK;
    if (command->owner == ECAT_COMMAND_OWNER_MASTER) {
      command->error = &master->error;
      r = parse_telegram(master, command, header, header + ECAT_DATAGRAM_HEADER_SIZE, n, wkc);
    } else if (command->owner < master->slaveCount && master->slaves != nullptr) {
      command->error = &master->error;
      r = EcatSlaveParseTelegram(master->slaves[command->owner], command, header, header + ECAT_DATAGRAM_HEADER_SIZE,
                                 n, wkc);
    }
    if (ECAT_FAILED(r)) remembered = r;
    pos += ECAT_DATAGRAM_OVERHEAD + n;
    if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0 || pos == end) return remembered;
    if (end - pos < ECAT_DATAGRAM_OVERHEAD) return size_error(master);
  }
}

RAVN_EXPORT EcatResult EcatMasterParseTelegram(tagEcatMaster* master, tagEcatCommand* command, const uint8_t* header,
                                               const uint8_t* data, uint16_t length, uint16_t wkc) {
  if (master == nullptr || command == nullptr || header == nullptr) return ECAT_E_INVALIDPOINTER;
  return parse_telegram(master, command, header, data, length, wkc);
}

// Only cyclic FPRD reads of the AL status count: the status byte is the
// first data byte, compared as a byte.
RAVN_EXPORT EcatResult EcatMasterParseDatagram(tagEcatMaster* master, tagEcatCommand* command,
                                               const uint8_t* header) {
  if (master == nullptr || command == nullptr || header == nullptr) return ECAT_S_OK;
  return parse_datagram(master, command, header, working_counter(header));
}

}  // extern "C"
