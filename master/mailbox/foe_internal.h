// The FoE engine's record and what its two files (the mailbox face with the
// protocol object, and the client face) share. Internal to the library and
// its tests.
#pragma once

#include <cstdint>

#include "ravn/master/mailbox_foe.h"

struct tagEcatError;
struct tagEcatSyncEvent;

namespace ravn::foe {

// Opcodes (telegram byte 0 behind the mailbox header).
enum Opcode : uint16_t { kNone = 0, kRRQ = 1, kWRQ = 2, kData = 3, kAck = 4, kErr = 5, kBusy = 6 };

// The FoE header: opcode, reserved, one u32.
inline constexpr uint16_t kHeader = 6;
// Mailbox header and FoE header: what a DATA packet leaves of an area.
inline constexpr uint16_t kOverhead = 12;
inline constexpr uint16_t kMaxName = 255;
inline constexpr uint32_t kRingAreas = 5;

inline constexpr uint16_t kReadRequested = 0x10;
inline constexpr uint16_t kReadRunning = 0x20;
inline constexpr uint16_t kWriteRequested = 0x40;
inline constexpr uint16_t kWriteRunning = 0x80;
inline constexpr uint16_t kAccepted = 0x01;
inline constexpr uint16_t kFinishing = 0x08;
inline constexpr uint16_t kFailed = 0x8000;

inline constexpr EcatResult kTryAgain = 9;
inline constexpr EcatResult kNotEnough = 0x8041;  // also: the transfer failed (close)
inline constexpr EcatResult kNameTooLong = 0x8027;
inline constexpr EcatResult kOpenFailed = 0x8050;
inline constexpr EcatResult kNotWritable = 0x8051;
inline constexpr EcatResult kNotReadable = 0x8052;
inline constexpr uint32_t kForceRemoveCode = 5;

// The text of an FoE error code, "Unknown error." for others.
const char* error_text(uint32_t code);

// Under the FoE lock: fails the transfer when it waited on the slave longer
// than the transfer time-out. True when it failed it.
bool apply_timeout(tagEcatMailboxFoE* engine);

// Takes the FoE lock: whether the engine's transfer in that direction
// (ECAT_FOE_OPEN_READ or _WRITE) ended on the transfer time-out, one that is
// due now applied first.
bool timed_out(tagEcatMailboxFoE* engine, uint16_t direction);

// Takes the FoE lock: fails a transfer still requested or running, as a
// stop's forced pass does. True when it failed one.
bool force_end(tagEcatMailboxFoE* engine);

// Under the FoE lock: the engine has something for the slave's mailbox (a
// request, an ACK with room, a DATA with its bytes, or a poll), so the
// transfer waits on the slave rather than on the client.
bool waits_on_slave(const tagEcatMailboxFoE* engine);

// Under the FoE lock: n bytes into the ring at the written count, or out of
// it at `count` (taken or peek), which advances.
void ring_put(tagEcatMailboxFoE* engine, const uint8_t* src, uint32_t n);
void ring_take(tagEcatMailboxFoE* engine, uint64_t& count, uint8_t* dst, uint32_t n);

// Holds the engine's FoE lock (nothing while unbound).
class Lock {
 public:
  explicit Lock(tagEcatMailboxFoE* engine);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  struct tagEcatCriticalSection* section_;
};

// Wakes the client; records `what` when the wake fails.
void wake(tagEcatMailboxFoE* engine, const char* what);

}  // namespace ravn::foe

// Fields in the order of the data model; the time-out's step time, the
// acceptance mark and the failed transfer's word follow.
struct tagEcatMailboxFoE {
  struct tagEcatMailBox* owner;
  struct tagEcatError* error;
  uint16_t opcode;  // ravn::foe::Opcode to build next, 0 = no transfer
  uint16_t reserved;
  uint32_t packetNumber;  // the password until the request is built
  uint32_t expected;
  char name[256];
  uint16_t access;
  struct tagEcatCriticalSection** lock;  // the master's ECAT_FOE_LOCK slot
  struct tagEcatSyncEvent* event;
  uint8_t* ring;
  uint32_t ringSize;
  uint16_t state;
  // 64-bit counts: the position is count mod ring size, which would jump at a 32-bit wrap
  uint64_t written;
  uint64_t taken;
  uint64_t peek;
  uint8_t savedCounter;
  uint8_t counterSaved;
  uint8_t repeat;
  uint8_t poll;
  uint8_t lastPacket;
  uint8_t busy;
  uint32_t stepMs;   // monotonic ms of the last step change
  uint8_t accepted;  // the slave accepted this transfer's request
  // What the client calls answer for the failed transfer instead of their
  // own words (0: those): ECAT_E_TIMEOUT when the slave stopped answering.
  EcatResult failure;
};
