// EtherCAT frames: packing commands into the caller's buffer, recognising a
// received frame by its first datagram, and the record of one cyclic frame.
// No state and no allocation on the packing path: the caller holds the lock
// of the queue or prepared frame whose buffer it fills.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/command_internal.h"
#include "engine/process_image_internal.h"
#include "engine/wire.h"
#include "ravn/master/error.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"

namespace {

using ravn::wire::get_be16;
using ravn::wire::get_le16;
using ravn::wire::put_be16;
using ravn::wire::put_le16;

constexpr uint16_t kSeverityError = 4;

// The length field counts only the bytes behind this header, so the header's own size comes off
// first; the type sits in the top four bits. A length of 30 gives 28 bytes and, with type 1, the
// word 0x101C. The length must be at least ECAT_ETHERCAT_HEADER_SIZE, or the subtraction wraps.
void write_ethercat_header(uint8_t* buffer, uint32_t length) {
  const uint16_t bytes = static_cast<uint16_t>((length - ECAT_ETHERCAT_HEADER_SIZE) & ECAT_ETHERCAT_LENGTH_MASK);
  put_le16(buffer, static_cast<uint16_t>(bytes | (ECAT_ETHERCAT_TYPE_COMMANDS << 12)));
}

}  // namespace

extern "C" {

// The record is zeroed, so its error pointer starts null and EcatFrameSetError stores nothing
// until one is set. If the container cannot be made the record is freed again: the caller gets a
// whole frame or null.
RAVN_EXPORT tagEcatFrame* EcatFrameCreate(uint8_t containerKind) {
  auto* frame = static_cast<tagEcatFrame*>(calloc(1, sizeof(tagEcatFrame)));
  if (frame == nullptr) return nullptr;
  frame->container = EcatCommandContainerCreate(containerKind);
  if (frame->container == nullptr) {
    free(frame);
    return nullptr;
  }
  return frame;
}

// Null is accepted. The container goes first because its pointer lives in the record.
RAVN_EXPORT void EcatFrameDestroy(tagEcatFrame* frame) {
  if (frame == nullptr) return;
  EcatCommandContainerDestroy(frame->container);
  free(frame);
}

// Fills in the ten header bytes only; the data and the working counter are left to the caller,
// which must also provide the room.
RAVN_EXPORT uint8_t EcatCommandBuildEthercatHeader(uint8_t* header, uint8_t cmd, uint8_t index,
                                                   const uint8_t* address, uint16_t dataLength, uint8_t last) {
  header[ECAT_DATAGRAM_CMD_OFFSET] = cmd;
  header[ECAT_DATAGRAM_INDEX_OFFSET] = index;
  if (address != nullptr)
    std::memcpy(header + ECAT_DATAGRAM_ADDRESS_OFFSET, address, 4);
  else
    std::memset(header + ECAT_DATAGRAM_ADDRESS_OFFSET, 0, 4);
  // More-follows is bit 15 of the length word: four data bytes give 0x8004 in the middle of a
  // frame and 0x0004 in its last datagram.
  const uint16_t word = static_cast<uint16_t>((dataLength & ECAT_DATAGRAM_LENGTH_MASK) |
                                              (last != 0 ? 0u : ECAT_DATAGRAM_MORE_FOLLOWS));
  put_le16(header + ECAT_DATAGRAM_LENGTH_OFFSET, word);
  put_le16(header + ECAT_DATAGRAM_IRQ_OFFSET, 0);
  return 1;
}

// Returns ECAT_S_OK when all commands fit and 1 when only the first ones did.
// EcatSendSchedulerPrepareFrame then calls again from the first command left over, found through
// placed, with the next frame index.
RAVN_EXPORT EcatResult EcatFrameBuildEthercatFrame(tagEcatMaster* master, tagEcatCommand** commands, uint16_t count,
                                                   uint8_t frameIndex, uint8_t* buffer, uint32_t bufferSize,
                                                   uint32_t* outLength, uint16_t* placed) {
  if (placed != nullptr) *placed = 0;
  if (outLength != nullptr) *outLength = 0;
  if (buffer == nullptr || bufferSize < ECAT_ETHERCAT_HEADER_SIZE) return ECAT_E_BUFFER_SIZE;
  if (commands == nullptr && count > 0) return ECAT_E_INVALIDPOINTER;
  // The output datagrams of this frame read the image under one pin.
  ravn::pi::FramePinScope pins;
  uint32_t length = 0;
  uint32_t previous = 0;  // where the last placed datagram starts
  const uint16_t done =
      ravn::command::build_list(commands, count, master, frameIndex, buffer + ECAT_ETHERCAT_HEADER_SIZE,
                                bufferSize - ECAT_ETHERCAT_HEADER_SIZE, &length, &previous, pins);
  // build_list counts from behind the EtherCAT header; from here on both offsets count from the
  // start of buffer.
  length += ECAT_ETHERCAT_HEADER_SIZE;
  previous += ECAT_ETHERCAT_HEADER_SIZE;
  if (done < count) {
    if (done == 0) {
      if (master != nullptr)
        EcatMasterSetError(master, kSeverityError, ECAT_ERROR_LEVEL_NONE, "Cant't build frame. Large command size.");
      return ECAT_E_BUILD_TELEGRAM;
    }
    // The frame ends at the previous datagram: written again as the last.
    uint32_t written = 0;
    // With five commands of which three fit, done is 3: commands[2] is written again at its old
    // start, and the frame length is taken anew from where it ends.
    ravn::command::rebuild_last(commands[done - 1], master, frameIndex, done - 1 != 0, buffer + previous,
                                bufferSize - previous, &written, pins);
    length = previous + written;
  }
  // The header is written last because its length field is known only now.
  write_ethercat_header(buffer, length);
  if (outLength != nullptr) *outLength = length;
  if (placed != nullptr) *placed = done;
  return done < count ? 1u : ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatFrameBuildEthernetFrame(tagEcatMaster* master, tagEcatCommand** commands, uint16_t count,
                                                   uint8_t frameIndex, uint8_t* buffer, uint32_t bufferSize,
                                                   uint32_t* outLength, uint16_t* placed) {
  if (outLength != nullptr) *outLength = 0;
  if (placed != nullptr) *placed = 0;
  // Checked before the subtraction below, which would wrap for a buffer shorter than the Ethernet
  // header. The inner call checks the room for the EtherCAT header itself.
  if (buffer == nullptr || bufferSize < ECAT_ETHERNET_HEADER_SIZE + 1) return ECAT_E_BUFFER_SIZE;
  uint32_t length = 0;
  const EcatResult result =
      EcatFrameBuildEthercatFrame(master, commands, count, frameIndex, buffer + ECAT_ETHERNET_HEADER_SIZE,
                                  bufferSize - ECAT_ETHERNET_HEADER_SIZE, &length, placed);
  // On failure the Ethernet header stays unwritten and outLength stays 0. A result of 1 goes on,
  // since the frame is complete for the commands it holds.
  if (ECAT_FAILED(result)) return result;
  if (master != nullptr) {
    std::memcpy(buffer, master->destinationMac, 6);
    std::memcpy(buffer + 6, master->sourceMac, 6);
    put_be16(buffer + ECAT_ETHERNET_ETHERTYPE_OFFSET, master->etherType);
  } else {
    // Without a master the frame goes to the broadcast address with an all-zero source.
    std::memset(buffer, 0xFF, 6);
    std::memset(buffer + 6, 0, 6);
    put_be16(buffer + ECAT_ETHERNET_ETHERTYPE_OFFSET, ECAT_MASTER_ETHERTYPE);
  }
  if (outLength != nullptr) *outLength = length + ECAT_ETHERNET_HEADER_SIZE;
  return result;
}

// Writes index only when it returns 1; with a null index the call just tells whether the frame
// passes the checks.
RAVN_EXPORT uint8_t EcatFrameGetCommandIndex(const uint8_t* frame, uint16_t length, uint16_t* index) {
  if (frame == nullptr || length < ECAT_ETHERNET_HEADER_SIZE) return 0;
  if (get_be16(frame + ECAT_ETHERNET_ETHERTYPE_OFFSET) != ECAT_MASTER_ETHERTYPE) return 0;
  if (length < ECAT_ETHERCAT_FRAME_OFFSET) return 0;
  const uint16_t header = get_le16(frame + ECAT_ETHERNET_HEADER_SIZE);
  if ((header >> 12) != ECAT_ETHERCAT_TYPE_COMMANDS) return 0;
  // L counts the bytes behind the EtherCAT header, which must all be there.
  const uint32_t l = header & ECAT_ETHERCAT_LENGTH_MASK;
  // The length test above keeps this subtraction from wrapping. Requiring a whole datagram header
  // inside l keeps the reads of its length and index below inside the frame.
  if (l > uint32_t{length} - ECAT_ETHERCAT_FRAME_OFFSET || l < ECAT_DATAGRAM_HEADER_SIZE) return 0;
  const uint32_t first = get_le16(frame + ECAT_ETHERCAT_FRAME_OFFSET + ECAT_DATAGRAM_LENGTH_OFFSET) &
                         ECAT_DATAGRAM_LENGTH_MASK;
  // Ten header bytes and the data must lie within l: with first at 4, l must be at least 14.
  if (first + 9u >= l) return 0;
  if (index != nullptr) *index = frame[ECAT_ETHERCAT_FRAME_OFFSET + ECAT_DATAGRAM_INDEX_OFFSET];
  return 1;
}

// Simulates the packing in order without building anything. With a limit of 1514 and two commands
// of 1000 bytes, each datagram takes 1012 bytes: the second would reach 2040, so it opens a new
// frame and the total is 2 * 1028 = 2056.
RAVN_EXPORT EcatResult EcatFrameCalcFullEthernetFrameSize(tagEcatCommand* const* commands, uint16_t count,
                                                          uint32_t maxFrameSize, uint32_t* total) {
  if (total == nullptr) return ECAT_E_INVALIDPOINTER;
  *total = 0;
  if (commands == nullptr) return ECAT_S_OK;
  uint32_t sum = 0;
  uint32_t frame = ECAT_ETHERCAT_FRAME_OFFSET;
  bool empty = true;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t datagram = ECAT_DATAGRAM_OVERHEAD + ravn::command::data_length(commands[i]);
    // The empty test keeps an oversized first datagram from closing a frame that holds only
    // headers.
    if (!empty && frame + datagram > maxFrameSize) {
      sum += frame;
      frame = ECAT_ETHERCAT_FRAME_OFFSET;
    }
    // A datagram larger than any frame counts as a frame of its own, so the
    // total stays an upper bound.
    frame += datagram;
    empty = false;
  }
  // The frame still open is added here; with no commands the total stays 0, headers included.
  if (!empty) sum += frame;
  *total = sum;
  return ECAT_S_OK;
}

// Returns 1 when the text went to the frame's error record, 0 when there is no frame or no record.
RAVN_EXPORT uint32_t EcatFrameSetError(tagEcatFrame* frame, uint16_t severity, uint16_t code, const char* format,
                                       ...) {
  if (frame == nullptr || frame->error == nullptr) return 0;
  va_list args;
  va_start(args, format);
  EcatErrorSetError(frame->error, severity, ECAT_TRACE_LOCATION_FRAME, code, format, args);
  va_end(args);
  return 1;
}

}  // extern "C"
