// The bus and environment report: the driver, every board and its channels,
// then, once the user presses Enter, the bus and every slave of every channel.
// It only reads: each channel is opened, queried and closed again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class pcie_tests {
 public:
  // The arguments are not used.
  pcie_tests(int argc, char **argv);
  // The environment's failing status (the program exits with it), else 0.
  int exit_status() const { return status_; }

 private:
  int status_ = 0;
};

// Prints the driver and every board; fills alias -> channel count, the first
// board enumerated keeping an alias. 0 or the first failing status.
int32_t EnvironmentMsg(std::map<unsigned char, unsigned char> *pcieCardMsg);
// Prints one channel's bus and slaves. 0 or the first failing status.
int32_t EcatBusMsg(uint8_t alias, int8_t channel);

namespace cardtool::report {

// The texts of the set bits of a bus status word, in table order, unseparated.
std::string bus_status_texts(uint32_t status);

}  // namespace cardtool::report
