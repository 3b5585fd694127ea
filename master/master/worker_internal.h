// What the worker pass, the scan and the port supervision share, and the
// services of other parts they call that have no header of their own yet.
#pragma once

#include <stdint.h>

#include "ravn/master/diagnostics.h"
#include "ravn/master/identify.h"
#include "ravn/master/master.h"
#include "ravn/master/worker.h"

struct tagEcatSlave;

// The port pass's collection: slaves that get AUTO_CLOSE written.
struct tagEcatPortCheckContext {
  tagEcatMaster* master;
  uint16_t index;      // current detected index
  uint8_t* values;     // value to write to 0x0101, per collected slave
  uint16_t* positions; // detected position, per collected slave
  uint16_t fill;
};

extern "C" {

uint8_t EcatMasterCheckPortLink(tagEcatPortCheckContext* context, struct tagEcatSlave* previous,
                                uint16_t previousOutPort, struct tagEcatSlave* slave, uint8_t dlHigh,
                                uint16_t threshold);
uint8_t EcatMasterWalkPortLinks(tagEcatMaster* master, tagEcatPortCheckContext* context);

}  // extern "C"

namespace ravn::worker {

inline constexpr EcatResult kNotDue = 0x8003;
inline constexpr EcatResult kOutOfRange = 0x8040;
inline constexpr uint32_t kUncounted = 0xFFFFFFFFu;
inline constexpr uint16_t kNoPosition = 0xFFFF;
inline constexpr uint16_t kLostSaturation = 0xF000;
inline constexpr uint16_t kPortMark = 0x8000;

// Low 32 bits of CLOCK_MONOTONIC in ms, compared in wrap-around arithmetic.
uint32_t now_ms();
inline bool after(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) > 0; }

// DL status high byte: loop of port p closed, communication on port p.
inline bool loop_closed(uint8_t s, unsigned port) { return (s >> (2 * port) & 1u) != 0; }
inline bool communicates(uint8_t s, unsigned port) { return (s >> (2 * port) & 2u) != 0; }

// The slave record behind a detected entry, or null.
struct tagEcatSlave* entry_slave(tagEcatMaster* master, uint16_t index);
// Marks a slave offline as the link check and the offline state do.
void mark_offline(struct tagEcatSlave* slave);
// Every configured slave's DL status forgotten.
void reset_dl_statuses(tagEcatMaster* master);
// The port pass of a scan: 0 nothing written, 0x8003 AUTO_CLOSE written,
// 0x8001 no memory for the lists.
EcatResult port_pass(tagEcatMaster* master);
// The text of a first-link-down port code.
const char* port_code_text(uint8_t code);

}  // namespace ravn::worker
