// cardtool's server mode: the bridge, then the remote card interface server
// on TCP port 5200, both running until "q" arrives on standard input.
#pragma once

#include <cstdint>

#include "linkbridge.h"
#include "ravn/mivo.h"

namespace cardtool {

class server_mode {
 public:
  struct mivo_server {
    __MIVO_IMPL *handle = nullptr;
    uint16_t port = 5200;
    uint16_t workers = 10;
    ~mivo_server();
  };

  // Runs the whole mode; ends the program with status 1 when the server
  // cannot be opened.
  server_mode(int argc, char **argv);

 private:
  // Members are destroyed in reverse: the server closes before the bridge stops.
  linkbridge m_bridge;
  mivo_server m_server;
};

int run_server(int argc, char **argv);

}  // namespace cardtool
