// FoE: the client face, called in the application's thread. Every wait is
// cut into slices; between them the client applies the transfer time-out
// itself, so a mute slave or a stopped mailbox task never holds it for ever.
#include <algorithm>
#include <cstring>

#include "mailbox/foe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/osal.h"

namespace {

using namespace ravn::foe;

constexpr uint64_t kSliceNs = 50'000'000;

bool no_wait(const tagEcatMailboxFoE* e) { return (e->access & ECAT_FOE_OPEN_NOWAIT) != 0; }

uint16_t larger(uint16_t a, uint16_t b) { return a > b ? a : b; }

bool writes(const tagEcatMailboxFoE* e) { return (e->access & ECAT_FOE_OPEN_WRITE) != 0; }

// Under the FoE lock: a call's answer on a failed transfer of its direction,
// the failure's own word where it has one.
EcatResult failed_word(const tagEcatMailboxFoE* e, EcatResult own) { return e->failure != 0 ? e->failure : own; }

// Sized for the larger of the standard and bootstrap areas: a ring made in
// one mode serves the other too.
uint32_t ring_size(const tagEcatMailBox* m) {
  const uint16_t standard = larger(m->standard.sendLength, m->standard.recvLength);
  const uint16_t bootstrap = larger(m->bootstrap.sendLength, m->bootstrap.recvLength);
  return kRingAreas * larger(standard, bootstrap);
}

// The client is about to give the engine work (data, room, a close): a
// clock that stood while the engine waited on the client starts from now.
void client_step(tagEcatMailboxFoE* e) {
  if (!waits_on_slave(e)) e->stepMs = ravn::mailbox::now_ms();
}

// Waits for a wake. Returns after a slice without one when the engine does
// not wait on the slave (nothing that could time out), or when the time-out
// ended the transfer.
void wait_for_change(tagEcatMailboxFoE* e) {
  for (;;) {
    if (EcatSyncWaitEvent(e->event, kSliceNs) != ECAT_E_TIMEOUT) return;
    Lock lock(e);
    if (apply_timeout(e) || !waits_on_slave(e)) return;
  }
}

EcatResult first_open(tagEcatMailboxFoE* e) {
  if (e->ring == nullptr) {
    const uint32_t size = std::max<uint32_t>(ring_size(e->owner), 1u);
    e->ring = static_cast<uint8_t*>(EcatMalloc(size));
    if (e->ring == nullptr) return ECAT_E_OUTOFMEMORY;
    e->ringSize = size;
  }
  if (e->event == nullptr) {
    e->event = EcatSyncCreateEvent();
    if (e->event == nullptr) return ECAT_E_OUTOFMEMORY;
  }
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatFoEClientOpen(tagEcatMailboxFoE* engine, const char* name, uint32_t password,
                                         uint16_t access) {
  if (engine == nullptr || name == nullptr || engine->owner == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  {
    Lock lock(e);
    if (e->state != 0) return ECAT_E_BUSY;
  }
  const size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName) return kNameTooLong;
  if ((access & (ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_WRITE)) == 0) return ECAT_E_INVALIDARG;
  if (const EcatResult r = first_open(e); r != ECAT_S_OK) return r;
  if (const EcatResult r = EcatSyncResetEvent(e->event); r != ECAT_S_OK) return r;
  {
    Lock lock(e);
    if (e->state != 0) return ECAT_E_BUSY;
    if (e->error == nullptr) e->error = e->owner->error;
    std::memcpy(e->name, name, length);
    e->name[length] = 0;
    e->packetNumber = password;
    e->expected = 0;
    const bool write = (access & ECAT_FOE_OPEN_WRITE) != 0;
    e->opcode = write ? kWRQ : kRRQ;
    e->state = write ? ECAT_FOE_STATE_WRITE_REQUESTED : ECAT_FOE_STATE_READ_REQUESTED;
    e->counterSaved = e->repeat = e->poll = e->lastPacket = e->busy = 0;
    e->written = e->taken = e->peek = 0;
    e->accepted = 0;
    e->failure = 0;
    e->access = access;
    e->stepMs = ravn::mailbox::now_ms();
  }
  if ((access & ECAT_FOE_OPEN_NOWAIT) != 0) return ECAT_S_OK;
  for (;;) {
    {
      Lock lock(e);
      if ((e->state & (kReadRunning | kWriteRunning)) != 0) return ECAT_S_OK;
      // A file of one packet can be read to its end before this wakes.
      if (e->state == 0 && e->accepted != 0) return ECAT_S_OK;
      if (e->state == 0 || (e->state & kFailed) != 0) {
        const EcatResult r = failed_word(e, kOpenFailed);
        e->state = 0;
        e->failure = 0;
        e->opcode = kNone;
        return r;
      }
      if (apply_timeout(e)) continue;
    }
    wait_for_change(e);
  }
}

RAVN_EXPORT EcatResult EcatFoEClientWrite(tagEcatMailboxFoE* engine, const uint8_t* data, uint32_t* length) {
  if (engine == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  const uint32_t offered = data != nullptr ? *length : 0u;
  *length = 0;
  {
    Lock lock(e);
    if (e->state == kWriteRequested) return no_wait(e) ? kTryAgain : kNotWritable;
    if (e->state == kFailed && writes(e)) return failed_word(e, kNotWritable);
    if ((e->state & kWriteRunning) == 0 || e->ring == nullptr) return kNotWritable;
  }
  EcatSyncResetEvent(e->event);
  uint32_t n = 0;
  {
    Lock lock(e);
    client_step(e);
    const uint64_t used = e->written - e->taken;
    n = static_cast<uint32_t>(std::min<uint64_t>(offered, e->ringSize - std::min<uint64_t>(used, e->ringSize)));
    ring_put(e, data, n);
  }
  if (n > 0) {
    *length = n;
    return ECAT_S_OK;
  }
  if (no_wait(e)) return kTryAgain;
  // Ring full: room comes as packets go out; the caller offers again.
  wait_for_change(e);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatFoEClientRead(tagEcatMailboxFoE* engine, uint8_t* buffer, uint32_t* length) {
  if (engine == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  const uint32_t room = buffer != nullptr ? *length : 0u;
  *length = 0;
  {
    Lock lock(e);
    if (e->state == kReadRequested) return no_wait(e) ? kTryAgain : kNotReadable;
    if (e->state == kFailed && !writes(e)) return failed_word(e, kNotReadable);
    if (e->state != 0 && (e->state & kReadRunning) == 0) return kNotReadable;
    if (e->ring == nullptr) return ECAT_S_OK;  // never opened: nothing to read
  }
  for (;;) {
    EcatSyncResetEvent(e->event);
    {
      Lock lock(e);
      if ((e->state & kFailed) != 0) return failed_word(e, kNotReadable);
      if ((e->state & kReadRunning) == 0 || e->written > e->taken) {
        client_step(e);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, e->written - e->taken));
        ring_take(e, e->taken, buffer, n);
        *length = n;
        return ECAT_S_OK;
      }
    }
    if (no_wait(e)) return kTryAgain;
    wait_for_change(e);
  }
}

RAVN_EXPORT EcatResult EcatFoEClientClose(tagEcatMailboxFoE* engine) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxFoE* e = engine;
  {
    Lock lock(e);
    if ((e->state & kWriteRunning) != 0) {
      client_step(e);
      e->state = ECAT_FOE_STATE_WRITE_CLOSING;
    }
  }
  for (;;) {
    if (e->event != nullptr) EcatSyncResetEvent(e->event);
    {
      Lock lock(e);
      if ((e->state & kWriteRunning) == 0) break;
    }
    if (no_wait(e)) return kTryAgain;
    wait_for_change(e);
  }
  Lock lock(e);
  const bool failed = e->state == kFailed;
  const EcatResult word = failed_word(e, kNotEnough);
  e->state = 0;
  e->failure = 0;
  // A read (or a request not yet answered) is dropped without a telegram.
  e->opcode = kNone;
  e->counterSaved = e->repeat = e->poll = e->busy = e->lastPacket = 0;
  return failed ? word : ECAT_S_OK;
}

}  // extern "C"
