// The mailbox record, the protocol table through which the engine reaches
// the protocol engines, and what the slave and the other mailbox files need
// of it. Internal to the library and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ravn/master/mailbox.h"
#include "ravn/master/master.h"

struct tagEcatError;
struct tagEcatCoE;
struct tagEcatSoE;
struct tagEcatMailboxVoE;
#include "ravn/master/mailbox_init.h"

namespace ravn::mailbox {

inline constexpr uint32_t kMaxProtocols = 32;
inline constexpr uint16_t kNoStatusBit = 0xFFFFu;
inline constexpr uint16_t kFirstFrameSize = 1514;
// Ethernet header, EtherCAT header, datagram header and working counter.
inline constexpr uint16_t kFrameOverhead = 28;
// Header and the smallest CoE telegram: a shorter area carries nothing.
inline constexpr uint16_t kSmallestArea = 16;
// The working counter of a piece's datagram from its hand-over until its
// answer comes: a datagram still holding it never came back. One send may
// take several frames and answers one result for all of them.
inline constexpr uint16_t kNotAnswered = 0xFFFFu;

// Engine positions in the record, in the record's order.
enum EngineSlot : uint8_t { kSlotCoE = 0, kSlotEoE, kSlotFoE, kSlotVoE, kSlotAoE, kSlotSoE, kSlotCount };

struct ProtocolTable;

struct Areas {
  uint16_t sendStart;
  uint16_t sendLength;
  uint16_t recvStart;
  uint16_t recvLength;
};

}  // namespace ravn::mailbox

// Fields in the order of the data model; the table and the owner id follow.
struct tagEcatMailBox {
  tagEcatMaster* master;
  struct tagEcatSlave* slave;
  ravn::mailbox::Areas active;
  ravn::mailbox::Areas standard;
  ravn::mailbox::Areas bootstrap;
  uint32_t pollTimeMs;
  uint16_t statusBitAddr;  // 0xFFFF until set
  uint32_t protocols[ravn::mailbox::kMaxProtocols];
  uint8_t protocolCount;
  // init commands per protocol (owned, records and arrays)
  tagEcatMailboxInitCmd** coeInitCmds;
  uint16_t coeInitCmdCount;
  tagEcatMailboxInitCmd** eoeInitCmds;
  uint16_t eoeInitCmdCount;
  tagEcatMailboxInitCmd** aoeInitCmds;
  uint16_t aoeInitCmdCount;
  tagEcatMailboxSoEInitCmd** soeInitCmds;
  uint16_t soeInitCmdCount;
  // protocol engines, EngineSlot order (CoE, EoE, FoE, VoE, AoE, SoE); NULL when absent
  void* engines[ravn::mailbox::kSlotCount];
  // failed-command iterator
  uint8_t failedProtocolPos;
  uint8_t failedTransitionPos;
  uint16_t failedCommandPos;
  uint8_t sendCounter;     // carried by the next telegram
  uint8_t receiveMarker;   // successor of the last accepted counter
  uint8_t repeatPending;
  uint8_t repeatValue;     // prepared activate byte, 0 = none
  uint64_t nextPollNs;     // monotonic
  uint8_t readEvent;       // set by the cyclic side: only through read_event / set_read_event
  uint16_t maxFrameSize;
  uint8_t* sendBuffer;     // the larger of standard and bootstrap send length
  uint8_t* receiveBuffer;  // the larger of the two receive lengths
  uint16_t writePieceCount;
  tagEcatMailboxPiece* writePieces;
  uint16_t readPieceCount;
  tagEcatMailboxPiece* readPieces;
  uint32_t paramFlags;  // ECAT_MAILBOX_PARAM_*
  uint8_t state;        // ECAT_MAILBOX_STATE_*
  uint8_t lastServed;   // EcatMailboxType, 0 none
  struct tagEcatError* error;
  uint8_t bootstrapActive;
  // the table the engines were made with: they are destroyed through it
  const ravn::mailbox::ProtocolTable* table;
  uint16_t ownerId;
  uint16_t sendBufferSize;
  uint16_t receiveBufferSize;
};

namespace ravn::mailbox {

// What a parse adapter gets; each row hands its engine the arguments its
// protocol takes.
struct ParseArgs {
  uint8_t* telegram;      // the header, service data behind it
  uint16_t areaLength;    // active area length of the direction
  uint16_t headerLength;  // the header's length field (within the area)
  uint8_t direction;      // the datagram's direction mark: 1 read, 2 write
};

// One protocol engine's operations (the contract every engine offers).
// Engines are opaque; every call gets the engine the row created.
struct ProtocolRow {
  uint8_t type;  // EcatMailboxType
  uint8_t slot;  // EngineSlot
  // the engine is handed the whole send buffer (CoE), else the place behind the header
  bool wholeBuffer;
  void* (*create)();  // NULL when out of memory (or when no engine exists yet)
  void (*set_owner)(void* engine, tagEcatMailBox* mailbox);
  void (*destroy)(void* engine);
  uint8_t (*priority)(void* engine);  // 0-254, 255 = nothing to do
  // place: where to build; room in: the room, out: the service data built;
  // request out: bit 1 write, bit 0 read
  EcatResult (*next)(void* engine, uint8_t* place, uint16_t* room, uint32_t* request);
  EcatResult (*parse)(void* engine, const ParseArgs& args);
  EcatResult (*drop_expired)(void* engine);
  EcatResult (*timeouts)(void* engine, uint8_t force);
  // binding at EcatMailBoxInit, once per listed entry (the engine may be NULL)
  void (*bind)(void* engine, tagEcatMailBox* mailbox);
  // before destroy, once per listed entry (the engine may be NULL)
  void (*unbind)(void* engine, tagEcatMailBox* mailbox);
  // init work held: 1 (NULL: never)
  uint8_t (*holds_init_work)(void* engine);
};

inline constexpr size_t kRowCount = 6;

// The rows in the order of the drop and time-out passes: CoE, EoE, FoE,
// SoE, VoE, AoE.
struct ProtocolTable {
  const ProtocolRow* rows[kRowCount];
};

// Each family's row; defined where its engine lives.
extern const ProtocolRow kCoERow;
extern const ProtocolRow kEoERow;
extern const ProtocolRow kFoERow;
extern const ProtocolRow kSoERow;
extern const ProtocolRow kVoERow;
extern const ProtocolRow kAoERow;

// The table in use. Tests may install one of their own for the duration of
// a test (before the ENI is loaded, since engines are made while loading;
// mailboxes keep the table they were made with); nullptr restores it.
const ProtocolTable& protocols();
void set_protocols(const ProtocolTable* table);

// The row of a type in a table, NULL for a type not in it.
const ProtocolRow* row_of(const ProtocolTable& table, uint8_t type);
// The table a mailbox's engines belong to.
const ProtocolTable& table_of(const tagEcatMailBox* mailbox);
inline void* engine_of(const tagEcatMailBox* mailbox, const ProtocolRow& row) { return mailbox->engines[row.slot]; }

// The read event: set by the cyclic side, read and cleared under ECAT_SLAVES_LOCK.
inline void set_read_event(tagEcatMailBox* mailbox) {
  std::atomic_ref<uint8_t>(mailbox->readEvent).store(1, std::memory_order_release);
}
inline bool read_event(tagEcatMailBox* mailbox) {
  return std::atomic_ref<uint8_t>(mailbox->readEvent).load(std::memory_order_acquire) != 0;
}
inline void clear_read_event(tagEcatMailBox* mailbox) {
  std::atomic_ref<uint8_t>(mailbox->readEvent).store(0, std::memory_order_release);
}

// Every entry that queues mailbox work calls this under ECAT_SLAVES_LOCK, in
// the same hold as the queueing: 0x8017 unless the mailbox thread runs and
// no stop is requested. The exit test's forced pass takes that lock after
// the stop request is visible, so work queued here is always confirmed.
EcatResult queue_allowed(tagEcatMaster* master);

// Mailbox deadlines: monotonic milliseconds cut to 32 bits; d has passed at
// t when (t - d) mod 2^32 lies in [1, 2^31 - 1].
uint32_t now_ms();
inline bool deadline_passed(uint32_t now, uint32_t deadline) {
  const uint32_t d = now - deadline;
  return d >= 1u && d <= 0x7FFFFFFFu;
}

// Slaves lock of the mailbox's master (the mailbox must be bound).
class SlavesLock {
 public:
  explicit SlavesLock(tagEcatMaster* master);
  ~SlavesLock();
  SlavesLock(const SlavesLock&) = delete;
  SlavesLock& operator=(const SlavesLock&) = delete;

 private:
  tagEcatMaster* master_;
};

// Small areas: records the error once (at binding and at each switch).
void report_small_areas(tagEcatMailBox* mailbox);
// Engines hold init work (asked through the table).
bool holds_init_work(tagEcatMailBox* mailbox);

}  // namespace ravn::mailbox

// Choice of the protocol to serve; a type not in the list answers 255.
uint8_t MailBoxGetHighPriority(tagEcatMailBox* mailbox);
uint8_t EcatMailboxGetProtocolPriority(tagEcatMailBox* mailbox, uint8_t type);

namespace ravn {

// What the slave needs of its mailbox.
tagEcatMaster* mailbox_master(tagEcatMailBox* mailbox);  // NULL until bound
void mailbox_set_read_event(tagEcatMailBox* mailbox);
tagEcatMailboxVoE* mailbox_voe(tagEcatMailBox* mailbox);  // NULL without VoE
struct tagEcatCoE* mailbox_coe(tagEcatMailBox* mailbox);  // NULL without CoE

}  // namespace ravn
