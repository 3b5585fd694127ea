/* Definitions of card API names in a module loaded before the card library:
 * the convenience layer's forwarders must reach these. Each records what it
 * was called with. */
#include <stdint.h>

#include "interposer.h"

static struct InterposedCall last;

const struct InterposedCall* interposed_last_call(void) { return &last; }

uint32_t EcatGetMasterState(void* hMaster, uint8_t* state) {
  ++last.calls;
  last.hMaster = hMaster;
  *state = 0x5A;
  return 0x1234;
}

uint32_t EcatRequestSlaveState(void* hMaster, uint16_t slave, uint8_t state) {
  ++last.calls;
  last.hMaster = hMaster;
  last.slave = slave;
  last.state = state;
  return 0x0007;
}

uint32_t EcatSetExternalCycleTime(void* hMaster, uint64_t cycleNs) {
  ++last.calls;
  last.hMaster = hMaster;
  last.cycleNs = cycleNs;
  return 0x8123;
}
