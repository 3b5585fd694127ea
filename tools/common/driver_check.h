// Whether the host library has a card driver to ask: the kernel's management
// node, or the simulated driver's folder. A tool whose open failed asks this
// first, so "no driver" is not reported as the library's code for a node
// that is not there.
#pragma once

#include <string>

namespace tool_args {

// Empty when a driver is there; else one line naming what was looked at and
// why it cannot serve, e.g. "no card driver: /dev/ravnbus does not exist and
// RAVN_SIM_DIR is not set".
std::string missing_driver();

// Prints the line of missing_driver() on standard error, prefixed with the
// program's name, when there is one; true then. A tool asks before its first
// library call, so that this one line is all it says of a missing driver.
bool report_missing_driver();

}  // namespace tool_args
