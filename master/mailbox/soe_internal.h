// The SoE engine's record, shared by its telegram and init-command files.
// Internal to the library and its tests.
#pragma once

#include <cstdint>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/osal.h"

struct tagEcatError;

namespace ravn::soe {

// SoE header (behind the mailbox header): byte 0 opcode (bits 0-2),
// incomplete (3), error (4), drive (5-7); byte 1 element flags; u16 IDN, or
// the fragments left while incomplete; data from byte 4.
inline constexpr uint16_t kHeader = 4;
inline constexpr uint8_t kIncomplete = 0x08;
inline constexpr uint8_t kError = 0x10;
inline constexpr uint8_t kDriveShift = 5;

enum Opcode : uint8_t {
  kReadRequest = 1,
  kReadResponse = 2,
  kWriteRequest = 3,
  kWriteResponse = 4,
  kNotification = 5,
  kSlaveInfo = 6,
};

enum EntryState : uint32_t { kDone = 0, kToSend = 1, kWaiting = 2 };

struct TxEntry {
  tagEcatSoECommand* record;
  uint8_t driveNo;
  uint16_t idn;
  uint8_t abort;
  uint8_t opcode;
  uint32_t room;      // read: the caller's room
  uint32_t sent;      // write: data bytes sent
  uint32_t received;  // read: data bytes received (also past the room)
  uint16_t fragmentsLeft;
  uint8_t fragmenting;  // read: an incomplete answer came
  uint32_t state;
  uint32_t timeoutMs;
  uint32_t deadline;
};

struct RxEntry {
  uint8_t driveNo;
  uint8_t elementFlags;
  uint16_t idn;
  uint16_t notification;  // a notification's two bytes
  uint8_t* data;          // an emergency's bytes (owned)
  uint32_t length;
};

// Positions count modulo twice the size, so they wrap with the slots.
struct Ring {
  RxEntry* slots;
  uint16_t size;
  uint32_t read;
  uint32_t write;
  tagEcatCriticalSection* lock;
  tagEcatSoECommand* reader;  // the registered reader, NULL when none
  uint32_t readerDeadline;
};

}  // namespace ravn::soe

struct tagEcatMailboxSoE {
  tagEcatMailBox* owner;
  tagEcatError* error;
  ravn::soe::TxEntry* tx;
  uint16_t txSize;
  uint32_t txRead;
  uint32_t txWrite;
  tagEcatCriticalSection* txLock;  // ECAT_MAILBOX_SOE_CMD_TX_QUEUE
  uint32_t defaultTimeoutMs;
  ravn::soe::Ring notifications;  // ECAT_MAILBOX_SOE_CMD_RX_NOTIFY_QUEUE
  ravn::soe::Ring emergencies;    // ECAT_MAILBOX_SOE_CMD_RX_EMERG_QUEUE
  uint32_t pendingInit;
  uint8_t destroying;
};

namespace ravn::soe {

class Lock {
 public:
  explicit Lock(tagEcatCriticalSection* lock) : lock_(lock) { EcatEnterCriticalSection(lock_); }
  ~Lock() { EcatLeaveCriticalSection(lock_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

// Takes a registered reader back (its caller gave up): true when it was
// still registered, and is then never served.
bool withdraw_reader(tagEcatMailboxSoE* engine, const tagEcatSoECommand* command);
// A notification or emergency that served a reader whose caller never took
// it goes back to the front of its ring (false: a full ring keeps the newer).
bool give_back(tagEcatMailboxSoE* engine, const tagEcatSoECommand* command);
// A telegram of the slave was lost for good (a gap in the mailbox counter).
void telegram_lost(tagEcatMailboxSoE* engine);

}  // namespace ravn::soe
