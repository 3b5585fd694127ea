/*
 * Builds mailbox answers: a server that returns each request unchanged, and a ten-byte error
 * message whose length field, 4, counts the service and code words.
 */
#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::mailbox {

server echo_server() {
  return [](size_t, const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies) {
    replies.push_back(request);
  };
}

std::vector<uint8_t> error_reply(uint16_t code) {
  return {4, 0, 0, 0, 0, TYPE_ERROR, uint8_t(ERROR_SERVICE), uint8_t(ERROR_SERVICE >> 8),
          uint8_t(code), uint8_t(code >> 8)};
}

}  // namespace ravnsim::segment::mailbox
