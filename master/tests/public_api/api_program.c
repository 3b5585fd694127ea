/* A card program in C: it includes the card API's one header, links the
 * shared library alone, and takes a master through the calls that need no
 * wire. Exit 0 when every answer is the expected one. */
#include <stdio.h>
#include <stdlib.h>

#include "ravn/master/api.h"

static int failures = 0;

static void expect(const char* what, EcatResult got, EcatResult want) {
  if (got != want) {
    fprintf(stderr, "%s: 0x%04X, expected 0x%04X\n", what, (unsigned)got, (unsigned)want);
    ++failures;
  }
}

int main(void) {
  uint32_t version = 0;
  void* master = NULL;
  uint8_t state = 0;
  char text[64];
  uint32_t length = 0;
  tagEcatStatistics statistics;

  setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
  expect("version", EcatGetMasterVersion(&version, NULL), 0);
  expect("version value", version, 0x00010006u);
  expect("create", EcatCreateMaster(&master), 0);
  expect("state before a configuration", EcatGetMasterState(master, &state), 0x8007);
  expect("statistics before connect", EcatGetStatistics(master, &statistics), 0x8008);
  expect("message", EcatGetErrorMessage(0x8002, text, sizeof text, &length), 0);
  expect("free", EcatFreeMaster(master), 0);
  expect("freed handle", EcatGetMasterState(master, &state), 0x8002);
  expect("teardown", EcatMqelDestroy(), 0);
  return failures == 0 ? 0 : 1;
}
