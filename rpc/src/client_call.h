// ExecuteRPCCommandEx with its value pointers as an array: the client API's
// members build their value lists at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ravn/rpc/rpc_types.h"

namespace ravn::rpc {

uint32_t ExecuteRPCValues(uint16_t id, const char* name, _ECAT_VALUE* const* values, size_t count);

}  // namespace ravn::rpc
