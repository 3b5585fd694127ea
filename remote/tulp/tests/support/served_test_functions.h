// Three served functions for the registry tests: "_ping" (no arguments), "_echo"
// (u32, string view) -> (i32, std::string) and "_count", which keeps a counter in user-data
// slot 3.
#pragma once

#include <array>
#include <cstdint>

#include "tulp/reflection.h"

namespace served_test {

struct counter {
  uint32_t count = 0;
};
constexpr unsigned counter_slot = 3;

// The family's factories, for a server to reference.
extern const std::array<tulp::reflect_factory, 3> factories;

}  // namespace served_test
