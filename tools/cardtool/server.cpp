#include "server.h"

#include <cstdio>
#include <cstdlib>

#include "wait_input.h"

namespace cardtool {

server_mode::mivo_server::~mivo_server() {
  if (handle)
    MIVO_Close(handle);
  handle = nullptr;
  std::printf("mivo_server exit.\n");
  std::fflush(stdout);
}

server_mode::server_mode(int argc, char **argv) : m_bridge(argc, argv) {
  char text[64];
  std::snprintf(text, sizeof text, "tcp_server=%d", static_cast<int>(m_server.port));
  if (const int32_t rc = MIVO_Open(text, m_server.workers, &m_server.handle); rc != 0) {
    // Mostly a taken port: say which listener failed, beside the terse line below.
    std::fprintf(stderr,
                 "cardtool: cannot serve the remote card interface on TCP port %d (error %d)\n",
                 static_cast<int>(m_server.port), static_cast<int>(rc));
    std::printf("MIVO_Open error.\r\n");
    std::fflush(stdout);
    // The board threads must not outlive the program.
    linkbridge_stop();
    std::exit(1);
  }
  linkbridge_detail::wait_key_or_signal([](int c) { return c == 'q'; });
}

int run_server(int argc, char **argv) {
  server_mode mode(argc, argv);
  return 0;
}

}  // namespace cardtool
