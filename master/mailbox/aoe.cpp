// AoE (ADS over EtherCAT): one engine per slave mailbox that lists AoE. A
// queue of caller records, each sent as one AMS telegram (or as fragments,
// aoe_fragments.cpp), its answer matched by invoke id and copied back into
// the record, which then completes: result word, callback, event.
//
// Building, parsing and time-outs run in the mailbox task under
// ECAT_SLAVES_LOCK; callers queue from their own threads. The queue lock is
// recursive: callbacks run under it and may queue again.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mailbox/aoe_internal.h"
#include "mailbox/coe_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/params.h"

namespace ravn::aoe {
namespace {

using coe::bytes::get16;
using coe::bytes::get32;
using coe::bytes::put16;
using coe::bytes::put32;

constexpr uint16_t kDefaultQueueSize = 256;
constexpr uint32_t kDefaultTimeoutMs = 1000;
// About 24.8 days. A configured default above this is cut down to it, while a command asking for
// more is refused.
constexpr uint32_t kLongestTimeoutMs = 0x7FFFFFFFu;
constexpr uint16_t kWkcLevel = 2;
// What enqueue returns for an accepted command, not ECAT_S_OK: the outcome follows later in the
// result word of the record.
constexpr EcatResult kQueued = 7;
constexpr EcatResult kInvalidWkc = 0x801A;

void put_net_id(uint8_t* p, const tagEcatMailboxAoENetId* id) {
  if (id != nullptr) std::memcpy(p, id->b, sizeof id->b);
  else std::memset(p, 0, sizeof id->b);
}

// Sized for the longest text: "255.255.255.255.255.255" is 23 characters plus the terminator.
// Returned by value, so two ids can be printed in one message without sharing a buffer.
struct NetIdText {
  char text[24];
};
NetIdText net_id_text(const tagEcatMailboxAoENetId* id) {
  NetIdText t{};
  if (id == nullptr) return t;
  std::snprintf(t.text, sizeof t.text, "%d.%d.%d.%d.%d.%d", id->b[0], id->b[1], id->b[2], id->b[3], id->b[4],
                id->b[5]);
  return t;
}

void fail(Entry* entry, EcatResult result) { complete(entry, result); }

// Header of an ordinary request.
void write_header(uint8_t* body, const Entry* entry, uint32_t bodyLength) {
  const tagEcatAoECommand* c = entry->record;
  put_net_id(body + kTargetNetId, c->targetNetId);
  put16(body + kTargetPort, c->targetPort);
  put_net_id(body + kSourceNetId, c->sourceNetId);
  put16(body + kSourcePort, c->sourcePort);
  put16(body + kCommandId, static_cast<uint16_t>(c->commandId));
  put16(body + kStateFlags, kFlagRequest);
  // Counts only the bytes after this header. parse_entry reads the field of an answer the same way
  // when it compares it with the telegram length.
  put32(body + kDataLength, bodyLength);
  put32(body + kErrorCode, 0);
  put32(body + kInvokeId, entry->invokeId);
}

// What each ADS command sends and takes back.
struct CommandRule {
  uint32_t id;
  uint32_t fixed;  // request body before the write data
  // Each of the three texts is used as a format with exactly one integer argument: the room, the
  // received length and the ADS result. A changed text has to keep that single conversion.
  const char* tooSmall;
  uint32_t answerHead;  // result (and length)
  const char* shortAnswer;
  const char* failed;
};
// Also the list of commands a caller may queue: EcatMailboxAoECommandAdd refuses an id without a
// row. A new command needs a row here and a case in request_body.
constexpr CommandRule kRules[] = {
    {ECAT_AOE_CMD_READ, kReadBody, "Mailbox too small for AoE Read command %d", 8,
     "Command frame size less then read response header size. %d", "Read failed. Result: 0x%x"},
    {ECAT_AOE_CMD_WRITE, kWriteBody, "Mailbox too small for AoE Write command %d", 4,
     "Command frame size less then write response header size. %d", "Write failed. Result: 0x%x"},
    {ECAT_AOE_CMD_WRITE_CONTROL, kWriteControlBody, "Mailbox too small for AoE Write command %d", 4,
     "Command frame size less then write control response header size. %d", "Write control failed. Result: 0x%x"},
    {ECAT_AOE_CMD_READ_WRITE, kReadWriteBody, "Mailbox too small for AoE Read/Write command %d", 8,
     "Command frame size less then read/write response header size. %d", "Read/Write failed. Result: 0x%x"},
};

const CommandRule* rule_of(uint32_t id) {
  for (const CommandRule& r : kRules)
    if (r.id == id) return &r;
  return nullptr;
}

// 0 means that the command has no rule; build depends on this to refuse it.
uint32_t fixed_part(uint32_t id) {
  const CommandRule* r = rule_of(id);
  return r != nullptr ? r->fixed : 0;
}

// Decided by exclusion, so a further command without write data would have to be named here too.
bool carries_write_data(uint32_t id) { return id != ECAT_AOE_CMD_READ; }

// Queue order, except that an entry for which fragment_in_flight holds is passed over. A later
// command can therefore be sent before a fragmented one has finished.
Entry* first_to_send(tagEcatMailboxAoE* e) {
  for (Entry* en = e->activeHead; en != nullptr; en = en->next)
    if (en->state == kToSend && !fragment_in_flight(en)) return en;
  return nullptr;
}

bool any_waiting(tagEcatMailboxAoE* e) {
  for (Entry* en = e->activeHead; en != nullptr; en = en->next)
    if (en->state == kWaiting || en->state == kToSend) return true;
  return false;
}

EcatResult build(tagEcatMailboxAoE* e, Entry* entry, uint8_t* body, uint16_t room, uint16_t* built,
                 uint32_t* request) {
  const tagEcatAoECommand* c = entry->record;
  // Relies on EcatMailboxAoEGetNextCommand having checked that room is at least kHeader; a smaller
  // room would wrap to a large value here.
  const uint16_t dataRoom = static_cast<uint16_t>(room - kHeader);
  const uint32_t fixed = fixed_part(c->commandId);
  if (fixed == 0) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Unknown command ID 0x%x", c->commandId);
    // Completing the entry lets the sweep take it out. Left in kToSend, it would be picked again
    // on the next call and hold up the queue behind it.
    fail(entry, ECAT_AOE_RESULT_HEADER);
    return ECAT_E_FAIL;
  }
  // The sum is made in 64 bits. In 32 bits a writeLength of 0xFFFFFFF8 and a fixed part of 12
  // would give 4 and seem to fit.
  if (carries_write_data(c->commandId) && uint64_t{c->writeLength} + fixed > dataRoom && dataRoom > 0) {
    Entry* fragments = start_output_fragmentation(e, entry);
    if (fragments == nullptr) return ECAT_E_FAIL;
    return build_fragment(e, fragments, body, room, built, request);
  }
  // What is left for this branch is a Read whose body does not fit, or a mailbox with room for the
  // header alone. Oversized write data went to fragmentation above.
  if (dataRoom < fixed || (carries_write_data(c->commandId) && uint64_t{c->writeLength} + fixed > dataRoom)) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, rule_of(c->commandId)->tooSmall, dataRoom);
    fail(entry, ECAT_AOE_RESULT_HEADER);
    return ECAT_E_FAIL;
  }
  const uint32_t length = request_body(c, body + kHeader);
  // The header comes second because it carries the length that request_body returns.
  write_header(body, entry, length);
  entry->sent = carries_write_data(c->commandId) ? c->writeLength : 0;
  // From here on the entry waits for the answer with its invoke id. The deadline is not restarted:
  // it has been running since enqueue, so time spent in the queue counts.
  entry->state = kWaiting;
  *built = static_cast<uint16_t>(kHeader + length);
  *request = c->commandId == ECAT_AOE_CMD_READ_WRITE ? 3u : 2u;
  return ECAT_S_OK;
}

// An answer: its result, then for Read and ReadWrite the announced length
// and the data.
EcatResult parse_answer(tagEcatMailboxAoE* e, Entry* entry, const uint8_t* body, uint32_t dataLength,
                        const CommandRule& rule) {
  tagEcatAoECommand* c = entry->record;
  // The head must be complete before the result and, for the reading commands, the length are
  // fetched from it.
  if (dataLength < rule.answerHead) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, rule.shortAnswer, dataLength);
    return ECAT_AOE_RESULT_HEADER;
  }
  const uint32_t result = get32(body + kAnswerResult);
  if (result != 0) {
    if (c->adsResult != nullptr) *c->adsResult = result;
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, rule.failed, result);
    return ECAT_AOE_RESULT_ADS;
  }
  if (rule.answerHead < kAnswerData - kHeader) return ECAT_S_OK;  // Write, WriteControl: all data were sent
  const uint32_t announced = get32(body + kAnswerLength);
  // readLength works both ways: the caller passes the capacity of data and gets back the count
  // received. With a capacity of 100, an answer of 60 bytes sets it to 60, and one of 120 is
  // refused with nothing copied.
  const uint32_t room = *c->readLength;
  if (announced > room) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Data buffer too small. Alloced: %d. Required: %d",
                    room, announced);
    return ECAT_E_OUTOFMEMORY;
  }
  // ADS has no continued answers (long ones come as fragments): an answer
  // carrying less than it announces is broken.
  const uint32_t carried = dataLength - rule.answerHead;
  if (carried < announced) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "Answer announces %d data bytes and carries %d.", announced,
                    carried);
    return ECAT_AOE_RESULT_HEADER;
  }
  *c->readLength = announced;
  // ReadWrite uses the same buffer for both directions, so the answer overwrites the data that was
  // sent.
  if (announced != 0) std::memcpy(c->data, body + kAnswerData, announced);
  return ECAT_S_OK;
}

// A fragment telegram, by the entry's state.
EcatResult parse_fragment(tagEcatMailboxAoE* e, Entry* entry, const uint8_t* body, uint32_t length) {
  // The state tells the direction. A fragment entry still in kToSend is sending, and the telegram
  // confirms its last piece; a waiting entry whose record is a fragment command is collecting an
  // answer. Other combinations are ignored and leave the entry as it is.
  if (entry->state == kToSend && is_fragment_command(entry)) return fragment_confirmed(entry);
  if (entry->state == kWaiting && entry->record->commandId == ECAT_AOE_CMD_FRAGMENT)
    return append_fragment(e, entry, body, length);
  return ECAT_S_OK;
}

EcatResult parse_entry(tagEcatMailboxAoE* e, Entry* entry, const uint8_t* body, uint32_t length, uint16_t valid) {
  const uint16_t command = get16(body + kCommandId);
  const uint16_t flags = get16(body + kStateFlags);
  // The checks run from the transport inwards, and each failure completes the entry with the same
  // code that is returned. Here the content of the telegram is not acted on at all.
  if (valid != 1) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kWkcLevel, "Invalid working counter for AoE command.");
    complete(entry, kInvalidWkc);
    return kInvalidWkc;
  }
  if (command != ECAT_AOE_CMD_FRAGMENT && (flags & kFlagRequest) == 0) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "Bit 2 in State Flags have to be 1.");
    complete(entry, ECAT_AOE_RESULT_HEADER);
    return ECAT_AOE_RESULT_HEADER;
  }
  // An echo of an ordinary request leaves its entry waiting for the real answer. Fragments may
  // come without the response flag and are therefore handed on.
  if ((flags & kFlagResponse) == 0) {
    if (command != ECAT_AOE_CMD_FRAGMENT) return ECAT_S_OK;  // our own request came back
    return parse_fragment(e, entry, body, length);
  }
  tagEcatAoECommand* c = entry->record;
  const uint32_t error = get32(body + kErrorCode);
  if (error != 0) {
    // Two separate error outputs: this one takes the code from the AMS header, adsResult takes the
    // result at the start of the answer body. Either pointer may be null; the result word still
    // tells which kind occurred.
    if (c->amsError != nullptr) *c->amsError = error;
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Response error code received 0x%x.", error);
    complete(entry, ECAT_AOE_RESULT_ERROR_CODE);
    return ECAT_AOE_RESULT_ERROR_CODE;
  }
  const uint32_t dataLength = get32(body + kDataLength);
  // Added in 64 bits, since a length near 2^32 would wrap and pass. Bytes beyond the announced
  // length are tolerated.
  if (uint64_t{dataLength} + kHeader > length) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "AoE data size too large. Data size: %d. Frame size: %d",
                    dataLength, length);
    complete(entry, ECAT_AOE_RESULT_HEADER);
    return ECAT_AOE_RESULT_HEADER;
  }
  // Must come before the command comparison: a fragment telegram carries the fragment command, not
  // that of the request it belongs to.
  if (command == ECAT_AOE_CMD_FRAGMENT) return parse_fragment(e, entry, body, length);
  // A matching invoke id is not enough. The answer is laid out by its command, so it has to be the
  // one the record asked for.
  if (command != c->commandId) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "CommandIds mismatch. Expexted: %d. Received: %d",
                    c->commandId, command);
    complete(entry, ECAT_AOE_RESULT_HEADER);
    return ECAT_AOE_RESULT_HEADER;
  }
  EcatResult r = ECAT_AOE_RESULT_HEADER;
  if (const CommandRule* rule = rule_of(command)) {
    r = parse_answer(e, entry, body, dataLength, *rule);
  } else {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "Unknown command ID 0x%x", command);
  }
  complete(entry, r);
  return r;
}

}  // namespace

// ---- the queue ------------------------------------------------------------------------
Entry* take_free(tagEcatMailboxAoE* e) {
  Entry* en = e->freeHead;
  if (en == nullptr) return nullptr;
  e->freeHead = en->next;
  // Head and tail must become null together. give_back looks at the tail to see whether the list
  // is empty, and a stale tail would lose the next entry returned.
  if (e->freeHead == nullptr) e->freeTail = nullptr;
  *en = Entry{};
  return en;
}

// The entry must already be off the active list, because its next pointer is reused here.
void give_back(tagEcatMailboxAoE* e, Entry* entry) {
  entry->next = nullptr;
  entry->record = nullptr;
  if (e->freeTail != nullptr) e->freeTail->next = entry;
  else e->freeHead = entry;
  e->freeTail = entry;
}

void append_active(tagEcatMailboxAoE* e, Entry* entry) {
  entry->next = nullptr;
  if (e->activeTail != nullptr) e->activeTail->next = entry;
  else e->activeHead = entry;
  e->activeTail = entry;
}

bool next_number(tagEcatMailboxAoE* e, uint16_t* number) {
  // Tries the 16 numbers after the last one used and wraps at 16 bits, so 0xFFFF is followed by 0.
  // If all 16 are held by unfinished entries, the caller gets false and enqueue reports
  // ECAT_E_BUSY.
  for (uint16_t step = 1; step <= 16; ++step) {
    const auto candidate = static_cast<uint16_t>(e->lastNumber + step);
    bool held = false;
    for (Entry* en = e->activeHead; en != nullptr && !held; en = en->next)
      held = en->state != kDone && (en->invokeId >> 16) == candidate;
    if (!held) {
      e->lastNumber = candidate;
      *number = candidate;
      return true;
    }
  }
  return false;
}

void complete(Entry* entry, EcatResult result) {
  tagEcatAoECommand* c = entry->record;
  // Marked before the callback runs, so that a callback which queues again finds this entry
  // finished. The entry stays linked until sweep; callers walk the active list while completing
  // and rely on that. An entry must not be completed twice.
  entry->state = kDone;
  if (c == nullptr) return;
  // The callback may free the record.
  tagEcatSyncEvent* event = c->event;
  if (c->result != nullptr) *c->result = result;
  if (c->callback != nullptr) c->callback(c, c->user);
  // Last, after the result is written and the callback has returned: the thread woken by it may
  // release the record at once.
  if (event != nullptr) EcatSyncSetEvent(event);
}

void sweep(tagEcatMailboxAoE* e) {
  Entry* previous = nullptr;
  Entry* en = e->activeHead;
  while (en != nullptr) {
    // Read first, because give_back overwrites the next pointer of the entry.
    Entry* next = en->next;
    if (en->state == kDone) {
      if (previous != nullptr) previous->next = next;
      else e->activeHead = next;
      // If the last entry goes, the tail moves back to the last one kept, or to null when the list
      // is empty. With A done, B waiting and C done, B ends up as head and tail.
      if (e->activeTail == en) e->activeTail = previous;
      give_back(e, en);
    } else {
      previous = en;
    }
    en = next;
  }
}

uint32_t timeout_of(tagEcatMailboxAoE* e, const tagEcatAoECommand* c) {
  return c->timeoutMs != 0 ? c->timeoutMs : e->defaultTimeoutMs;
}

// Finished entries are skipped because next_number may already have given their number to a new
// command. All 32 bits are compared, including the low half that numbers fragments.
Entry* find(tagEcatMailboxAoE* e, uint32_t invokeId) {
  for (Entry* en = e->activeHead; en != nullptr; en = en->next)
    if (en->state != kDone && en->invokeId == invokeId) return en;
  return nullptr;
}

// Gives the length request_body will return without writing anything, so a change of layout has to
// be made in both.
uint32_t request_body_length(const tagEcatAoECommand* c) {
  const uint32_t fixed = fixed_part(c->commandId);
  return carries_write_data(c->commandId) ? fixed + c->writeLength : fixed;
}

// Writes without any bound: the caller must have room for request_body_length bytes. readLength is
// dereferenced for the reading commands, which is why EcatMailboxAoECommandAdd insists on it.
uint32_t request_body(const tagEcatAoECommand* c, uint8_t* out) {
  switch (c->commandId) {
    case ECAT_AOE_CMD_READ:
      put32(out, c->indexGroup);
      put32(out + 4, c->indexOffset);
      put32(out + 8, *c->readLength);
      return kReadBody;
    case ECAT_AOE_CMD_WRITE:
      put32(out, c->indexGroup);
      put32(out + 4, c->indexOffset);
      put32(out + 8, c->writeLength);
      std::memcpy(out + kWriteBody, c->data, c->writeLength);
      return kWriteBody + c->writeLength;
    case ECAT_AOE_CMD_WRITE_CONTROL:
      // WriteControl has no index pair. The two record fields carry its ADS state and device
      // state, and only their low 16 bits are sent: 0x10005 goes out as 5.
      put16(out, static_cast<uint16_t>(c->indexGroup));
      put16(out + 2, static_cast<uint16_t>(c->indexOffset));
      put32(out + 4, c->writeLength);
      if (c->writeLength != 0) std::memcpy(out + kWriteControlBody, c->data, c->writeLength);
      return kWriteControlBody + c->writeLength;
    case ECAT_AOE_CMD_READ_WRITE:
      put32(out, c->indexGroup);
      put32(out + 4, c->indexOffset);
      put32(out + 8, *c->readLength);
      put32(out + 12, c->writeLength);
      if (c->writeLength != 0) std::memcpy(out + kReadWriteBody, c->data, c->writeLength);
      return kReadWriteBody + c->writeLength;
    default: return 0;
  }
}

EcatResult parse(tagEcatMailboxAoE* e, const uint8_t* body, uint32_t length, uint16_t valid) {
  if (length < kHeader) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "AoE telegram shorter than its header. Frame size: %d", length);
    return ECAT_AOE_RESULT_HEADER;
  }
  // Held until the end, callbacks included, so the entry found below cannot be taken away by
  // another thread in between.
  QueueLock lock(e);
  const uint16_t command = get16(body + kCommandId);
  const uint32_t invokeId = get32(body + kInvokeId);
  Entry* entry = find(e, invokeId);
  if (entry == nullptr && command == ECAT_AOE_CMD_FRAGMENT) {
    // The slave's copy of a fragment taken already (read again after a lost
    // frame): its collection waits for the next one. Not taken twice, and
    // a copy of the first starts no second collection.
    if (fragment_taken(e, invokeId)) return ECAT_S_OK;
    // Only a low half of 0 marks a first fragment: 0x00050000 may open a collection, while
    // 0x00050001 without one is reported as unknown.
    if ((invokeId & 0xFFFFu) == 0) EcatMailBoxAoECreateInputFragmentationEntry(e, body, &entry);
  }
  // A late answer also ends here, since its command has been timed out and is no longer found.
  if (entry == nullptr) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "Unknown packet number %d.", invokeId);
    return ECAT_E_FAIL;
  }
  const EcatResult r = parse_entry(e, entry, body, length, valid);
  sweep(e);
  return r;
}

// Keeps the pointer, not a copy. The record and the buffers it points to must stay valid until the
// command completes.
EcatResult enqueue(tagEcatMailboxAoE* e, tagEcatAoECommand* c) {
  QueueLock lock(e);
  Entry* entry = take_free(e);
  if (entry == nullptr) return ECAT_E_OUTOFMEMORY;
  uint16_t number = 0;
  if (!next_number(e, &number)) {
    // The entry was taken from the free list but is not active yet, so no sweep would ever return
    // it.
    give_back(e, entry);
    return ECAT_E_BUSY;
  }
  entry->record = c;
  // The command number fills the upper half; the lower half is left 0 for fragment numbers. Number
  // 5 becomes 0x00050000.
  entry->invokeId = uint32_t{number} << 16;
  entry->state = kToSend;
  entry->timeoutMs = timeout_of(e, c);
  entry->deadline = mailbox::now_ms() + entry->timeoutMs;
  append_active(e, entry);
  return kQueued;
}

}  // namespace ravn::aoe

using namespace ravn::aoe;

extern "C" {

RAVN_EXPORT tagEcatMailboxAoE* EcatMailboxAoECreate(const tagEcatIniParams* params) {
  auto* e = static_cast<tagEcatMailboxAoE*>(EcatMalloc(sizeof(tagEcatMailboxAoE)));
  if (e == nullptr) return nullptr;
  // The zeroes also make both lists empty, which the give_back calls below depend on.
  std::memset(e, 0, sizeof *e);
  // 0 stands for "not configured". It is also the default in the parameter table, so an ini file
  // without these keys gives 256 entries and 1000 ms.
  const uint16_t size = params != nullptr && params->MailboxAoECmdQueueSize != 0 ? params->MailboxAoECmdQueueSize
                                                                                 : kDefaultQueueSize;
  e->defaultTimeoutMs =
      params != nullptr && params->MailboxAoETimeoutMs != 0 ? params->MailboxAoETimeoutMs : kDefaultTimeoutMs;
  if (e->defaultTimeoutMs > kLongestTimeoutMs) e->defaultTimeoutMs = kLongestTimeoutMs;
  // One block holds all entries, and they only move between the two lists. The queue never grows;
  // when none is free, enqueue returns ECAT_E_OUTOFMEMORY.
  e->entries = static_cast<Entry*>(EcatMalloc(static_cast<uint32_t>(sizeof(Entry) * size)));
  if (e->entries == nullptr) {
    EcatFree(e);
    return nullptr;
  }
  e->count = size;
  for (uint16_t i = 0; i < size; ++i) {
    e->entries[i] = Entry{};
    give_back(e, &e->entries[i]);
  }
  // Created last, so the failure path above has only memory to give back.
  EcatInitializeCriticalSection(&e->lock, "ECAT_MAILBOX_AOE_CMD_QUEUE");
  return e;
}

RAVN_EXPORT EcatResult EcatMailboxAoESetOwner(tagEcatMailboxAoE* engine, tagEcatMailBox* mailbox) {
  if (engine != nullptr) engine->owner = mailbox;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatMailboxAoEDestroy(tagEcatMailboxAoE* engine) {
  if (engine == nullptr) return;
  {
    // The inner block releases the lock before the critical section is deleted. Open commands are
    // completed with ECAT_E_FAIL, so that callers waiting on an event wake up.
    QueueLock lock(engine);
    engine->destroying = 1;
    for (Entry* en = engine->activeHead; en != nullptr; en = en->next)
      if (en->state != kDone) complete(en, ECAT_E_FAIL);
    sweep(engine);
  }
  EcatFree(engine->entries);
  EcatDeleteCriticalSection(engine->lock);
  EcatFree(engine);
}

RAVN_EXPORT EcatResult EcatMailboxAoECommandAdd(tagEcatMailboxAoE* engine, tagEcatAoECommand* command) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailBox* owner = engine->owner;
  if (owner != nullptr && owner->bootstrapActive != 0) return ECAT_E_INVALID_SLAVE_STATE;
  // The result word, the data buffer and both net ids are mandatory, for a Read as well. Callback,
  // event, amsError and adsResult are optional and tested where they are used.
  if (command == nullptr || command->result == nullptr || command->data == nullptr ||
      command->targetNetId == nullptr || command->sourceNetId == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (rule_of(command->commandId) == nullptr) return ECAT_E_INVALIDARG;
  if ((command->commandId == ECAT_AOE_CMD_READ || command->commandId == ECAT_AOE_CMD_READ_WRITE) &&
      command->readLength == nullptr)
    return ECAT_E_INVALIDPOINTER;
  // Only a plain Write needs data; WriteControl and ReadWrite may have a writeLength of 0.
  if (command->commandId == ECAT_AOE_CMD_WRITE && command->writeLength == 0) return ECAT_E_INVALIDARG;
  // Deadlines compare modulo 2^32: a longer time-out could not be told apart.
  if (command->timeoutMs > kLongestTimeoutMs) return ECAT_E_INVALIDARG;
  if (owner == nullptr || owner->master == nullptr) return enqueue(engine, command);
  // Slaves lock first, queue lock second (inside enqueue), the same order as in the mailbox task;
  // the reverse could deadlock. The state check and the queueing share one hold of the lock.
  ravn::mailbox::SlavesLock slaves(owner->master);
  if (ravn::mailbox::queue_allowed(owner->master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return enqueue(engine, command);
}

// 255 means nothing to do. A command that only waits for its answer also gives 254, because the
// mailbox still has to be read for it.
RAVN_EXPORT uint8_t EcatMailboxAoEGetPriority(tagEcatMailboxAoE* engine) {
  if (engine == nullptr) return 255;
  QueueLock lock(engine);
  return any_waiting(engine) ? 254 : 255;
}

RAVN_EXPORT EcatResult EcatMailboxAoEGetNextCommand(tagEcatMailboxAoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request) {
  if (engine == nullptr || body == nullptr || length == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  QueueLock lock(engine);
  *request = 0;
  // length goes in as the room and comes out as the bytes built, so it has to be saved before it
  // is cleared.
  const uint16_t room = *length;
  *length = 0;
  Entry* entry = first_to_send(engine);
  EcatResult r = ECAT_E_FAIL;
  if (entry != nullptr && room < kHeader) {
    EcatAoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Mailbox too small for AoE header %d", room);
  } else if (entry != nullptr) {
    r = is_fragment_command(entry) ? build_fragment(engine, entry, body, room, length, request)
                                   : build(engine, entry, body, room, length, request);
  }
  // Takes out entries that the build has just failed.
  sweep(engine);
  // On a failed build both outputs are cleared again, whatever the builder left in them.
  if (r == ECAT_S_OK) return r;
  *length = 0;
  *request = 0;
  // An answer is awaited: nothing to send, but the mailbox must be read.
  return any_waiting(engine) ? ECAT_S_OK : ECAT_E_FAIL;
}

RAVN_EXPORT EcatResult EcatMailBoxAoEParseTelegram(tagEcatMailboxAoE* engine, uint8_t* body, uint16_t length,
                                                   uint16_t valid) {
  if (engine == nullptr || body == nullptr) return ECAT_E_INVALIDPOINTER;
  return parse(engine, body, length, valid);
}

}  // extern "C"

namespace {

// Forced (a stop, a close): every command still out is confirmed now.
EcatResult remove_timeouts(tagEcatMailboxAoE* engine, bool force) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  QueueLock lock(engine);
  const uint32_t now = ravn::mailbox::now_ms();
  for (Entry* en = engine->activeHead; en != nullptr; en = en->next) {
    if (en->state == kDone || (!force && !ravn::mailbox::deadline_passed(now, en->deadline))) continue;
    const tagEcatAoECommand* c = en->record;
    if (c != nullptr) {
      // The texts and ports are used before complete, since the callback may free the record.
      const NetIdText target = net_id_text(c->targetNetId);
      const NetIdText source = net_id_text(c->sourceNetId);
      EcatAoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "Remove timeout object. Tagret: %s:%d. Sender: %s:%d", target.text, c->targetPort,
                      source.text, c->sourcePort);
    }
    complete(en, ECAT_E_TIMEOUT);
  }
  // Unlinking waits until the walk is over; complete leaves the next pointers intact.
  sweep(engine);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMailboxAoERemoveTimeoutData(tagEcatMailboxAoE* engine) {
  return remove_timeouts(engine, false);
}

// Unlike EcatMailboxAoERemoveTimeoutData, this reports ECAT_S_OK for a null engine too.
RAVN_EXPORT EcatResult EcatMailboxAoEProcessTimeoutData(tagEcatMailboxAoE* engine, uint8_t force) {
  remove_timeouts(engine, force != 0);
  return ECAT_S_OK;
}

RAVN_EXPORT uint8_t EcatAoESetError(tagEcatMailboxAoE* engine, uint16_t /*severity*/, uint16_t counter,
                                    const char* format, ...) {
  // Until bind has supplied the error object, messages are dropped and 0 is returned.
  if (engine == nullptr || engine->error == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r =
      EcatErrorSetError(engine->error, ECAT_TRACE_SEVERITY_ERROR, ECAT_TRACE_LOCATION_AOE, counter, format, args);
  va_end(args);
  return static_cast<uint8_t>(r);
}

}  // extern "C"

// ---- the protocol table's row ------------------------------------------------------
namespace ravn::mailbox {
namespace {

tagEcatMailboxAoE* engine(void* e) { return static_cast<tagEcatMailboxAoE*>(e); }

// Sizes and time-outs are read from the global record at this moment, so changes to it later do
// not reach an existing engine.
void* create() { return EcatMailboxAoECreate(EcatGetINIParams()); }
void set_owner(void* e, tagEcatMailBox* m) { EcatMailboxAoESetOwner(engine(e), m); }
void destroy(void* e) { EcatMailboxAoEDestroy(engine(e)); }
uint8_t priority(void* e) { return EcatMailboxAoEGetPriority(engine(e)); }
EcatResult next(void* e, uint8_t* place, uint16_t* room, uint32_t* request) {
  return EcatMailboxAoEGetNextCommand(engine(e), place, room, request);
}
// Every telegram the mailbox engine hands over came back whole.
EcatResult parse(void* e, const ParseArgs& a) {
  // The engine works on the part after the mailbox header, and headerLength is the length of that
  // part.
  return EcatMailBoxAoEParseTelegram(engine(e), a.telegram + ECAT_MAILBOX_HEADER_SIZE, a.headerLength, 1);
}
EcatResult drop_expired(void* e) { return EcatMailboxAoERemoveTimeoutData(engine(e)); }
EcatResult timeouts(void* e, uint8_t force) { return EcatMailboxAoEProcessTimeoutData(engine(e), force); }
void bind(void* e, tagEcatMailBox* m) {
  if (e != nullptr) engine(e)->error = m->error;
}
uint8_t holds_init_work(void* e) { return EcatMailBoxAoEIsInitObject(engine(e)); }

}  // namespace

// Filled by position, so the order must follow ProtocolRow. set_owner and bind have the same
// signature, and swapping them would still compile.
const ProtocolRow kAoERow{ECAT_MAILBOX_TYPE_AOE, kSlotAoE, false,    create,  set_owner, destroy, priority, next,
                          parse,                 drop_expired,       timeouts, bind,    nullptr,   holds_init_work};

}  // namespace ravn::mailbox
