// SoE (servo drive profile over EtherCAT): one engine per slave mailbox that
// lists SoE. A transmit ring of read, write, procedure and abort requests,
// sent one at a time (long writes in fragments, long reads collected), and
// two receive rings that keep the drive's notifications and emergencies
// until a registered reader takes them.
//
// Building, parsing and time-outs run in the mailbox task under
// ECAT_SLAVES_LOCK; callers queue and take from their own threads. Each ring
// has its own recursive lock; callbacks run under it.
#include <cstdarg>
#include <cstring>

#include "mailbox/coe_internal.h"
#include "mailbox/soe_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/params.h"
#include "ravn/master/slave.h"

namespace ravn::soe {
namespace {

using coe::bytes::get16;
using coe::bytes::put16;

constexpr uint16_t kDefaultRingSize = 16;
constexpr uint32_t kDefaultTimeoutMs = 1000;
// Half the range of the 32-bit millisecond clock. Deadlines are compared modulo 2^32, so a longer
// time-out would look as if it had already passed.
constexpr uint32_t kLongestTimeoutMs = 0x7FFFFFFFu;
constexpr uint16_t kNoLevel = 0xFFFFu;
constexpr uint16_t kWkcLevel = 2;
constexpr uint16_t kParseLevel = 3;
// Returned by EcatMailboxSoECommandAdd when the request was accepted and its outcome comes later
// through the record's result, callback or event.
constexpr EcatResult kQueued = 7;
constexpr EcatResult kTryAgain = 9;
// The result of a read whose value was longer than the caller's buffer: the buffer holds the first
// part and the length tells the whole size.
constexpr EcatResult kOverRoom = 1;
constexpr EcatResult kInvalidWkc = 0x801A;

static_assert(kReadRequest == 1 && kSlaveInfo == 6, "opcodes of ETG.1000.6");

// ---- positions --------------------------------------------------------------------
uint32_t advance(uint32_t position, uint16_t size) { return (position + 1u) % (2u * size); }
// Positions run from 0 to 2 * size - 1 while slots are picked modulo size, so a full ring
// (distance size) differs from an empty one (distance 0). With size 16, read 30 and write 2, this
// gives (2 + 32 - 30) % 32 = 4 entries, the oldest in slot 30 % 16 = 14. Adding 2 * size keeps the
// unsigned difference from wrapping.
uint32_t used(uint32_t read, uint32_t write, uint16_t size) { return (write + 2u * size - read) % (2u * size); }

// NULL when the ring is empty. The entry may already be kDone, so callers check its state. The
// transmit lock must be held for as long as the pointer is used.
TxEntry* head(tagEcatMailboxSoE* e) {
  if (used(e->txRead, e->txWrite, e->txSize) == 0) return nullptr;
  return &e->tx[e->txRead % e->txSize];
}

uint32_t timeout_or_default(const tagEcatMailboxSoE* e, uint32_t ms) { return ms != 0 ? ms : e->defaultTimeoutMs; }

// ---- transmit entries ----------------------------------------------------------------
void complete(TxEntry* t, EcatResult result) {
  // The result is stored first, then the callback runs, then the event is set, so whoever is told
  // finds the result in place. The record may be gone afterwards: write all outputs before calling
  // this and do not touch t->record after it. The entry keeps its slot until remove_done takes it
  // off.
  tagEcatSoECommand* c = t->record;
  t->state = kDone;
  if (c == nullptr) return;
  tagEcatSyncEvent* event = c->event;  // the callback may free the record
  if (c->result != nullptr) *c->result = result;
  if (c->callback != nullptr) c->callback(c, c->user);
  if (event != nullptr) EcatSyncSetEvent(event);
}

// Frees only the head slot and only once it is done, so the next request can become the head. A
// head that is still to send or waiting stays.
void remove_done(tagEcatMailboxSoE* e) {
  TxEntry* t = head(e);
  if (t != nullptr && t->state == kDone) {
    t->record = nullptr;
    e->txRead = advance(e->txRead, e->txSize);
  }
}

uint8_t* element_flags(const tagEcatSoECommand* c) {
  switch (c->type) {
    case ECAT_SOE_CMD_READ: return c->u.read.elementFlags;
    case ECAT_SOE_CMD_WRITE:
    case ECAT_SOE_CMD_PROCEDURE: return c->u.write.elementFlags;
    case ECAT_SOE_CMD_ABORT: return c->u.abort.elementFlags;
    default: return nullptr;
  }
}

// NULL for an abort, whose errorCode is a value to send and not a place for the drive's answer.
uint16_t* error_code(const tagEcatSoECommand* c) {
  switch (c->type) {
    case ECAT_SOE_CMD_READ: return c->u.read.errorCode;
    case ECAT_SOE_CMD_WRITE:
    case ECAT_SOE_CMD_PROCEDURE: return c->u.write.errorCode;
    default: return nullptr;
  }
}

// Checks the pointers that later steps use without testing them. A read's length is both input
// (the buffer's size) and output (the bytes received). errorCode may be NULL and is therefore not
// asked for here. An unknown type gives false, which keeps it out of the rings.
bool required_pointers(const tagEcatSoECommand* c) {
  switch (c->type) {
    case ECAT_SOE_CMD_READ:
      return c->u.read.elementFlags != nullptr && c->u.read.data != nullptr && c->u.read.length != nullptr;
    case ECAT_SOE_CMD_WRITE:
    case ECAT_SOE_CMD_PROCEDURE: return c->u.write.elementFlags != nullptr && c->u.write.data != nullptr;
    case ECAT_SOE_CMD_ABORT: return c->u.abort.elementFlags != nullptr;
    case ECAT_SOE_CMD_NOTIFICATION: {
      const auto& n = c->u.notification;
      return n.driveNo != nullptr && n.elementFlags != nullptr && n.idn != nullptr && n.data != nullptr;
    }
    case ECAT_SOE_CMD_EMERGENCY: {
      const auto& m = c->u.emergency;
      return m.driveNo != nullptr && m.elementFlags != nullptr && m.idn != nullptr && m.data != nullptr &&
             m.length != nullptr;
    }
    default: return false;
  }
}

// The entry keeps a pointer to the record, not a copy: flags and write data are read when the
// telegram is built, so the record and its buffers must stay valid until completion. A full ring
// refuses the new request and displaces nothing, unlike the receive rings.
EcatResult queue_tx(tagEcatMailboxSoE* e, tagEcatSoECommand* c) {
  Lock lock(e->txLock);
  if (used(e->txRead, e->txWrite, e->txSize) >= e->txSize) return ECAT_E_OUTOFMEMORY;
  TxEntry& t = e->tx[e->txWrite % e->txSize];
  t = TxEntry{};
  t.record = c;
  switch (c->type) {
    case ECAT_SOE_CMD_READ:
      t.driveNo = c->u.read.driveNo;
      t.idn = c->u.read.idn;
      t.opcode = kReadRequest;
      // The buffer size is remembered now because the same variable receives the answer's length
      // at the end.
      t.room = *c->u.read.length;
      break;
    case ECAT_SOE_CMD_ABORT:
      t.driveNo = c->u.abort.driveNo;
      t.idn = c->u.abort.idn;
      t.opcode = kWriteRequest;
      t.abort = 1;
      break;
    default:
      // Writes and procedure commands share this branch and go out as the same write request.
      t.driveNo = c->u.write.driveNo;
      t.idn = c->u.write.idn;
      t.opcode = kWriteRequest;
  }
  t.timeoutMs = timeout_or_default(e, c->timeoutMs);
  // Time spent in the queue does not end a request: the time-out pass looks only at a waiting
  // head, and build sets the deadline anew when the telegram is made.
  t.deadline = mailbox::now_ms() + t.timeoutMs;
  t.state = kToSend;
  e->txWrite = advance(e->txWrite, e->txSize);
  return kQueued;
}

// ---- receive rings -------------------------------------------------------------------
void finish_reader(Ring& ring, EcatResult result) {
  // Must run under the ring's lock. The reader is cleared before its callback runs, so a callback
  // that registers a reader again finds the place free. The event is read beforehand because the
  // callback may free the record.
  tagEcatSoECommand* c = ring.reader;
  ring.reader = nullptr;
  if (c == nullptr) return;
  tagEcatSyncEvent* event = c->event;
  *c->result = result;
  if (c->callback != nullptr) c->callback(c, c->user);
  if (event != nullptr) EcatSyncSetEvent(event);
}

// The oldest entry to the registered reader (ring lock held).
void serve(Ring& ring) {
  if (ring.reader == nullptr || used(ring.read, ring.write, ring.size) == 0) return;
  RxEntry& r = ring.slots[ring.read % ring.size];
  tagEcatSoECommand* c = ring.reader;
  EcatResult result = ECAT_S_OK;
  if (c->type == ECAT_SOE_CMD_NOTIFICATION) {
    *c->u.notification.driveNo = r.driveNo;
    *c->u.notification.elementFlags = r.elementFlags;
    *c->u.notification.idn = r.idn;
    *c->u.notification.data = r.notification;
  } else {
    *c->u.emergency.driveNo = r.driveNo;
    *c->u.emergency.elementFlags = r.elementFlags;
    *c->u.emergency.idn = r.idn;
    // An emergency larger than the reader's buffer is not copied in part. The reader gets drive,
    // flags and IDN with ECAT_E_OUTOFMEMORY, its length stays as it was, and the entry is taken
    // off the ring all the same.
    if (*c->u.emergency.length >= r.length) {
      if (r.length != 0) std::memcpy(c->u.emergency.data, r.data, r.length);
      *c->u.emergency.length = r.length;
    } else {
      result = ECAT_E_OUTOFMEMORY;
    }
  }
  EcatFree(r.data);
  // The slot is cleared and the read position moved before the reader is told, because its
  // callback may take again under the recursive lock and must then get the next entry, not this
  // one. Clearing also keeps drop_ring from freeing the data a second time.
  r = RxEntry{};
  ring.read = advance(ring.read, ring.size);
  finish_reader(ring, result);
}

// Appends (a full ring drops its oldest) and serves the reader.
EcatResult push(Ring& ring, const RxEntry& entry) {
  // The ring takes over entry.data, and the caller must not free it afterwards.
  Lock lock(ring.lock);
  if (used(ring.read, ring.write, ring.size) >= ring.size) {
    // The oldest entry's data belongs to the ring and has to be freed before its slot is reused.
    // In a full ring the write position maps to this same slot.
    EcatFree(ring.slots[ring.read % ring.size].data);
    ring.slots[ring.read % ring.size] = RxEntry{};
    ring.read = advance(ring.read, ring.size);
  }
  ring.slots[ring.write % ring.size] = entry;
  ring.write = advance(ring.write, ring.size);
  serve(ring);
  return ECAT_S_OK;
}

// A command without an event is synchronous: it is served at once or ends with kTryAgain, and
// never stays registered after the call. One with an event gets kQueued, even if an entry was
// already there and it was served during the call. A synchronous record must survive its own
// callback, as its result is read at the end.
EcatResult take(tagEcatMailboxSoE* e, Ring& ring, tagEcatSoECommand* c) {
  Lock lock(ring.lock);
  if (ring.reader != nullptr) {
    // Only one reader can be registered per ring, so a second one that would wait is turned away
    // and the first keeps its place.
    if (c->event != nullptr) return ECAT_E_BUSY;
    // A synchronous take replaces the waiting reader, which is told so.
    finish_reader(ring, ECAT_E_BUSY);
  }
  // A reader with an event may be freed by its callback once served.
  const bool synchronous = c->event == nullptr;
  ring.reader = c;
  ring.readerDeadline = mailbox::now_ms() + timeout_or_default(e, c->timeoutMs);
  if (used(ring.read, ring.write, ring.size) != 0) {
    serve(ring);
  } else if (synchronous) {
    *c->result = kTryAgain;
    // The command is just deregistered: its callback does not run, since the caller learns of the
    // empty ring from the return value.
    ring.reader = nullptr;
  }
  return synchronous ? *c->result : kQueued;
}

// A non-NULL slots pointer means that the lock exists too, because the lock is made only after the
// allocation succeeded. drop_ring relies on this. The slots are initialised since drop_ring frees
// the data pointer of each of them, used or not.
bool make_ring(Ring& ring, uint16_t size, const char* name) {
  ring = Ring{};
  ring.size = size != 0 ? size : kDefaultRingSize;
  ring.slots = static_cast<RxEntry*>(EcatMalloc(static_cast<uint32_t>(sizeof(RxEntry) * ring.size)));
  if (ring.slots == nullptr) return false;
  for (uint16_t i = 0; i < ring.size; ++i) ring.slots[i] = RxEntry{};
  EcatInitializeCriticalSection(&ring.lock, name);
  return true;
}

void drop_ring(Ring& ring, EcatResult readerResult) {
  if (ring.slots == nullptr) return;
  {
    // The inner block releases the lock before it is deleted. The reader is told first, while the
    // ring is still whole.
    Lock lock(ring.lock);
    finish_reader(ring, readerResult);
    for (uint16_t i = 0; i < ring.size; ++i) EcatFree(ring.slots[i].data);
  }
  EcatDeleteCriticalSection(ring.lock);
  EcatFree(ring.slots);
  ring.slots = nullptr;
}

void expire_reader(Ring& ring, uint32_t now, bool force) {
  Lock lock(ring.lock);
  // Readers that wait have an event; a command without one is ended by take itself and has no
  // deadline to watch.
  if (ring.reader == nullptr || ring.reader->event == nullptr) return;
  if (force || mailbox::deadline_passed(now, ring.readerDeadline)) finish_reader(ring, ECAT_E_TIMEOUT);
}

// ---- telegrams -------------------------------------------------------------------------
EcatResult build(tagEcatMailboxSoE* e, TxEntry* t, uint8_t* body, uint16_t room, uint16_t* built) {
  // Byte 0 holds the opcode with the incomplete bit, the abort bit and the drive number above it;
  // byte 1 holds the element flags; bytes 2 and 3 hold the IDN, or the count of fragments left.
  // Each failure here completes the entry as well, so the caller only has to remove it.
  const tagEcatSoECommand* c = t->record;
  if (room < kHeader) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Mailbox too small for SoE header. Size %d", room);
    complete(t, ECAT_SOE_RESULT_HEADER);
    return ECAT_E_FAIL;
  }
  const uint16_t dataRoom = static_cast<uint16_t>(room - kHeader);
  uint16_t length = kHeader;
  uint8_t incomplete = 0;
  if (t->opcode == kReadRequest) {
    put16(body + 2, t->idn);
  } else if (t->abort != 0) {
    if (dataRoom < 2) {
      EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Mailbox too small for Abort command. Size. %d",
                      dataRoom);
      complete(t, ECAT_SOE_RESULT_HEADER);
      return ECAT_E_FAIL;
    }
    put16(body + 2, t->idn);
    put16(body + kHeader, c->u.abort.errorCode);
    length = kHeader + 2;
  } else if (t->opcode == kWriteRequest) {
    // With no room for data a long write would never advance, and the fragment count below would
    // divide by zero.
    if (dataRoom == 0) {
      EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Mailbox too small for Write command. Size. %d",
                      dataRoom);
      complete(t, ECAT_SOE_RESULT_HEADER);
      return ECAT_E_FAIL;
    }
    const uint32_t left = c->u.write.length - t->sent;
    uint32_t count = left;
    if (left <= dataRoom) {
      put16(body + 2, t->idn);
    } else {
      incomplete = 1;
      // Counts the fragments still to follow. For 1000 bytes and room for 400, the first telegram
      // carries 999 / 400 = 2, the second 1, and the last 200 bytes go out with the IDN instead.
      // Subtracting 1 first keeps exact multiples right: 800 bytes give 799 / 400 = 1. The room
      // must stay the same for all fragments of a write, or the count no longer fits.
      t->fragmentsLeft = t->sent == 0 ? static_cast<uint16_t>((c->u.write.length - 1u) / dataRoom)
                                      : static_cast<uint16_t>(t->fragmentsLeft - 1u);
      put16(body + 2, t->fragmentsLeft);
      count = dataRoom;
    }
    if (count != 0) std::memcpy(body + kHeader, c->u.write.data + t->sent, count);
    // Advances when the fragment is built, not when it is confirmed, so each build continues after
    // the last one.
    t->sent += count;
    length = static_cast<uint16_t>(kHeader + count);
  } else {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Unknown opcode 0x%x", t->opcode);
    complete(t, ECAT_SOE_RESULT_HEADER);
    return ECAT_E_FAIL;
  }
  body[0] = static_cast<uint8_t>(t->opcode | incomplete << 3 | t->abort << 4 | t->driveNo << kDriveShift);
  const uint8_t* flags = element_flags(c);
  body[1] = flags != nullptr ? *flags : 0;
  // From here the head waits for its confirmation or answer, and no other request is sent
  // meanwhile. The time-out runs from this moment, anew for each fragment.
  t->state = kWaiting;
  t->deadline = mailbox::now_ms() + t->timeoutMs;
  *built = length;
  return ECAT_S_OK;
}

EcatResult parse_read_answer(tagEcatMailboxSoE* e, TxEntry* t, const uint8_t* body, uint32_t dataLength,
                             bool incomplete, uint16_t idnField) {
  tagEcatSoECommand* c = t->record;
  // Bytes beyond the caller's buffer are counted but not copied. With room for 10 and fragments of
  // 8 and 6 bytes, 8 and then 2 are copied, received becomes 14, and the read ends with length 14
  // and kOverRoom.
  if (t->received < t->room) {
    const uint32_t room = t->room - t->received;
    const uint32_t count = dataLength < room ? dataLength : room;
    if (count != 0) std::memcpy(c->u.read.data + t->received, body + kHeader, count);
  }
  t->received += dataLength;
  if (incomplete) {
    // The first fragment may announce any count; each later one must announce exactly one less.
    // After a fragment with 3 left only 2 is accepted, since anything else means that a fragment
    // was lost or repeated.
    if (t->fragmenting != 0 && idnField != static_cast<uint16_t>(t->fragmentsLeft - 1u)) {
      EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Fragment is left. Expected: %d, Received: %d",
                      static_cast<uint16_t>(t->fragmentsLeft - 1u), idnField);
      complete(t, ECAT_SOE_RESULT_FRAGMENT_LEFT);
      return ECAT_SOE_RESULT_FRAGMENT_LEFT;
    }
    t->fragmenting = 1;
    t->fragmentsLeft = idnField;
    // Each fragment restarts the time-out, so it limits the gap between telegrams and not the
    // length of the whole read.
    t->deadline = mailbox::now_ms() + t->timeoutMs;
    return ECAT_S_OK;
  }
  // This is the last fragment, so the one before it must have announced 1 left, or 0. With 2 or
  // more the value has a gap and is not reported as complete.
  if (t->fragmenting != 0 && t->fragmentsLeft >= 2) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Fragment is left. %d", t->fragmentsLeft);
    complete(t, ECAT_SOE_RESULT_FRAGMENT_LEFT);
    return ECAT_SOE_RESULT_FRAGMENT_LEFT;
  }
  *c->u.read.length = t->received;
  complete(t, t->received > t->room ? kOverRoom : ECAT_S_OK);
  return ECAT_S_OK;
}

}  // namespace

// Takes a registered reader back without result, callback or event. The command is only compared,
// not read. Readers are finished under the same ring lock, so on return no other thread is still
// writing through this record. False means that it was not registered, for instance because it had
// already been served.
bool withdraw_reader(tagEcatMailboxSoE* e, const tagEcatSoECommand* command) {
  if (e == nullptr || command == nullptr) return false;
  for (Ring* ring : {&e->notifications, &e->emergencies}) {
    Lock lock(ring->lock);
    if (ring->reader != command) continue;
    ring->reader = nullptr;
    return true;
  }
  return false;
}

// Puts an entry that a reader took back at the front, so the next take gets it first and the order
// is kept. It is rebuilt from the command's own outputs, so the command must have been served with
// ECAT_S_OK and its buffers left unchanged.
bool give_back(tagEcatMailboxSoE* e, const tagEcatSoECommand* c) {
  if (e == nullptr || c == nullptr) return false;
  const bool notification = c->type == ECAT_SOE_CMD_NOTIFICATION;
  if (!notification && c->type != ECAT_SOE_CMD_EMERGENCY) return false;
  Ring& ring = notification ? e->notifications : e->emergencies;
  if (ring.slots == nullptr) return false;
  RxEntry entry{};
  if (notification) {
    entry.driveNo = *c->u.notification.driveNo;
    entry.elementFlags = *c->u.notification.elementFlags;
    entry.idn = *c->u.notification.idn;
    entry.notification = *c->u.notification.data;
  } else {
    entry.driveNo = *c->u.emergency.driveNo;
    entry.elementFlags = *c->u.emergency.elementFlags;
    entry.idn = *c->u.emergency.idn;
    entry.length = *c->u.emergency.length;
    if (entry.length != 0) {
      entry.data = static_cast<uint8_t*>(EcatMalloc(entry.length));
      if (entry.data == nullptr) return false;
      std::memcpy(entry.data, c->u.emergency.data, entry.length);
    }
  }
  Lock lock(ring.lock);
  // When newer entries have filled the ring meanwhile, they stay, and the returned entry is
  // refused and its copy freed.
  if (used(ring.read, ring.write, ring.size) >= ring.size) {
    EcatFree(entry.data);
    return false;
  }
  // One step back on the doubled range. With size 16 and read 0 this gives (0 + 32 - 1) % 32 = 31,
  // which is slot 15; a plain subtraction would wrap at zero.
  ring.read = (ring.read + 2u * ring.size - 1u) % (2u * ring.size);
  ring.slots[ring.read % ring.size] = entry;
  serve(ring);
  return true;
}

// The mailbox lost a telegram of the slave for good. A read waiting for its
// answer may have lost a fragment of it: assembling the rest would report a
// short value as whole, so the read ends with an error.
void telegram_lost(tagEcatMailboxSoE* e) {
  if (e == nullptr) return;
  Lock lock(e->txLock);
  TxEntry* t = head(e);
  // Any waiting read is ended, fragmented or not. Other requests are left to their answer or their
  // time-out. The finished entry stays at the head until the next time-out pass removes it.
  if (t == nullptr || t->state != kWaiting || t->opcode != kReadRequest) return;
  EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Fragment is lost. DriveNo: %d, IDN: %d", t->driveNo,
                  t->idn);
  complete(t, ECAT_SOE_RESULT_FRAGMENT_LEFT);
}

namespace {

EcatResult parse_head(tagEcatMailboxSoE* e, const uint8_t* body, uint32_t dataLength, uint16_t valid) {
  Lock lock(e->txLock);
  TxEntry* t = head(e);
  const uint8_t opcode = body[0] & 0x07u;
  const bool incomplete = (body[0] & kIncomplete) != 0;
  const bool error = (body[0] & kError) != 0;
  const auto drive = static_cast<uint8_t>(body[0] >> kDriveShift);
  const uint16_t idn = get16(body + 2);
  // An answer must fit the request it answers: a read answer a read, a
  // write answer a write.
  const bool fits = t != nullptr && (opcode == kReadRequest || opcode == kWriteRequest ||
                                     (opcode == kReadResponse) == (t->opcode == kReadRequest));
  // A late answer, for example one to a request that has already timed out, ends here and leaves
  // the current head as it is.
  if (t == nullptr || t->state != kWaiting || !fits) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Unexpected SoE packet is received.");
    return ECAT_E_FAIL;
  }
  EcatResult r = ECAT_S_OK;
  if (valid != 1) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kWkcLevel,
                    "Invalid working counter for SoE command. DriveNo: %d, IDN: %d", t->driveNo, t->idn);
    complete(t, kInvalidWkc);
    r = kInvalidWkc;
  } else if (opcode == kReadRequest || opcode == kWriteRequest) {
    // Our own request came back confirmed.
    if (error) {
      complete(t, ECAT_S_OK);  // an abort is done once sent
    } else if (incomplete) {
      t->state = kToSend;  // the next write fragment
      t->deadline = mailbox::now_ms() + t->timeoutMs;
    }
  } else if (error) {
    // An error answer too short to carry a code is reported as code 0. The code is stored before
    // complete, after which the record may be gone.
    const uint16_t code = dataLength >= 2 ? get16(body + kHeader) : 0;
    if (uint16_t* out = error_code(t->record)) *out = code;
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "DriveNo: %d, IDN: %d Error bit is set. ErrorCode: 0x%x",
                    t->driveNo, t->idn, code);
    complete(t, ECAT_SOE_RESULT_ERROR);
    r = ECAT_SOE_RESULT_ERROR;
  } else if (drive != t->driveNo) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Drive numbers mismatch. Expected: %d, Received: %d",
                    t->driveNo, drive);
    complete(t, ECAT_SOE_RESULT_HEADER);
    r = ECAT_SOE_RESULT_HEADER;
  } else if (!incomplete && idn != t->idn) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "IDNs mismatch. Expected: %d, Received: %d", t->idn,
                    idn);
    complete(t, ECAT_SOE_RESULT_HEADER);
    r = ECAT_SOE_RESULT_HEADER;
  } else {
    // The caller's flags are input and output: build sent them, and the drive's answer now
    // replaces them.
    if (uint8_t* flags = element_flags(t->record)) *flags = body[1];
    if (opcode == kWriteResponse) {
      complete(t, ECAT_S_OK);
    } else {
      r = parse_read_answer(e, t, body, dataLength, incomplete, idn);
    }
  }
  // Takes the entry off if one of the branches above completed it, which makes room for the next
  // request.
  remove_done(e);
  return r;
}

uint16_t station(const tagEcatMailboxSoE* e) {
  return e->owner != nullptr && e->owner->slave != nullptr ? e->owner->slave->stationAddress : 0;
}

// Notifications and slave information come unasked and go to their own rings without touching the
// transmit ring. The four request and response opcodes concern the transmit head and go to
// parse_head.
EcatResult parse(tagEcatMailboxSoE* e, const uint8_t* body, uint16_t length, uint16_t valid) {
  if (length < kHeader) {
    EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Received too small for SoE header %d", length);
    return ECAT_E_FAIL;
  }
  const uint32_t dataLength = length - kHeader;
  const uint8_t opcode = body[0] & 0x07u;
  RxEntry entry{};
  entry.driveNo = static_cast<uint8_t>(body[0] >> kDriveShift);
  entry.elementFlags = body[1];
  entry.idn = get16(body + 2);
  switch (opcode) {
    case kNotification:
      if (dataLength < 2) {
        EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Received data too small. Size: %d, Necessary: %d",
                        dataLength, 2);
        return ECAT_SOE_RESULT_HEADER;
      }
      entry.notification = get16(body + kHeader);
      return push(e->notifications, entry);
    case kSlaveInfo: {
      const uint16_t code = dataLength >= 2 ? get16(body + kHeader) : 0;
      // The event is raised before the copy is made, so the master hears of it even when memory
      // runs out. Its first value has the station address in the low half and the code in the high
      // half: station 0x03E9 with code 0x1234 gives 0x123403E9.
      tagEcatMaster* master = e->owner != nullptr ? e->owner->master : nullptr;
      if (master != nullptr)
        master::raise_event(master, ECAT_EVENT_SOE_SLAVE_INFO, station(e) | uint32_t{code} << 16,
                            code | uint32_t{entry.idn} << 16, entry.elementFlags | uint32_t{entry.driveNo} << 8);
      // The information's own bytes: from byte 4 to the telegram's end.
      if (dataLength != 0) {
        entry.data = static_cast<uint8_t*>(EcatMalloc(dataLength));
        if (entry.data == nullptr) {
          EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Can't add entry to emergancy queue. Error: 0x%x",
                          ECAT_E_OUTOFMEMORY);
          return ECAT_E_OUTOFMEMORY;
        }
        std::memcpy(entry.data, body + kHeader, dataLength);
      }
      entry.length = dataLength;
      return push(e->emergencies, entry);
    }
    case kReadRequest:
    case kReadResponse:
    case kWriteRequest:
    case kWriteResponse: return parse_head(e, body, dataLength, valid);
    default:
      EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kParseLevel, "Recievd unknown opcode 0x%x", opcode);
      return ECAT_SOE_RESULT_HEADER;
  }
}

void timeout_line(tagEcatMailboxSoE* e, const TxEntry* t) {
  EcatSoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Remove timeout object. DriveNo: %d IDN: %d", t->driveNo,
                  t->idn);
}

}  // namespace
}  // namespace ravn::soe

using namespace ravn::soe;

extern "C" {

// NULL parameters, and any size or time-out of 0, select the defaults. The engine starts with no
// owner and no error store; both are set by separate calls.
RAVN_EXPORT tagEcatMailboxSoE* EcatMailboxSoECreate(const tagEcatIniParams* params) {
  auto* e = static_cast<tagEcatMailboxSoE*>(EcatMalloc(sizeof(tagEcatMailboxSoE)));
  if (e == nullptr) return nullptr;
  // The zeroes let drop_ring recognise a ring that was never made, should a later allocation fail.
  std::memset(e, 0, sizeof *e);
  const tagEcatIniParams none{};
  const tagEcatIniParams& p = params != nullptr ? *params : none;
  e->txSize = p.MailboxSoECmdTxQueueSize != 0 ? p.MailboxSoECmdTxQueueSize : kDefaultRingSize;
  e->defaultTimeoutMs = p.MailboxSoETimeoutMs != 0 ? p.MailboxSoETimeoutMs : kDefaultTimeoutMs;
  if (e->defaultTimeoutMs > kLongestTimeoutMs) e->defaultTimeoutMs = kLongestTimeoutMs;
  e->tx = static_cast<TxEntry*>(EcatMalloc(static_cast<uint32_t>(sizeof(TxEntry) * e->txSize)));
  const bool made = e->tx != nullptr &&
                    make_ring(e->notifications, p.MailboxSoECmdRxNotyfyQueueSize,
                              "ECAT_MAILBOX_SOE_CMD_RX_NOTIFY_QUEUE") &&
                    make_ring(e->emergencies, p.MailboxSoECmdRxEmergencyQueueSize,
                              "ECAT_MAILBOX_SOE_CMD_RX_EMERG_QUEUE");
  if (!made) {
    drop_ring(e->notifications, ECAT_E_FAIL);
    drop_ring(e->emergencies, ECAT_E_FAIL);
    EcatFree(e->tx);
    EcatFree(e);
    return nullptr;
  }
  for (uint16_t i = 0; i < e->txSize; ++i) e->tx[i] = TxEntry{};
  // Made last, once nothing can fail any more, so the failure path above has no transmit lock to
  // delete.
  EcatInitializeCriticalSection(&e->txLock, "ECAT_MAILBOX_SOE_CMD_TX_QUEUE");
  return e;
}

RAVN_EXPORT EcatResult EcatMailboxSoESetOwner(tagEcatMailboxSoE* engine, tagEcatMailBox* mailbox) {
  if (engine != nullptr) engine->owner = mailbox;
  return ECAT_S_OK;
}

// Readers and open requests are told ECAT_E_FAIL while the engine's memory still exists, because
// their callbacks run from here. Requests already done are skipped, since they have been told and
// their records may be gone.
RAVN_EXPORT void EcatMailboxSoEDestroy(tagEcatMailboxSoE* engine) {
  if (engine == nullptr) return;
  engine->destroying = 1;
  drop_ring(engine->notifications, ECAT_E_FAIL);
  drop_ring(engine->emergencies, ECAT_E_FAIL);
  {
    Lock lock(engine->txLock);
    for (uint32_t p = engine->txRead; p != engine->txWrite; p = advance(p, engine->txSize)) {
      TxEntry& t = engine->tx[p % engine->txSize];
      if (t.state != kDone) complete(&t, ECAT_E_FAIL);
    }
    engine->txRead = engine->txWrite;
  }
  EcatDeleteCriticalSection(engine->txLock);
  EcatFree(engine->tx);
  EcatFree(engine);
}

RAVN_EXPORT EcatResult EcatMailboxSoECommandAdd(tagEcatMailboxSoE* engine, tagEcatSoECommand* command) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailBox* owner = engine->owner;
  if (owner != nullptr && owner->bootstrapActive != 0) return ECAT_E_INVALID_SLAVE_STATE;
  if (command == nullptr || command->result == nullptr || !required_pointers(command)) return ECAT_E_INVALIDARG;
  // Deadlines compare modulo 2^32: a longer time-out could not be told apart.
  if (command->timeoutMs > kLongestTimeoutMs) return ECAT_E_INVALIDARG;
  // required_pointers has already refused unknown types, so the default branch gets reads, writes,
  // procedures and aborts only.
  auto queue = [&]() -> EcatResult {
    switch (command->type) {
      case ECAT_SOE_CMD_NOTIFICATION: return take(engine, engine->notifications, command);
      case ECAT_SOE_CMD_EMERGENCY: return take(engine, engine->emergencies, command);
      default: return queue_tx(engine, command);
    }
  };
  if (owner == nullptr || owner->master == nullptr) return queue();
  // The slaves lock is held through the queueing, so it is taken before the ring's lock; a
  // reader's callback that runs from take then runs under both. An engine without an owner or
  // master skips this and the check for a forbidden transition.
  ravn::mailbox::SlavesLock slaves(owner->master);
  if (ravn::mailbox::queue_allowed(owner->master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return queue();
}

RAVN_EXPORT uint8_t EcatMailboxSoEGetPriority(tagEcatMailboxSoE* engine) {
  if (engine == nullptr) return 255;
  Lock lock(engine->txLock);
  const TxEntry* t = head(engine);
  // A waiting head counts as work too, although it has nothing to send, because its answer still
  // has to be fetched.
  return t != nullptr && (t->state == kToSend || t->state == kWaiting) ? 254 : 255;
}

RAVN_EXPORT EcatResult EcatMailboxSoEGetNextCommand(tagEcatMailboxSoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request) {
  // length is the room in body on entry and the bytes built on return. ECAT_S_OK with length 0
  // means that an answer is awaited.
  if (engine == nullptr || body == nullptr || length == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  Lock lock(engine->txLock);
  const uint16_t room = *length;
  *length = 0;
  *request = 0;
  TxEntry* t = head(engine);
  if (t == nullptr) return ECAT_E_FAIL;
  // An answer is awaited: nothing to send, but the mailbox must be read.
  if (t->state == kWaiting) return ECAT_S_OK;
  if (t->state != kToSend) return ECAT_E_FAIL;
  const EcatResult r = build(engine, t, body, room, length);
  if (r == ECAT_S_OK) {
    *request = 3;
    return ECAT_S_OK;
  }
  *length = 0;
  // build has already completed the request that could not be built; removing it lets the next
  // call go on with the one behind it.
  remove_done(engine);
  return ECAT_E_FAIL;
}

RAVN_EXPORT EcatResult EcatMailBoxSoEParseTelegram(tagEcatMailboxSoE* engine, uint8_t* body, uint16_t length,
                                                   uint16_t valid) {
  if (engine == nullptr || body == nullptr) return ECAT_E_INVALIDPOINTER;
  return parse(engine, body, length, valid);
}

RAVN_EXPORT EcatResult EcatMailboxSoEProcessTimeoutData(tagEcatMailboxSoE* engine, uint8_t force) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t now = ravn::mailbox::now_ms();
  expire_reader(engine->notifications, now, force != 0);
  expire_reader(engine->emergencies, now, force != 0);
  Lock lock(engine->txLock);
  // A forced pass ends every open request, sent or not, whatever its deadline.
  if (force != 0) {
    for (uint32_t p = engine->txRead; p != engine->txWrite; p = advance(p, engine->txSize)) {
      TxEntry& t = engine->tx[p % engine->txSize];
      if (t.state == kDone) continue;
      timeout_line(engine, &t);
      complete(&t, ECAT_E_TIMEOUT);
      t.record = nullptr;
    }
    engine->txRead = engine->txWrite;
    return ECAT_S_OK;
  }
  // Only the head can be waiting, so checking its deadline is enough. remove_done below also
  // clears a head that telegram_lost finished.
  TxEntry* t = head(engine);
  if (t != nullptr && t->state == kWaiting && ravn::mailbox::deadline_passed(now, t->deadline)) {
    timeout_line(engine, t);
    complete(t, ECAT_E_TIMEOUT);
  }
  remove_done(engine);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxSoERemoveTimeoutData(tagEcatMailboxSoE* engine) {
  return EcatMailboxSoEProcessTimeoutData(engine, 0);
}

RAVN_EXPORT uint8_t EcatSoESetError(tagEcatMailboxSoE* engine, uint16_t /*severity*/, uint16_t counter,
                                    const char* format, ...) {
  // Messages are dropped until an error store has been bound to the engine.
  if (engine == nullptr || engine->error == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r =
      EcatErrorSetError(engine->error, ECAT_TRACE_SEVERITY_ERROR, ECAT_TRACE_LOCATION_SOE, counter, format, args);
  va_end(args);
  return static_cast<uint8_t>(r);
}

}  // extern "C"

// ---- the protocol table's row ------------------------------------------------------
namespace ravn::mailbox {
namespace {

tagEcatMailboxSoE* engine(void* e) { return static_cast<tagEcatMailboxSoE*>(e); }

void* create() { return EcatMailboxSoECreate(EcatGetINIParams()); }
void set_owner(void* e, tagEcatMailBox* m) { EcatMailboxSoESetOwner(engine(e), m); }
void destroy(void* e) { EcatMailboxSoEDestroy(engine(e)); }
uint8_t priority(void* e) { return EcatMailboxSoEGetPriority(engine(e)); }
EcatResult next(void* e, uint8_t* place, uint16_t* room, uint32_t* request) {
  return EcatMailboxSoEGetNextCommand(engine(e), place, room, request);
}
// Every telegram the mailbox engine hands over came back whole.
EcatResult parse(void* e, const ParseArgs& a) {
  // The SoE body starts after the mailbox header. With valid fixed at 1, the working-counter
  // branch of parse_head is reached only by direct callers of the exported function.
  return EcatMailBoxSoEParseTelegram(engine(e), a.telegram + ECAT_MAILBOX_HEADER_SIZE, a.headerLength, 1);
}
EcatResult drop_expired(void* e) { return EcatMailboxSoERemoveTimeoutData(engine(e)); }
EcatResult timeouts(void* e, uint8_t force) { return EcatMailboxSoEProcessTimeoutData(engine(e), force); }
// The master's error store, as for CoE and AoE.
void bind(void* e, tagEcatMailBox* m) {
  if (e != nullptr) engine(e)->error = m->error;
}
uint8_t holds_init_work(void* e) { return EcatMailBoxSoEIsInitObject(engine(e)); }

}  // namespace

// The fields are filled by position, so the wrappers must stay in the order of ProtocolRow.
const ProtocolRow kSoERow{ECAT_MAILBOX_TYPE_SOE, kSlotSoE, false,    create,  set_owner, destroy, priority, next,
                          parse,                 drop_expired,       timeouts, bind,    nullptr,   holds_init_work};

}  // namespace ravn::mailbox

namespace ravn {

tagEcatMailBox* soe_owner(tagEcatMailboxSoE* engine) { return engine != nullptr ? engine->owner : nullptr; }

}  // namespace ravn
