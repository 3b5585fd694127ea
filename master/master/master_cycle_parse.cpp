// The answer walk over a received frame: each datagram to its command's
// parser, every length checked against the EtherCAT length and the frame.
#include <cstring>

#include "ravn/master/command.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/slave.h"

namespace {

constexpr EcatResult kInvalidSize = 0x8035;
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

}  // namespace

extern "C" {

RAVN_EXPORT uint8_t* ecat_datagram_data(uint8_t* header) { return header + ECAT_DATAGRAM_HEADER_SIZE; }

RAVN_EXPORT uint16_t ecat_datagram_workcnt(const uint8_t* header) {
  const uint16_t n = read_u16(header + ECAT_DATAGRAM_LENGTH_OFFSET) & ECAT_DATAGRAM_LENGTH_MASK;
  return read_u16(header + ECAT_DATAGRAM_HEADER_SIZE + n);
}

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
    header[ECAT_DATAGRAM_LENGTH_OFFSET + 1] &= 0x87;
    const uint16_t word = read_u16(header + ECAT_DATAGRAM_LENGTH_OFFSET);
    const uint16_t n = word & ECAT_DATAGRAM_LENGTH_MASK;
    if (i >= count || commands[i] == nullptr) return unknown_command(master, static_cast<int>(i));
    if (uint32_t{n} + ECAT_DATAGRAM_OVERHEAD > end - pos) return size_error(master);
    tagEcatCommand* command = commands[i];
    const uint16_t wkc = ecat_datagram_workcnt(header);
    EcatResult r = ECAT_S_OK;
    if (command->owner == ECAT_COMMAND_OWNER_MASTER) {
      command->error = &master->error;
      r = EcatMasterParseTelegram(master, command, header, header + ECAT_DATAGRAM_HEADER_SIZE, n, wkc);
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
  const EcatResult r = EcatCommandValidateEthercatTelegram(command, header, data, length, wkc);
  if (ECAT_FAILED(r)) return r;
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

}  // extern "C"
