// The CoE engine's record and what its files (SDO transfers, aborts and
// emergencies, SDO information) and the slave's emergency readers share.
// Internal to the library and its tests.
#pragma once

#include <cstdint>

#include "ravn/master/coe.h"

struct tagEcatSlave;

namespace ravn::coe {

inline constexpr uint16_t kAppRingSize = 32;  // 31 usable
inline constexpr uint16_t kInitRingSize = 8;  // 7 usable
inline constexpr uint32_t kDefaultTimeoutMs = 1000;
// The transferred count is 16 bits and this value marks an unanswered
// upload initiate: no transfer is longer.
inline constexpr uint16_t kUploadUnanswered = 0xFFFFu;
inline constexpr uint32_t kMaxTransfer = 0xFFFEu;

inline constexpr uint8_t kPriorityInit = 0;
inline constexpr uint8_t kPriorityApp = 254;
inline constexpr uint8_t kNoWork = 255;

enum Ring : uint32_t { kNoRing = 0, kInitRing = 1, kAppRing = 2 };
enum ObjectState : uint8_t { kToSend = 0, kAwaiting = 1 };

// Byte offsets from the mailbox header.
inline constexpr uint16_t kCoEHeader = 6;
inline constexpr uint16_t kCommand = 8;
inline constexpr uint16_t kIndex = 9;
inline constexpr uint16_t kSubIndex = 11;
inline constexpr uint16_t kExpeditedData = 12;  // also the complete size and the abort code
inline constexpr uint16_t kNormalData = 16;
inline constexpr uint16_t kSegmentData = 9;
// Service data (from the CoE header) of every SDO telegram at least.
inline constexpr uint16_t kMinService = 10;

// CoE services (bits 12-15 of the CoE header).
inline constexpr uint8_t kServiceEmergency = 1;
inline constexpr uint8_t kServiceRequest = 2;
inline constexpr uint8_t kServiceResponse = 3;
inline constexpr uint8_t kServiceInfo = 8;

}  // namespace ravn::coe

// One queued transfer, fields in the order of the data model.
struct tagEcatCoEQueued {
  uint32_t timeoutMs;
  uint8_t kind;
  uint16_t index;
  uint8_t subIndex;
  uint8_t* data;
  uint32_t capacity;
  uint32_t length;
  uint16_t transferred;
  uint32_t segment;  // the toggle of segment n is (n - 1) & 1
  // SDO information (filled by its queueing)
  uint16_t infoListType;
  uint16_t infoIndex;
  uint8_t infoSubIndex;
  uint8_t infoValueInfo;
  uint8_t* infoCollected;
  uint32_t infoCollectedLength;
  // The fragments-left count of the last fragment taken, once one was.
  uint16_t infoFragmentsLeft;
  uint8_t infoFragmentTaken;
  uint8_t priority;
  uint32_t deadline;
  uint8_t state;  // ravn::coe::ObjectState
  void* requester;        // application ring: the caller's record
  uint16_t initPosition;  // init ring: the command's position
  // The engine allocated `data`: it goes back to the caller (a plain upload)
  // or is freed when the object finishes.
  uint8_t ownsData;
};

struct tagEcatCoE {
  tagEcatCoEQueued app[ravn::coe::kAppRingSize];
  uint16_t appRead;
  uint16_t appWrite;
  tagEcatCoEQueued init[ravn::coe::kInitRingSize];
  uint16_t initRead;
  uint16_t initWrite;
  uint32_t activeRing;  // ravn::coe::Ring
  struct tagEcatError* error;
  struct tagEcatMailBox* owner;
};

namespace ravn::coe {

const char* kind_name(uint32_t kind);

// Little-endian fields of the telegrams.
namespace bytes {
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace bytes

inline bool is_info(uint32_t kind) {
  return kind == ECAT_COE_SDO_INFO_OD_LIST || kind == ECAT_COE_SDO_INFO_OD_DESCRIPTION ||
         kind == ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION;
}

// The application ring's free slot, reset; NULL when 31 objects wait. The
// object counts once app_commit has run.
tagEcatCoEQueued* app_slot(tagEcatCoE* engine);
void app_commit(tagEcatCoE* engine);
// A telegram of the slave was lost for good (a gap in the mailbox counter):
// an SDO-information answer being collected ends with an error.
void telegram_lost(tagEcatCoE* engine);
// Takes a caller's object out of the application ring without confirming it
// (the caller stopped waiting); its data and collected answers are freed.
// False when no object of that requester is queued. Under ECAT_SLAVES_LOCK.
bool withdraw(tagEcatCoE* engine, const void* requester);

// The SDO information service (coe_info.cpp).
namespace info {
// A service-8 telegram for the active object.
EcatResult dispatch(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength, uint16_t wkc,
                    tagEcatCoEQueued* object, int8_t own);
EcatResult build(tagEcatCoE* engine, uint8_t* telegram, tagEcatCoEQueued* object, uint16_t* room);
// Frees what was collected and confirms the requester once.
void confirm(tagEcatCoEQueued& object, EcatResult result);
// Confirms the requester of a request of that kind (one no longer queued).
void confirm_requester(uint32_t kind, void* requester, EcatResult result);
}  // namespace info

// What the abort and emergency file needs of the transfers.
tagEcatSlave* slave_of(tagEcatCoE* engine);
uint16_t station_of(tagEcatCoE* engine);

// The slave's emergency store, read under ECAT_SLAVES_LOCK (taken here).
// The count of stored emergencies.
uint16_t emergency_count(tagEcatSlave* slave);
// The oldest one into *out (0), 2 when none is stored; remove: the rest move up.
EcatResult emergency_oldest(tagEcatSlave* slave, tagEcatEmgMessage* out, bool remove);

}  // namespace ravn::coe
