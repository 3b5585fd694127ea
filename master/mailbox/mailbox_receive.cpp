// The receive side of the mailbox engine: a returned datagram completes its
// transfer, the mailbox counter rules decide whether the telegram is new,
// and a new one goes to the protocol engine of its type.
//
// Counter (header byte 5, bits 4-6): the master's telegrams carry 1..7, 1,
// ...; a received telegram whose counter repeats the last accepted one is
// the slave's copy of a reply already taken.
#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "mailbox/soe_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/command.h"
#include "ravn/master/error.h"
#include "ravn/master/slave.h"

namespace {

using ravn::mailbox::ProtocolRow;

constexpr EcatResult kInvalidWkc = 0x801A;
constexpr uint32_t kProtocolParseError = 0x20030008u;
constexpr uint16_t kNoLevel = 0xFFFFu;

bool failed(EcatResult r) { return (r & 0x8000u) != 0; }

uint8_t successor(uint8_t counter) { return counter >= 7 ? 1 : static_cast<uint8_t>(counter + 1); }

bool known_type(uint8_t type) {
  switch (type) {
    case ECAT_MAILBOX_TYPE_AOE:
    case ECAT_MAILBOX_TYPE_EOE:
    case ECAT_MAILBOX_TYPE_COE:
    case ECAT_MAILBOX_TYPE_FOE:
    case ECAT_MAILBOX_TYPE_SOE:
    case ECAT_MAILBOX_TYPE_VOE:
      return true;
    default:
      return false;
  }
}

int station(const tagEcatMailBox* m) { return m->slave != nullptr ? m->slave->stationAddress : 0; }

// Engines that collect a slave's fragments without numbering them learn of
// the gap: their transfer fails instead of finishing short.
void telegram_lost(tagEcatMailBox* m, uint8_t counter) {
  EcatMailboxSetError(m, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "Mailbox telegram of slave %d lost: counter %u, expected %u.", station(m),
                      static_cast<unsigned>(counter), static_cast<unsigned>(m->receiveMarker));
  const ravn::mailbox::ProtocolTable& table = ravn::mailbox::table_of(m);
  // Only the product's engines: a table of a test's own holds others.
  if (const ProtocolRow* row = ravn::mailbox::row_of(table, ECAT_MAILBOX_TYPE_SOE); row == &ravn::mailbox::kSoERow)
    ravn::soe::telegram_lost(static_cast<tagEcatMailboxSoE*>(ravn::mailbox::engine_of(m, *row)));
  if (const ProtocolRow* row = ravn::mailbox::row_of(table, ECAT_MAILBOX_TYPE_COE); row == &ravn::mailbox::kCoERow)
    ravn::coe::telegram_lost(static_cast<tagEcatCoE*>(ravn::mailbox::engine_of(m, *row)));
}

// False: not new, dropped.
bool accept_counter(tagEcatMailBox* m, uint8_t direction, uint8_t counter) {
  if (direction == ECAT_COMMAND_DIRECTION_WRITE) {
    // Our own telegram came back confirmed: the next one carries the next counter.
    if (counter != m->sendCounter) return false;
    m->sendCounter = successor(m->sendCounter);
    return true;
  }
  if (direction != ECAT_COMMAND_DIRECTION_READ) return false;
  const uint8_t next = successor(counter);
  // The slave put its last reply back (it saw a repeat request, or re-delivers
  // on its own): taken already, so neither dispatched nor asked for again.
  if (next == m->receiveMarker) return false;
  // Not the successor of the last accepted one (0 and 0xFF: none accepted
  // yet; counter 0: the slave does not count): a telegram was lost for good.
  if (m->receiveMarker != 0 && m->receiveMarker != 0xFF && counter != 0 && counter != m->receiveMarker)
    telegram_lost(m, counter);
  m->receiveMarker = next;
  return true;
}

EcatResult dispatch(tagEcatMailBox* m, uint8_t* telegram, uint16_t area, uint8_t direction) {
  const auto* h = reinterpret_cast<const tagEcatMailboxHeader*>(telegram);
  const uint8_t type = ECAT_MAILBOX_HDR_TYPE(h);
  if (!known_type(type)) {
    EcatMailboxSetError(m, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                        "Unknown mailbox protocol. Fix address %d, Received value %u. CmdLen = %d", station(m),
                        static_cast<unsigned>(type), static_cast<int>(area));
    return ECAT_S_OK;
  }
  const ProtocolRow* row = ravn::mailbox::row_of(ravn::mailbox::table_of(m), type);
  void* engine = row != nullptr ? ravn::mailbox::engine_of(m, *row) : nullptr;
  if (engine == nullptr || row->parse == nullptr) return ECAT_S_OK;
  const EcatResult r = row->parse(engine, ravn::mailbox::ParseArgs{telegram, area, h->length, direction});
  if (type != ECAT_MAILBOX_TYPE_AOE && type != ECAT_MAILBOX_TYPE_SOE) return r;
  if (failed(r) && r != kInvalidWkc && m->master != nullptr)
    ravn::master::raise_event(m->master, kProtocolParseError, 0, 0, 0);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMailBoxParseTelegram(tagEcatMailBox* mailbox, tagEcatCommand* command, uint32_t sendResult) {
  if (mailbox == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint8_t direction = command->direction;
  // Only a frame that never came back loses a read: the read may have emptied
  // the slave's mailbox on its way. A frame that came back with an error in
  // some datagram (0x8011: another slave's empty mailbox is enough) still
  // carries this read's answer and its own working counter. The pass's frames
  // share one result, which may name another frame's fault (a lost frame's
  // 0x803D, another's 0x801A): whether this datagram came back is its own.
  if (direction == ECAT_COMMAND_DIRECTION_READ && ECAT_FAILED(sendResult) &&
      command->u.init.receivedWkc == ravn::mailbox::kNotAnswered) {
    mailbox->repeatPending = 1;
    return ECAT_S_OK;
  }
  // A write that never came back may still have reached the slave. It goes
  // again as it stands, with its counter, before anything else is built: a
  // slave that has it drops the copy as a repeat, and its confirmation then
  // advances the counter. Building the next telegram instead would send it
  // with the same counter, and the slave would drop that one as a repeat.
  if (direction == ECAT_COMMAND_DIRECTION_WRITE && ECAT_FAILED(sendResult) &&
      command->u.init.receivedWkc == ravn::mailbox::kNotAnswered) {
    for (uint16_t i = 0; i < mailbox->writePieceCount; ++i)
      if (mailbox->writePieces[i].command == command) mailbox->writePieces[i].state = ECAT_MAILBOX_PIECE_TO_SEND;
    return ECAT_S_OK;
  }
  uint16_t area = 0;
  uint8_t* telegram = EcatMailBoxCheckFragments(mailbox, command, &area);
  if (telegram == nullptr) return 9;
  if (area <= ECAT_MAILBOX_HEADER_SIZE - 1u) return ECAT_S_OK;
  const auto* h = reinterpret_cast<const tagEcatMailboxHeader*>(telegram);
  if (mailbox->bootstrapActive != 0 && ECAT_MAILBOX_HDR_TYPE(h) != ECAT_MAILBOX_TYPE_FOE) return ECAT_S_OK;
  if (!accept_counter(mailbox, direction, ECAT_MAILBOX_HDR_COUNTER(h))) return ECAT_S_OK;
  if (h->address != 0) return ECAT_S_OK;
  // The engines copy by the length field: it must lie inside the area.
  const uint16_t room = static_cast<uint16_t>(area - ECAT_MAILBOX_HEADER_SIZE);
  if (h->length > room) {
    EcatMailboxSetError(mailbox, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                        "Mailbox telegram of slave %d: length %u exceeds the mailbox (%u).", station(mailbox),
                        static_cast<unsigned>(h->length), static_cast<unsigned>(room));
    return ECAT_S_OK;
  }
  return dispatch(mailbox, telegram, area, direction);
}

}  // extern "C"
