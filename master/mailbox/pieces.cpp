// Mailbox datagram pieces: each active area cut into pieces that fit one
// frame, one datagram per piece made once per frame size, the marking of
// the pieces a transfer needs, their collection and the completion check.
//
// Wire layout: a piece is one FPWR (write area) or FPRD (read area) datagram
// at ADP = the slave's fixed address, ADO = area start + piece offset, its
// data the send or receive buffer at the piece offset. The final piece of an
// area is its last byte alone: writing the last byte hands the mailbox to
// the slave.
#include <cstring>

#include "engine/command_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/slave.h"

namespace {

using ravn::mailbox::kFrameOverhead;
using ravn::mailbox::kSmallestArea;

// A transfer that ends within this many bytes of the area's end writes the
// whole rest of the area: no dearer than the final one-byte datagram.
constexpr uint16_t kWholeAreaMargin = 13;

struct Direction {
  uint16_t& count;
  tagEcatMailboxPiece*& pieces;
  uint16_t start;
  uint16_t length;
  uint8_t* buffer;
  uint8_t cmd;
  uint8_t mark;
  const char* name;
  const char* fragmentName;
};

Direction write_side(tagEcatMailBox* m) {
  return Direction{m->writePieceCount, m->writePieces,  m->active.sendStart, m->active.sendLength,
                   m->sendBuffer,      ECAT_CMD_FPWR,   ECAT_COMMAND_DIRECTION_WRITE,
                   "Mailbox write.",   "Mailbox write (fragment)."};
}

Direction read_side(tagEcatMailBox* m) {
  return Direction{m->readPieceCount, m->readPieces,  m->active.recvStart, m->active.recvLength,
                   m->receiveBuffer,  ECAT_CMD_FPRD,  ECAT_COMMAND_DIRECTION_READ,
                   "Mailbox read.",   "Mailbox read (fragment)."};
}

void free_side(Direction d) {
  for (uint16_t i = 0; i < d.count; ++i) {
    tagEcatCommand* command = d.pieces[i].command;
    if (command == nullptr) continue;
    // A send queue may still hold the datagram: it must not reach the buffer.
    command->u.init.data = tagEcatCommandBuffer{};
    command->u.init.presence &= ~(ECAT_INITCMD_BORROWED_DATA | ECAT_INITCMD_DATA);
    ravn::command::release(command);
  }
  EcatFree(d.pieces);
  d.pieces = nullptr;
  d.count = 0;
}

tagEcatCommand* make_datagram(const Direction& d, uint16_t adp, uint16_t offset, uint16_t length, uint16_t owner,
                              bool fragment) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return nullptr;
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = d.cmd;
  desc.Address.Phys.Adp = adp;
  desc.Address.Phys.Ado = static_cast<uint16_t>(d.start + offset);
  desc.Data = d.buffer + offset;
  desc.DataLength = length;
  desc.Comment = const_cast<char*>(fragment ? d.fragmentName : d.name);
  desc.Presence = ECAT_INITCMD_CMD | ECAT_INITCMD_ADP | ECAT_INITCMD_ADO | ECAT_INITCMD_BORROWED_DATA |
                  ECAT_INITCMD_COMMENT;
  if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK || command->u.init.data.data == nullptr) {
    EcatCommandDestroy(command);
    return nullptr;
  }
  command->owner = owner;
  command->direction = d.mark;
  return command;
}

// N = ceil(L / C) + 1 pieces: the chunks, then the area's last byte.
EcatResult cut_side(Direction d, uint16_t adp, uint16_t chunk, uint16_t owner) {
  const uint16_t length = d.length;
  if (length < kSmallestArea || d.buffer == nullptr) return ECAT_S_OK;  // nothing fits: no pieces
  const uint32_t chunks = (uint32_t{length} + chunk - 1u) / chunk;
  const uint32_t n = chunks + 1u;
  auto* pieces = static_cast<tagEcatMailboxPiece*>(EcatMalloc(n * sizeof(tagEcatMailboxPiece)));
  if (pieces == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(pieces, 0, n * sizeof(tagEcatMailboxPiece));
  d.pieces = pieces;
  d.count = static_cast<uint16_t>(n);
  const bool fragment = length > chunk;
  for (uint32_t i = 0; i < n; ++i) {
    tagEcatMailboxPiece& p = pieces[i];
    if (i + 1 < n) {
      p.offset = static_cast<uint16_t>(i * chunk);
      p.length = static_cast<uint16_t>(i + 1 < chunks ? chunk : length - p.offset);
    } else {
      p.offset = static_cast<uint16_t>(length - 1u);
      p.length = 1;
    }
    p.command = make_datagram(d, adp, p.offset, p.length, owner, fragment);
    if (p.command == nullptr) {
      free_side(d);
      return ECAT_E_OUTOFMEMORY;
    }
  }
  return ECAT_S_OK;
}

void set_length(tagEcatCommand* command, uint16_t length) {
  if (command->u.init.data.length == length) return;
  command->u.init.data.length = length;
  command->rebuild = 1;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMailBoxSetMaxFrameSize(tagEcatMailBox* mailbox, uint16_t ownerId, uint16_t frameSize,
                                                  uint8_t force) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  if (force == 0 && frameSize == mailbox->maxFrameSize) return ECAT_S_OK;
  EcatMailBoxDestroyFragmentCmds(mailbox);
  mailbox->maxFrameSize = frameSize;
  mailbox->ownerId = ownerId;
  if (frameSize <= kFrameOverhead) return ECAT_E_INVALIDARG;
  const auto chunk = static_cast<uint16_t>(frameSize - kFrameOverhead);
  const uint16_t adp = mailbox->slave != nullptr ? mailbox->slave->stationAddress : 0;
  if (cut_side(write_side(mailbox), adp, chunk, ownerId) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
  return cut_side(read_side(mailbox), adp, chunk, ownerId);
}

RAVN_EXPORT EcatResult EcatMailBoxSetParentId(tagEcatMailBox* mailbox, uint16_t ownerId) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  mailbox->ownerId = ownerId;
  for (uint16_t i = 0; i < mailbox->writePieceCount; ++i) mailbox->writePieces[i].command->owner = ownerId;
  for (uint16_t i = 0; i < mailbox->readPieceCount; ++i) mailbox->readPieces[i].command->owner = ownerId;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxPrepareFragmentCommands(uint16_t length, uint16_t areaLength, uint16_t count,
                                                          tagEcatMailboxPiece* pieces) {
  if (length == 0) return ECAT_E_INVALIDARG;
  if (count < 2 || pieces == nullptr) return ECAT_S_NO_MORE_ITEMS;
  const uint16_t last = static_cast<uint16_t>(count - 1u);
  tagEcatMailboxPiece& final = pieces[last];
  for (uint16_t i = 0; i < last; ++i) {
    tagEcatMailboxPiece& p = pieces[i];
    if (p.offset > length) continue;
    p.command->u.init.receivedWkc = 0;
    p.state = ECAT_MAILBOX_PIECE_TO_SEND;
    const bool holdsEnd = uint32_t{p.offset} + p.length >= length;
    const bool wholeRest = uint32_t{length} + kWholeAreaMargin >= areaLength;
    // The full length, or the telegram's end; the header is rebuilt only when it changes.
    set_length(p.command, holdsEnd && !wholeRest ? static_cast<uint16_t>(length - p.offset) : p.length);
    if (!holdsEnd) continue;
    final.command->u.init.receivedWkc = wholeRest ? 1 : 0;
    final.state = wholeRest ? ECAT_MAILBOX_PIECE_DONE : ECAT_MAILBOX_PIECE_TO_SEND;
    for (uint16_t j = static_cast<uint16_t>(i + 1u); j < last; ++j) {
      pieces[j].command->u.init.receivedWkc = 1;
      pieces[j].state = ECAT_MAILBOX_PIECE_DONE;
    }
    return ECAT_S_OK;
  }
  // Only a length beyond the area ends here: every piece goes, the final byte is written by the last one.
  final.command->u.init.receivedWkc = 1;
  final.state = ECAT_MAILBOX_PIECE_DONE;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxPrepareRWFragmentCommands(tagEcatMailBox* mailbox, uint32_t directions,
                                                            uint16_t writeLength, uint16_t readLength) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((directions & ECAT_MAILBOX_DIRECTION_WRITE) != 0)
    EcatMailBoxPrepareFragmentCommands(writeLength, mailbox->active.sendLength, mailbox->writePieceCount,
                                       mailbox->writePieces);
  if ((directions & ECAT_MAILBOX_DIRECTION_READ) != 0)
    EcatMailBoxPrepareFragmentCommands(readLength, mailbox->active.recvLength, mailbox->readPieceCount,
                                       mailbox->readPieces);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailBoxGetFragmentCommands(tagEcatMailBox* mailbox, tagEcatCommand** array,
                                                      uint16_t capacity, uint16_t* count, uint8_t directions) {
  if (mailbox == nullptr || array == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*count >= capacity) return ECAT_E_BUFFER_SIZE;
  bool appended = false;
  for (const uint8_t bit : {ECAT_MAILBOX_DIRECTION_WRITE, ECAT_MAILBOX_DIRECTION_READ}) {
    if ((directions & bit) == 0) continue;
    const bool write = bit == ECAT_MAILBOX_DIRECTION_WRITE;
    const uint16_t n = write ? mailbox->writePieceCount : mailbox->readPieceCount;
    tagEcatMailboxPiece* pieces = write ? mailbox->writePieces : mailbox->readPieces;
    for (uint16_t i = 0; i < n; ++i) {
      if (pieces[i].state != ECAT_MAILBOX_PIECE_TO_SEND) continue;
      pieces[i].state = ECAT_MAILBOX_PIECE_HANDED_OVER;
      pieces[i].command->u.init.receivedWkc = ravn::mailbox::kNotAnswered;
      array[(*count)++] = pieces[i].command;
      appended = true;
      if (*count >= capacity) return ECAT_S_OK;
    }
  }
  return appended ? ECAT_S_OK : ECAT_S_NO_MORE_ITEMS;
}

RAVN_EXPORT uint8_t* EcatMailBoxCheckFragments(tagEcatMailBox* mailbox, tagEcatCommand* command,
                                               uint16_t* areaLength) {
  if (mailbox == nullptr || command == nullptr) return nullptr;
  const uint8_t mark = command->direction;
  if (mark != ECAT_COMMAND_DIRECTION_WRITE && mark != ECAT_COMMAND_DIRECTION_READ) return nullptr;
  Direction d = mark == ECAT_COMMAND_DIRECTION_WRITE ? write_side(mailbox) : read_side(mailbox);
  if (areaLength != nullptr) *areaLength = d.length;
  bool ours = false;
  for (uint16_t i = 0; i < d.count; ++i)
    if (d.pieces[i].command == command) {
      d.pieces[i].state = ECAT_MAILBOX_PIECE_DONE;
      ours = true;
    }
  if (!ours || d.count == 0) return nullptr;
  for (uint16_t i = 0; i < d.count; ++i)
    if (d.pieces[i].state != ECAT_MAILBOX_PIECE_DONE || d.pieces[i].command->u.init.receivedWkc != 1) return nullptr;
  return d.buffer;
}

RAVN_EXPORT void EcatMailBoxDestroyFragmentCmds(tagEcatMailBox* mailbox) {
  if (mailbox == nullptr) return;
  free_side(write_side(mailbox));
  free_side(read_side(mailbox));
}

}  // extern "C"
