// The mailbox a simulated slave offers through its SM0 (master to slave) and
// SM1 (slave to master) areas, and the servers that answer it, one per
// mailbox type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ravnsim::segment::mailbox {

inline constexpr size_t HEADER = 6;  // length, address, channel/priority, type/counter

// Mailbox types (header byte 5, bits 0-3).
inline constexpr uint8_t TYPE_ERROR = 0;
inline constexpr uint8_t TYPE_AOE = 1;
inline constexpr uint8_t TYPE_EOE = 2;
inline constexpr uint8_t TYPE_COE = 3;
inline constexpr uint8_t TYPE_FOE = 4;
inline constexpr uint8_t TYPE_SOE = 5;
inline constexpr uint8_t TYPE_VOE = 15;

// Codes of the error reply (type 0, service 0x0001).
inline constexpr uint16_t ERROR_SERVICE = 0x0001;
inline constexpr uint16_t ERR_SYNTAX = 0x0001;
inline constexpr uint16_t ERR_UNSUPPORTED_PROTOCOL = 0x0002;
inline constexpr uint16_t ERR_INVALID_CHANNEL = 0x0003;
inline constexpr uint16_t ERR_SERVICE_NOT_SUPPORTED = 0x0004;
inline constexpr uint16_t ERR_INVALID_HEADER = 0x0005;
inline constexpr uint16_t ERR_SIZE_TOO_SHORT = 0x0006;
inline constexpr uint16_t ERR_NO_MORE_MEMORY = 0x0007;
inline constexpr uint16_t ERR_INVALID_SIZE = 0x0008;

inline uint8_t type_of(const std::vector<uint8_t> &message) {
  return message.size() >= HEADER ? message[5] & 0x0F : 0;
}
inline uint8_t counter_of(const std::vector<uint8_t> &message) {
  return message.size() >= HEADER ? (message[5] >> 4) & 0x07 : 0;
}

// A server gets the slave's index and one request (header and data, as long
// as its header says) and appends zero or more whole replies (header and
// data). The slave stamps each reply with its own counter. A reply longer than
// the read mailbox becomes the error reply "no more memory".
using server = std::function<void(size_t slave, const std::vector<uint8_t> &request,
                                  std::vector<std::vector<uint8_t>> &replies)>;

// Answers every request with itself: the same type, address and data.
server echo_server();

// The error reply with code, without its counter.
std::vector<uint8_t> error_reply(uint16_t code);

}  // namespace ravnsim::segment::mailbox
