// The state tables the state machine and the scan share.
#include <cstdint>

#include "ravn/master/diagnostics.h"

namespace {

// Index order of the tables: BOOT, INIT, PREOP, SAFEOP, OP, then INIT, PREOP,
// SAFEOP with their done mark. -1 for any other byte.
int table_index(uint8_t state) {
  switch (state) {
    case 0x03: return 0;
    case 0x01: return 1;
    case 0x02: return 2;
    case 0x04: return 3;
    case 0x08: return 4;
    case 0x81: return 5;
    case 0x82: return 6;
    case 0x84: return 7;
    default: return -1;
  }
}

// A plain state first goes through its own init commands (II, PP, SS: the
// marked answer); a marked one moves on.
constexpr uint8_t kNext[8][8] = {
    /* BOOT   */ {0, 1, 1, 1, 1, 1, 1, 1},
    /* INIT   */ {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81},
    /* PREOP  */ {1, 1, 0x82, 0x82, 0x82, 1, 0x82, 0x82},
    /* SAFEOP */ {1, 1, 2, 0x84, 0x84, 1, 2, 0x84},
    /* OP     */ {1, 1, 2, 4, 0, 1, 2, 4},
    /* 0x81   */ {3, 0, 2, 2, 2, 0, 2, 2},
    /* 0x82   */ {1, 1, 0, 4, 4, 1, 0, 4},
    /* 0x84   */ {1, 1, 2, 0, 8, 1, 2, 0},
};

constexpr uint8_t kCommon[5][5] = {
    /* BOOT   */ {3, 1, 1, 1, 1},
    /* INIT   */ {1, 1, 1, 1, 1},
    /* PREOP  */ {1, 1, 2, 2, 2},
    /* SAFEOP */ {1, 1, 2, 4, 4},
    /* OP     */ {1, 1, 2, 4, 8},
};

// Rank for comparing: BOOT, INIT, PREOP, SAFEOP, OP, then every other value.
int rank(uint8_t nibble) {
  const int i = table_index(nibble);
  return i < 0 || i > 4 ? 5 : i;
}

}  // namespace

extern "C" {

RAVN_EXPORT uint8_t EcatMasterGetNextTransitionState(uint8_t current, uint8_t target) {
  const int c = table_index(current);
  const int t = table_index(target);
  return c < 0 || t < 0 ? 0 : kNext[c][t];
}

RAVN_EXPORT uint8_t EcatMasterGetStateMachine(uint8_t a, uint8_t b) {
  const int i = table_index(a);
  const int j = table_index(static_cast<uint8_t>(b & 0x0F));
  if (i < 0 || i > 4 || j < 0 || j > 4) return 1;
  return kCommon[i][j];
}

RAVN_EXPORT int32_t EcatMasterCompareStates(int32_t a, int32_t b) {
  const auto x = static_cast<uint8_t>(a & 0x0F);
  const auto y = static_cast<uint8_t>(b & 0x0F);
  if (x == y) return 0;
  const int rx = rank(x);
  const int ry = rank(y);
  if (rx == ry) return 0;  // two different values outside the five states
  return rx < ry ? -1 : 1;
}

}  // extern "C"
