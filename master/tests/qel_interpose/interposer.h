/* What the interposed definitions were last called with. */
#ifndef QEL_INTERPOSER_H
#define QEL_INTERPOSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct InterposedCall {
  uint32_t calls;
  void* hMaster;
  uint16_t slave;
  uint8_t state;
  uint64_t cycleNs;
};

const struct InterposedCall* interposed_last_call(void);

#ifdef __cplusplus
}
#endif

#endif
