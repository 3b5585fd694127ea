// The send side of the mailbox engine: which protocol is served, the repeat
// handshake, the next telegram with its header and counter, and the polls
// of the slave's receive mailbox.
//
// Registers of the repeat handshake (ESC sync manager 1, the slave's send
// mailbox): 0x080E activate, bit 1 repeat request (master); 0x080F PDI
// control, bit 1 repeat acknowledge (slave).
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"

namespace {

using ravn::mailbox::ProtocolRow;

constexpr uint16_t kSm1Activate = 0x080E;
constexpr uint8_t kRepeatBit = 0x02;
constexpr uint8_t kNoWork = 255;
constexpr uint32_t kRequestRead = ECAT_MAILBOX_DIRECTION_READ;
constexpr uint32_t kRequestWrite = ECAT_MAILBOX_DIRECTION_WRITE;
constexpr uint16_t kHeader = ECAT_MAILBOX_HEADER_SIZE;

bool failed(EcatResult r) { return (r & 0x8000u) != 0; }

// ECAT_SLAVES_LOCK let go for a register access: its frame waits for the
// answer, which the receive thread parses, taking this lock for the slaves'
// state machines. Only the mailbox thread changes the repeat fields; a close
// meanwhile only clears the prepared value, which is prepared again.
class SlavesUnlocked {
 public:
  explicit SlavesUnlocked(tagEcatMaster* master) : master_(master) {
    EcatLeaveCriticalSection(master_->locks[ECAT_SLAVES_LOCK]);
  }
  ~SlavesUnlocked() { EcatEnterCriticalSection(master_->locks[ECAT_SLAVES_LOCK]); }
  SlavesUnlocked(const SlavesUnlocked&) = delete;
  SlavesUnlocked& operator=(const SlavesUnlocked&) = delete;

 private:
  tagEcatMaster* master_;
};

// Called with ECAT_SLAVES_LOCK held. False: the slave has not acknowledged
// the repeat yet, no telegram in this pass.
bool repeat_settled(tagEcatMailBox* m) {
  if (m->repeatPending == 0 || m->slave == nullptr) return true;
  const uint16_t address = m->slave->stationAddress;
  uint8_t registers[2] = {0, 0};
  EcatResult read = ECAT_S_OK;
  {
    SlavesUnlocked unlocked(m->master);
    read = EcatReadRegisterMemoryFromSlavesByFixAddr(m->master, 1, &address, kSm1Activate, 2, registers, nullptr);
  }
  // Tried again next pass. Until then nothing is read: the slave may hold
  // its next message already, and reading it now would lose the one asked for.
  if (failed(read)) return false;
  if (m->repeatValue == 0) m->repeatValue = static_cast<uint8_t>(registers[0] ^ kRepeatBit);
  if (((registers[1] ^ m->repeatValue) & kRepeatBit) == 0) {
    m->repeatPending = 0;
    m->repeatValue = 0;
    return true;
  }
  if (((registers[0] ^ m->repeatValue) & kRepeatBit) != 0) {
    const uint8_t value = m->repeatValue;
    SlavesUnlocked unlocked(m->master);
    EcatWriteRegisterMemoryToSlavesByFixAddr(m->master, 1, &address, kSm1Activate, 1, &value, nullptr);
  }
  return false;
}

bool poll_due(tagEcatMailBox* m) {
  return (m->paramFlags & ECAT_MAILBOX_PARAM_POLL_TIME) != 0 && EcatTimerNsGetCurTimeStampEx() > m->nextPollNs;
}

// A read of the receive mailbox (with the telegram built, if any).
uint32_t poll(tagEcatMailBox* m, bool wrote) {
  ravn::mailbox::clear_read_event(m);
  uint64_t interval = uint64_t{m->master->mailboxCycleTimeUs} * 1000u;
  const uint64_t pollNs = uint64_t{m->pollTimeMs} * 1'000'000u;
  if ((m->paramFlags & ECAT_MAILBOX_PARAM_POLL_TIME) != 0 && pollNs > interval) interval = pollNs;
  m->nextPollNs = EcatTimerNsGetCurTimeStampEx() + interval;
  return wrote ? kRequestRead | kRequestWrite : kRequestRead;
}

void write_header(tagEcatMailBox* m, uint16_t built, uint8_t type) {
  auto* h = reinterpret_cast<tagEcatMailboxHeader*>(m->sendBuffer);
  h->length = built;
  h->address = 0;
  ECAT_MAILBOX_HDR_SET_TYPE(h, type);
}

// What the engine's answer leads to: a request to queue, or a result to
// return at once.
struct Step {
  bool queue;
  uint32_t request;
  EcatResult result;
};

Step ask(tagEcatMailBox* m, uint8_t chosen, uint16_t& built) {
  const bool event = ravn::mailbox::read_event(m);
  if (chosen == ECAT_MAILBOX_TYPE_NONE) {
    if ((m->state != ECAT_MAILBOX_STATE_CLOSED && poll_due(m)) || event) return {true, poll(m, false), 0};
    return {false, 0, ECAT_S_NO_MORE_ITEMS};
  }
  const ravn::mailbox::ProtocolTable& table = ravn::mailbox::table_of(m);
  const ProtocolRow* row = ravn::mailbox::row_of(table, chosen);
  void* engine = row != nullptr ? ravn::mailbox::engine_of(m, *row) : nullptr;
  if (engine == nullptr || row->next == nullptr) return {false, 0, ECAT_S_NO_MORE_ITEMS};
  const uint16_t room = static_cast<uint16_t>(m->active.sendLength - kHeader);
  uint16_t length = room;
  uint32_t request = 0;
  uint8_t* place = row->wholeBuffer ? m->sendBuffer : m->sendBuffer + kHeader;
  const EcatResult r = row->next(engine, place, &length, &request);
  if (failed(r)) return event ? Step{true, poll(m, false), 0} : Step{false, 0, r};
  // An engine never builds past the room it was given.
  built = length <= room ? length : room;
  if ((request & kRequestWrite) != 0) {
    write_header(m, built, chosen);
    switch (chosen) {
      case ECAT_MAILBOX_TYPE_EOE:
        return {true, poll(m, true), 0};
      case ECAT_MAILBOX_TYPE_FOE:
        ravn::mailbox::clear_read_event(m);
        if (r != ECAT_S_OK) return {false, 0, r};
        return {true, request, 0};
      default:  // CoE, SoE, AoE, VoE
        if (event) return {true, poll(m, true), 0};
        if (r != ECAT_S_OK) return {false, 0, r};
        return {true, request, 0};
    }
  }
  switch (chosen) {
    case ECAT_MAILBOX_TYPE_VOE:
      if (event) return {true, poll(m, false), 0};
      if (r != ECAT_S_OK) return {false, 0, r};
      return {true, request & kRequestRead, 0};
    case ECAT_MAILBOX_TYPE_FOE:
      if ((request & kRequestRead) != 0 || event) return {true, poll(m, false), 0};
      if (r != ECAT_S_OK) return {false, 0, r};
      return {false, 0, ECAT_S_NO_MORE_ITEMS};
    default:  // CoE, SoE, AoE, EoE
      return {true, poll(m, false), 0};
  }
}

EcatResult queue(tagEcatMailBox* m, uint8_t chosen, uint16_t built, uint32_t request, tagEcatCommand** array,
                 uint16_t capacity, uint16_t* count) {
  uint32_t directions = 0;
  uint16_t writeLength = 0;
  if ((request & kRequestWrite) != 0) {
    auto* h = reinterpret_cast<tagEcatMailboxHeader*>(m->sendBuffer);
    h->channelPriority = 0;
    ECAT_MAILBOX_HDR_SET_COUNTER(h, m->sendCounter);
    writeLength = chosen == ECAT_MAILBOX_TYPE_FOE ? m->active.sendLength : static_cast<uint16_t>(built + kHeader);
    directions |= ECAT_MAILBOX_DIRECTION_WRITE;
  }
  if ((request & kRequestRead) != 0) directions |= ECAT_MAILBOX_DIRECTION_READ;
  if (directions == 0) return ECAT_S_NO_MORE_ITEMS;
  EcatMailBoxPrepareRWFragmentCommands(m, directions, writeLength, m->active.recvLength);
  return EcatMailBoxGetFragmentCommands(m, array, capacity, count, static_cast<uint8_t>(directions));
}

}  // namespace

uint8_t EcatMailboxGetProtocolPriority(tagEcatMailBox* mailbox, uint8_t type) {
  if (mailbox == nullptr) return kNoWork;
  bool listed = false;
  for (uint8_t i = 0; i < mailbox->protocolCount && !listed; ++i) listed = mailbox->protocols[i] == type;
  if (!listed) return kNoWork;
  const ProtocolRow* row = ravn::mailbox::row_of(ravn::mailbox::table_of(mailbox), type);
  void* engine = row != nullptr ? ravn::mailbox::engine_of(mailbox, *row) : nullptr;
  if (engine == nullptr || row->priority == nullptr) return kNoWork;
  return row->priority(engine);
}

uint8_t MailBoxGetHighPriority(tagEcatMailBox* mailbox) {
  uint8_t best = 0;
  uint8_t chosen = ECAT_MAILBOX_TYPE_NONE;
  for (uint8_t i = 0; i < mailbox->protocolCount; ++i) {
    const auto type = static_cast<uint8_t>(mailbox->protocols[i]);
    const uint8_t p = EcatMailboxGetProtocolPriority(mailbox, type);
    if (p != kNoWork && p >= best) {
      best = p;
      chosen = type;
    }
  }
  if (mailbox->lastServed != ECAT_MAILBOX_TYPE_NONE) {
    const uint8_t p = EcatMailboxGetProtocolPriority(mailbox, mailbox->lastServed);
    if (p != kNoWork && p >= best) chosen = mailbox->lastServed;
  }
  mailbox->lastServed = chosen;
  return chosen;
}

extern "C" {

RAVN_EXPORT EcatResult EcatMailBoxGetNextCommand(tagEcatMailBox* mailbox, tagEcatCommand** array, uint16_t capacity,
                                                 uint16_t* count) {
  if (mailbox == nullptr || array == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*count >= capacity || capacity - *count < 2) return ECAT_E_INVALIDARG;
  // Too short for a header: no pieces, nothing to send (the error was recorded at the switch).
  if (mailbox->master == nullptr || mailbox->writePieceCount < 2 || mailbox->readPieceCount < 2)
    return ECAT_S_NO_MORE_ITEMS;
  // Held from the leftovers on: the engines' priorities read the queues
  // that API threads fill under this lock.
  ravn::mailbox::SlavesLock lock(mailbox->master);
  if (EcatMailBoxGetFragmentCommands(mailbox, array, capacity, count,
                                     ECAT_MAILBOX_DIRECTION_WRITE | ECAT_MAILBOX_DIRECTION_READ) == ECAT_S_OK)
    return ECAT_S_OK;
  const uint8_t chosen = MailBoxGetHighPriority(mailbox);
  if (mailbox->bootstrapActive != 0 && chosen != ECAT_MAILBOX_TYPE_FOE) return ECAT_S_NO_MORE_ITEMS;
  const ravn::mailbox::ProtocolTable& table = ravn::mailbox::table_of(mailbox);
  for (const ProtocolRow* row : table.rows) {
    if (row == nullptr || row->drop_expired == nullptr) continue;
    void* engine = ravn::mailbox::engine_of(mailbox, *row);
    if (engine != nullptr) row->drop_expired(engine);
  }
  if (!repeat_settled(mailbox)) return ECAT_S_NO_MORE_ITEMS;
  mailbox->sendBuffer[5] = 0;
  uint16_t built = 0;
  const Step step = ask(mailbox, chosen, built);
  if (!step.queue) return step.result;
  return queue(mailbox, chosen, built, step.request, array, capacity, count);
}

}  // extern "C"
