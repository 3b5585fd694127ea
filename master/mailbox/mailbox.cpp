// The mailbox record: creation, set-up from the ENI, binding to master and
// slave, the bootstrap switch, destroy, and the small accessors the slave
// and the protocol engines use.
#include <cstdarg>
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "master/master_parts.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"

namespace {

using ravn::mailbox::kFirstFrameSize;
using ravn::mailbox::kSmallestArea;
using ravn::mailbox::ProtocolRow;

constexpr uint16_t kErrorSeverity = ECAT_TRACE_SEVERITY_ERROR;
constexpr uint16_t kNoLevel = 0xFFFFu;

// The ENI keeps 32 bits; the mailbox keeps 16.
uint16_t u16(uint32_t value) { return static_cast<uint16_t>(value); }

// Returns null when the allocation fails. For size 0 the caller gets a buffer of one byte while
// the size it records stays 0, so a null pointer means out of memory and not an absent area.
uint8_t* zeroed_buffer(uint16_t size) {
  // One byte at least: an area the ENI leaves out still has a valid buffer.
  const uint32_t n = size != 0 ? size : 1u;
  auto* buffer = static_cast<uint8_t*>(EcatMalloc(n));
  if (buffer != nullptr) std::memset(buffer, 0, n);
  return buffer;
}

// Destroys the records first, since the array holds the only pointers to them here, then the array
// itself. Both arguments are references, so the owner's fields end up null and 0. The destroy
// function is a parameter because the SoE list has its own record type.
template <class T>
void destroy_list(T**& list, uint16_t& count, EcatResult (*destroy)(T*)) {
  for (uint16_t i = 0; i < count; ++i) destroy(list[i]);
  EcatFree(list);
  list = nullptr;
  count = 0;
}

// Each listed protocol's row, once per list entry.
template <class F>
void for_each_listed(tagEcatMailBox* mailbox, F&& f) {
  const ravn::mailbox::ProtocolTable& table = ravn::mailbox::table_of(mailbox);
  for (uint8_t i = 0; i < mailbox->protocolCount; ++i) {
    // Types without a row in the mailbox's table are passed over. A row found here may still have
    // no engine, so callbacks must cope with a null slot.
    const ProtocolRow* row = ravn::mailbox::row_of(table, static_cast<uint8_t>(mailbox->protocols[i]));
    if (row != nullptr) f(*row);
  }
}

}  // namespace

namespace ravn::mailbox {

// Takes the lock for the lifetime of the object. A null master, as in a mailbox not yet bound,
// takes no lock at all, and the destructor tests the same pointer so that enter and leave stay
// paired.
SlavesLock::SlavesLock(tagEcatMaster* master) : master_(master) {
  if (master_ != nullptr) EcatEnterCriticalSection(master_->locks[ECAT_SLAVES_LOCK]);
}
SlavesLock::~SlavesLock() {
  if (master_ != nullptr) EcatLeaveCriticalSection(master_->locks[ECAT_SLAVES_LOCK]);
}

// Judges the active areas, so they must be chosen before the call. One short direction is enough:
// 128 bytes to send and 12 to receive is reported, 16 and 16 is not.
void report_small_areas(tagEcatMailBox* mailbox) {
  const Areas& a = mailbox->active;
  if (a.sendLength >= kSmallestArea && a.recvLength >= kSmallestArea) return;
  const int station = mailbox->slave != nullptr ? mailbox->slave->stationAddress : 0;
  EcatMailboxSetError(mailbox, kErrorSeverity, kNoLevel,
                      "Mailbox of slave %d: %s areas of %u and %u bytes hold no telegram.", station,
                      mailbox->bootstrapActive != 0 ? "bootstrap" : "standard", static_cast<unsigned>(a.sendLength),
                      static_cast<unsigned>(a.recvLength));
}

// Asks the rows of the table rather than the protocol list, so each engine is asked at most once,
// and stops at the first that holds work. A row without the callback counts as holding none.
bool holds_init_work(tagEcatMailBox* mailbox) {
  const ProtocolTable& table = table_of(mailbox);
  for (const ProtocolRow* row : table.rows) {
    if (row == nullptr || row->holds_init_work == nullptr) continue;
    void* engine = engine_of(mailbox, *row);
    if (engine != nullptr && row->holds_init_work(engine) != 0) return true;
  }
  return false;
}

}  // namespace ravn::mailbox

extern "C" {

RAVN_EXPORT tagEcatMailBox* EcatMailBoxCreate(void) {
  auto* mailbox = static_cast<tagEcatMailBox*>(EcatMalloc(sizeof(tagEcatMailBox)));
  if (mailbox == nullptr) return nullptr;
  std::memset(mailbox, 0, sizeof(*mailbox));
  // Zero would read as a real address, so this field needs its own unset value. For the other
  // fields zero already means absent: no engines, buffers, lists or master.
  mailbox->statusBitAddr = ravn::mailbox::kNoStatusBit;
  return mailbox;
}

// Takes over only what the Presence mask marks; other fields keep their values, and paramFlags
// gathers the marks over repeated calls. Must run before EcatMailBoxInit, which derives the active
// areas, the buffer sizes and the engine bindings from what is stored here.
RAVN_EXPORT EcatResult EactMailBoxSetParams(tagEcatMailBox* mailbox, const tagEcatDescMailbox* desc) {
  if (mailbox == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  struct Field {
    uint32_t flag;
    uint16_t* target;
    uint32_t value;
  };
  const Field fields[] = {
      {ECAT_DESC_MBX_SEND_START, &mailbox->standard.sendStart, desc->SendStart},
      {ECAT_DESC_MBX_SEND_LENGTH, &mailbox->standard.sendLength, desc->SendLength},
      {ECAT_DESC_MBX_RECV_START, &mailbox->standard.recvStart, desc->RecvStart},
      {ECAT_DESC_MBX_RECV_LENGTH, &mailbox->standard.recvLength, desc->RecvLength},
      {ECAT_DESC_MBX_RECV_STATUSBITADDR, &mailbox->statusBitAddr, desc->RecvStatusBitAddr},
      {ECAT_DESC_MBX_BOOT_SEND_START, &mailbox->bootstrap.sendStart, desc->BootstrapSendStart},
      {ECAT_DESC_MBX_BOOT_SEND_LENGTH, &mailbox->bootstrap.sendLength, desc->BootstrapSendLength},
      {ECAT_DESC_MBX_BOOT_RECV_START, &mailbox->bootstrap.recvStart, desc->BootstrapRecvStart},
      {ECAT_DESC_MBX_BOOT_RECV_LENGTH, &mailbox->bootstrap.recvLength, desc->BootstrapRecvLength},
  };
  for (const Field& f : fields)
    if ((desc->Presence & f.flag) != 0) {
      *f.target = u16(f.value);
      mailbox->paramFlags |= f.flag;
    }
  // Kept out of the field list because its target is 32 bits wide and must not be cut to 16.
  if ((desc->Presence & ECAT_DESC_MBX_RECV_POLLTIME) != 0) {
    mailbox->pollTimeMs = desc->RecvPollTime;
    mailbox->paramFlags |= ECAT_DESC_MBX_RECV_POLLTIME;
  }
  if ((desc->Presence & ECAT_DESC_MBX_PROTOCOL) == 0) return ECAT_S_OK;
  mailbox->paramFlags |= ECAT_DESC_MBX_PROTOCOL;
  // Fixed at the first protocol list: the engines have to be destroyed through the table that
  // created them, even if another one is installed later.
  if (mailbox->table == nullptr) mailbox->table = &ravn::mailbox::protocols();
  const ravn::mailbox::ProtocolTable& table = *mailbox->table;
  // Bounds the writes into the protocols array: a list of 40 entries is taken as its first 32.
  const uint32_t count = desc->ProtocolCount < ravn::mailbox::kMaxProtocols ? desc->ProtocolCount
                                                                            : ravn::mailbox::kMaxProtocols;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = desc->Protocols[i];
    mailbox->protocols[i] = type;
    // The range is tested before the cast, otherwise a type such as 0x105 would be cut to 5 and
    // create that protocol's engine.
    const ProtocolRow* row = type <= 0xFFu ? ravn::mailbox::row_of(table, static_cast<uint8_t>(type)) : nullptr;
    // A protocol listed twice, or listed again by a later call, keeps the engine it has; a second
    // create would overwrite the only pointer to the first.
    if (row == nullptr || mailbox->engines[row->slot] != nullptr || row->create == nullptr) continue;
    void* engine = row->create();
    mailbox->engines[row->slot] = engine;
    if (engine != nullptr && row->set_owner != nullptr) row->set_owner(engine, mailbox);
  }
  mailbox->protocolCount = static_cast<uint8_t>(count);
  return ECAT_S_OK;
}

// May run again on the same mailbox: old pieces and buffers are released before new ones are made,
// and the mailbox returns to its standard areas.
RAVN_EXPORT EcatResult EcatMailBoxInit(tagEcatMailBox* mailbox, tagEcatMaster* master, tagEcatSlave* slave,
                                       uint16_t ownerId) {
  if (mailbox == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  mailbox->master = master;
  mailbox->slave = slave;
  mailbox->bootstrapActive = 0;
  mailbox->active = mailbox->standard;
  EcatMailBoxDestroyFragmentCmds(mailbox);
  EcatFree(mailbox->sendBuffer);
  EcatFree(mailbox->receiveBuffer);
  const ravn::mailbox::Areas& s = mailbox->standard;
  const ravn::mailbox::Areas& b = mailbox->bootstrap;
  // Sized for both modes, so the bootstrap switch needs no new buffers. With 128 bytes standard
  // and 1024 bootstrap, the buffer gets 1024.
  mailbox->sendBufferSize = s.sendLength > b.sendLength ? s.sendLength : b.sendLength;
  mailbox->receiveBufferSize = s.recvLength > b.recvLength ? s.recvLength : b.recvLength;
  mailbox->sendBuffer = zeroed_buffer(mailbox->sendBufferSize);
  mailbox->receiveBuffer = zeroed_buffer(mailbox->receiveBufferSize);
  // One failed buffer gives up both, so later code finds either two buffers or none. The sizes go
  // to 0 with them.
  if (mailbox->sendBuffer == nullptr || mailbox->receiveBuffer == nullptr) {
    EcatFree(mailbox->sendBuffer);
    EcatFree(mailbox->receiveBuffer);
    mailbox->sendBuffer = nullptr;
    mailbox->receiveBuffer = nullptr;
    mailbox->sendBufferSize = 0;
    mailbox->receiveBufferSize = 0;
    return ECAT_E_OUTOFMEMORY;
  }
  // The result is only kept here: error reporting and engine binding are completed even if it is a
  // failure, and the caller gets it at the end.
  const EcatResult pieces = EcatMailBoxSetMaxFrameSize(mailbox, ownerId, kFirstFrameSize, 1);
  // Has to precede report_small_areas, because EcatMailboxSetError drops messages while this
  // pointer is null.
  mailbox->error = &master->error;
  for_each_listed(mailbox, [&](const ProtocolRow& row) {
    if (row.bind != nullptr) row.bind(mailbox->engines[row.slot], mailbox);
  });
  ravn::mailbox::report_small_areas(mailbox);
  return pieces;
}

RAVN_EXPORT void EcatMailBoxDestroy(tagEcatMailBox* mailbox) {
  if (mailbox == nullptr) return;
  // Unbinding comes first, while all engines still exist; the loop below then destroys them.
  for_each_listed(mailbox, [&](const ProtocolRow& row) {
    if (row.unbind != nullptr) row.unbind(mailbox->engines[row.slot], mailbox);
  });
  const ravn::mailbox::ProtocolTable& table = ravn::mailbox::table_of(mailbox);
  // Goes by table row and not by list entry, so a protocol listed twice is destroyed once, and an
  // engine missing from a later, shorter list is still reached.
  for (const ProtocolRow* row : table.rows) {
    if (row == nullptr) continue;
    void*& engine = mailbox->engines[row->slot];
    if (engine != nullptr && row->destroy != nullptr) row->destroy(engine);
    engine = nullptr;
  }
  EcatMailBoxDestroyFragmentCmds(mailbox);
  EcatFree(mailbox->sendBuffer);
  EcatFree(mailbox->receiveBuffer);
  destroy_list(mailbox->coeInitCmds, mailbox->coeInitCmdCount, EcatMailboxCoECmdDestroy);
  destroy_list(mailbox->eoeInitCmds, mailbox->eoeInitCmdCount, EcatMailboxEoECmdDestroy);
  destroy_list(mailbox->aoeInitCmds, mailbox->aoeInitCmdCount, EcatMailboxAoECmdDestroy);
  destroy_list(mailbox->soeInitCmds, mailbox->soeInitCmdCount, EcatMailboxSoECmdDestroy);
  EcatFree(mailbox);
}

// Any non-zero value means on. Asking for the mode already active returns before the lock, leaving
// the areas and frame size untouched.
RAVN_EXPORT void EcatMailBoxSetBootstrapParams(tagEcatSlave* slave, uint8_t on) {
  if (slave == nullptr || slave->mailbox == nullptr) return;
  tagEcatMailBox* mailbox = slave->mailbox;
  const uint8_t flag = on != 0 ? 1 : 0;
  if (mailbox->bootstrapActive == flag) return;
  tagEcatMaster* master = mailbox->master;
  // The mailbox task holds LOCK_EX for a whole pass: no pass sees half a switch.
  if (master != nullptr) EcatEnterCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
  mailbox->active = flag != 0 ? mailbox->bootstrap : mailbox->standard;
  mailbox->bootstrapActive = flag;
  // Before EcatMailBoxInit there are no buffers, and only the areas and the flag change; Init then
  // sets both back to standard.
  if (mailbox->sendBuffer != nullptr && mailbox->receiveBuffer != nullptr) {
    // Keeps the frame size already in force across the switch, and falls back to the first size
    // when none has been set.
    const uint16_t size = mailbox->maxFrameSize != 0 ? mailbox->maxFrameSize : kFirstFrameSize;
    EcatMailBoxSetMaxFrameSize(mailbox, slave->configuredIndex, size, 1);
    ravn::mailbox::report_small_areas(mailbox);
  }
  if (master != nullptr) EcatLeaveCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
}

// Holds the slaves lock over all engines and hands each one the force value unchanged. Engine
// results are not passed on: the answer is success, also for a null mailbox.
RAVN_EXPORT EcatResult EcatMailboxProcessTimeouts(tagEcatMailBox* mailbox, uint8_t force) {
  if (mailbox == nullptr) return ECAT_S_OK;
  ravn::mailbox::SlavesLock lock(mailbox->master);
  const ravn::mailbox::ProtocolTable& table = ravn::mailbox::table_of(mailbox);
  for (const ProtocolRow* row : table.rows) {
    if (row == nullptr || row->timeouts == nullptr) continue;
    void* engine = mailbox->engines[row->slot];
    if (engine != nullptr) row->timeouts(engine, force);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT uint16_t EcatMailboxGetStatusBitAddr(tagEcatMailBox* mailbox) {
  return mailbox != nullptr ? mailbox->statusBitAddr : ravn::mailbox::kNoStatusBit;
}

RAVN_EXPORT tagEcatMaster* EcatMailboxGetMasterPtr(tagEcatMailBox* mailbox) {
  return mailbox != nullptr ? mailbox->master : nullptr;
}

// Only the mailbox is checked here. Without a CoE engine the slot is null and is handed on as it
// is.
RAVN_EXPORT EcatResult EcatMailboxAddCoEObject(tagEcatMailBox* mailbox, tagEcatCoEObject* object) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSyncMailBoxCoEAddObject(static_cast<tagEcatCoE*>(mailbox->engines[ravn::mailbox::kSlotCoE]), object);
}

// Returns 0 and records nothing until EcatMailBoxInit has set the error pointer, so callers may
// report from an unbound mailbox.
RAVN_EXPORT uint8_t EcatMailboxSetError(tagEcatMailBox* mailbox, uint16_t severity, uint16_t level,
                                        const char* format, ...) {
  if (mailbox == nullptr || mailbox->error == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r = EcatErrorSetError(mailbox->error, severity, ECAT_TRACE_LOCATION_MAILBOX, level, format, args);
  va_end(args);
  return static_cast<uint8_t>(r);
}

}  // extern "C"

namespace ravn {

tagEcatMaster* mailbox_master(tagEcatMailBox* mailbox) { return mailbox != nullptr ? mailbox->master : nullptr; }

// Takes no lock: the flag is stored atomically, which lets the cyclic side call this without
// waiting for the mailbox thread.
void mailbox_set_read_event(tagEcatMailBox* mailbox) {
  if (mailbox != nullptr) mailbox::set_read_event(mailbox);
}

// The slots are untyped, so the cast holds only as long as slot index and engine type match.
tagEcatMailboxVoE* mailbox_voe(tagEcatMailBox* mailbox) {
  return mailbox != nullptr ? static_cast<tagEcatMailboxVoE*>(mailbox->engines[mailbox::kSlotVoE]) : nullptr;
}

tagEcatCoE* mailbox_coe(tagEcatMailBox* mailbox) {
  return mailbox != nullptr ? static_cast<tagEcatCoE*>(mailbox->engines[mailbox::kSlotCoE]) : nullptr;
}

}  // namespace ravn
