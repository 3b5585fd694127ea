// The variables of the coupler fixture (tests/fixtures/eni/coupler_dio.xml)
// as its ENI gives them, with the fixed address of the slave that owns each.
#pragma once

#include <cstdint>

#include "ravn/master/pi_table.h"

namespace ravn::test {

struct CouplerVariable {
  const char* name;
  uint8_t direction;  // ECAT_PI_DIR_*
  uint16_t bitSize, bitOffset;
  uint16_t owner;
};

inline constexpr CouplerVariable kCouplerVariables[] = {
    {"Term 3 (EL1004).Channel 1.Input", ECAT_PI_DIR_INPUT, 1, 4, 1003},
    {"Term 3 (EL1004).Channel 2.Input", ECAT_PI_DIR_INPUT, 1, 5, 1003},
    {"Term 3 (EL1004).Channel 3.Input", ECAT_PI_DIR_INPUT, 1, 6, 1003},
    {"Term 3 (EL1004).Channel 4.Input", ECAT_PI_DIR_INPUT, 1, 7, 1003},
    {"Term 4 (IO16).Inputs.Word", ECAT_PI_DIR_INPUT, 16, 24, 1004},
    {"Term 2 (EL2004).Channel 1.Output", ECAT_PI_DIR_OUTPUT, 1, 0, 1002},
    {"Term 2 (EL2004).Channel 2.Output", ECAT_PI_DIR_OUTPUT, 1, 1, 1002},
    {"Term 2 (EL2004).Channel 3.Output", ECAT_PI_DIR_OUTPUT, 1, 2, 1002},
    {"Term 2 (EL2004).Channel 4.Output", ECAT_PI_DIR_OUTPUT, 1, 3, 1002},
    {"Term 4 (IO16).Outputs.Word", ECAT_PI_DIR_OUTPUT, 16, 8, 1004},
};

}  // namespace ravn::test
