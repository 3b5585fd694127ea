/* Globals an application may well have under names the host library also uses:
 * linked into a caller's program, they must not replace the library's own. */
#include <stdint.h>

long ops[64];

/* Would let every BAR1 offset through. */
int bar1_register_ok(void *handle, uint32_t offset) {
  (void)handle;
  (void)offset;
  return 1;
}

/* Would rewrite the ENI information's sizes. */
void logical_sizes(const void *handle, uint32_t *output, uint32_t *input) {
  (void)handle;
  *output = 12345;
  *input = 12345;
}
