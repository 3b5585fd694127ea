// The AoE engine's record and what its files (telegrams, fragmentation,
// init commands, the dictionary driver) share. Internal to the library and
// its tests.
#pragma once

#include <cstdint>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/osal.h"

struct tagEcatError;

namespace ravn::aoe {

// AMS header (behind the mailbox header), little-endian.
inline constexpr uint16_t kTargetNetId = 0;
inline constexpr uint16_t kTargetPort = 6;
inline constexpr uint16_t kSourceNetId = 8;
inline constexpr uint16_t kSourcePort = 14;
inline constexpr uint16_t kCommandId = 16;
inline constexpr uint16_t kStateFlags = 18;
inline constexpr uint16_t kDataLength = 20;
inline constexpr uint16_t kErrorCode = 24;
inline constexpr uint16_t kInvokeId = 28;
inline constexpr uint16_t kHeader = 32;
// The part of the header a packed request or answer carries (command id on).
inline constexpr uint16_t kHeaderTail = kHeader - kCommandId;
// Answers: result, then (Read, ReadWrite) length and data.
inline constexpr uint16_t kAnswerResult = kHeader;
inline constexpr uint16_t kAnswerLength = kHeader + 4;
inline constexpr uint16_t kAnswerData = kHeader + 8;

inline constexpr uint16_t kFlagResponse = 0x0001;
inline constexpr uint16_t kFlagFragment = 0x0002;
inline constexpr uint16_t kFlagRequest = 0x0004;

// Fixed parts of the requests.
inline constexpr uint32_t kReadBody = 12;
inline constexpr uint32_t kWriteBody = 12;
inline constexpr uint32_t kWriteControlBody = 8;
inline constexpr uint32_t kReadWriteBody = 16;

static_assert(kHeader == 32 && kHeaderTail == 16, "the 32-byte AMS header");
static_assert(kInvokeId + 4 == kHeader, "invoke id closes the header");
static_assert(kAnswerData == 40, "read data behind result and length");

enum EntryState : uint32_t { kDone = 0, kToSend = 1, kWaiting = 2 };

struct Entry {
  tagEcatAoECommand* record;
  uint32_t sent;
  uint32_t received;
  uint32_t invokeId;  // number << 16 | fragment
  uint32_t state;
  uint32_t timeoutMs;
  uint32_t deadline;
  Entry* next;
};

// The engine's own commands: an output fragmentation (the packed request)
// or an input reassembly (the collected answer). Freed by its callback.
struct Internal {
  tagEcatAoECommand record;
  EcatResult result;
  tagEcatMailboxAoENetId target;
  tagEcatMailboxAoENetId source;
  tagEcatMailboxAoE* engine;
  uint8_t* buffer;
  uint32_t length;    // bytes held (reassembly) or packed (fragmentation)
  uint32_t capacity;  // reassembly: bytes allocated
  uint8_t inFlight;   // fragmentation: a fragment awaits its confirmation
};

inline constexpr uint16_t kNoLevel = 0xFFFFu;

}  // namespace ravn::aoe

struct tagEcatMailboxAoE {
  tagEcatMailBox* owner;
  tagEcatError* error;
  ravn::aoe::Entry* entries;
  uint16_t count;
  ravn::aoe::Entry* activeHead;
  ravn::aoe::Entry* activeTail;
  ravn::aoe::Entry* freeHead;
  ravn::aoe::Entry* freeTail;
  tagEcatCriticalSection* lock;  // ECAT_MAILBOX_AOE_CMD_QUEUE, recursive
  uint16_t lastNumber;
  uint32_t defaultTimeoutMs;
  uint32_t pendingInit;
  uint8_t destroying;
};

namespace ravn::aoe {

class QueueLock {
 public:
  explicit QueueLock(tagEcatMailboxAoE* e) : lock_(e->lock) { EcatEnterCriticalSection(lock_); }
  ~QueueLock() { EcatLeaveCriticalSection(lock_); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

// Under the queue lock.
Entry* take_free(tagEcatMailboxAoE* e);
void give_back(tagEcatMailboxAoE* e, Entry* entry);
void append_active(tagEcatMailboxAoE* e, Entry* entry);
// A number no active entry uses (last + 1 ... last + 16); false when none.
bool next_number(tagEcatMailboxAoE* e, uint16_t* number);
void complete(Entry* entry, EcatResult result);
// Moves done entries to the free list.
void sweep(tagEcatMailboxAoE* e);
uint32_t timeout_of(tagEcatMailboxAoE* e, const tagEcatAoECommand* c);
Entry* find(tagEcatMailboxAoE* e, uint32_t invokeId);

// Fragmentation (aoe_fragments.cpp), under the queue lock.
// Turns a parent too large for one telegram into a fragment command (its
// entry); NULL when that cannot be done now (the parent stays queued).
Entry* start_output_fragmentation(tagEcatMailboxAoE* e, Entry* parent);
// Builds the next fragment of a fragment command.
EcatResult build_fragment(tagEcatMailboxAoE* e, Entry* entry, uint8_t* body, uint16_t room, uint16_t* built,
                          uint32_t* request);
bool is_fragment_command(const Entry* entry);
bool fragment_in_flight(const Entry* entry);
// The master's own fragment came back confirmed.
EcatResult fragment_confirmed(Entry* entry);
// A slave's fragment appended to a reassembly.
EcatResult append_fragment(tagEcatMailboxAoE* e, Entry* entry, const uint8_t* body, uint32_t length);
// A reassembly took the slave's fragment of that number already (it waits
// for the next one).
bool fragment_taken(tagEcatMailboxAoE* e, uint32_t invokeId);
// One telegram of any length (reassembled answers may pass 64 KiB).
EcatResult parse(tagEcatMailboxAoE* e, const uint8_t* body, uint32_t length, uint16_t valid);
// Queues a checked record: 7, 0x8001 or 0x803F.
EcatResult enqueue(tagEcatMailboxAoE* e, tagEcatAoECommand* c);

// The request body (behind the header) of a record; its length, 0 for an
// unknown command.
uint32_t request_body(const tagEcatAoECommand* c, uint8_t* out);
uint32_t request_body_length(const tagEcatAoECommand* c);

}  // namespace ravn::aoe

extern "C" {
EcatResult EcatMailBoxAoECreateInputFragmentationEntry(tagEcatMailboxAoE* engine, const uint8_t* body,
                                                        ravn::aoe::Entry** entry);
void EcatAoEFragmentationCmdCallback(tagEcatAoECommand* command, void* user);
void EcatAoEOutputFragmentationCmdCallback(tagEcatAoECommand* command, void* user);
}
