// autorun: starts the bus of every channel that has a stored configuration in
// its work directory (the same directory the remote card interface server
// stores a client's configuration in) and requests OP, one thread per channel.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ravn/api_ecat.h"

class pcie_autorun {
 public:
  // args: "autorun" [alias] [channel] [eni]; returns once every started
  // channel is done.
  pcie_autorun(int argc, char **argv);
  ~pcie_autorun();
  pcie_autorun(const pcie_autorun &) = delete;
  pcie_autorun &operator=(const pcie_autorun &) = delete;

  // 1 when the device could not be read or the alias or channel does not
  // exist, else 0.
  int exit_status() const { return status_; }

  // Fills the board table: alias -> channel -> configuration path ("" none).
  int32_t scanOnlineDev();
  static std::thread StartupMaster(int alias, int channel, std::string eni, uint32_t timeout_ms);
  static int32_t SwitchMasterState(ECAT_HANDLE handle, uint8_t state, uint32_t timeout_ms);

  const std::map<int, std::map<int, std::string>> &boards() const { return boards_; }

 private:
  int status_ = 0;
  std::map<int, std::map<int, std::string>> boards_;
  std::vector<std::thread> threads_;
};

namespace cardtool::autorun {

struct start {
  int alias;
  int channel;
  std::string eni;
};

// The channels the arguments choose (after the word) from the board table, in
// start order; *error gets the refusal text and the result is empty then.
std::vector<start> choose(const std::map<int, std::map<int, std::string>> &boards,
                          const std::vector<std::string> &args, std::string *error);

// "<work directory>/<board>_Alias<alias>/<channel>/config_file".
std::string config_path(const std::string &board_name, uint32_t alias, uint32_t channel);

}  // namespace cardtool::autorun
