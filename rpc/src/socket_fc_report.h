// The framework's error globals, written by every worker of the process.
#pragma once

#include <cstdint>

namespace ravn::rpc {

void set_socket_error(uint32_t error);
uint32_t socket_error();
// printf-style text into szError, under one lock.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ravn::rpc
