// framegrab: streams the frames a card master records into a local pcap
// file over the master's RPC protocol, reconnecting when the link drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// The connection of the program.
struct ecat_ctrl {
  ecat_ctrl(const char *address, uint32_t port) : address(address), port(port) {}
  ~ecat_ctrl() { stop(); }
  ecat_ctrl(const ecat_ctrl &) = delete;
  ecat_ctrl &operator=(const ecat_ctrl &) = delete;
  // Frees the master reference and stops the client, if there are any.
  int stop();

  std::string address;
  uint32_t port;
  uint16_t connect_id = 0xFFFF;  // 0xFFFF: no connection
  void *hMaster = nullptr;
};

// The capture: opens "wireshark" on slave 0xFFFF, writes the recording
// parameters and appends the stream to <adapter>_record_<time>.pcap until the
// card's capture ends or a stop is requested. 0, or the failing code.
int wireshark_test(ecat_ctrl &ecat, const std::string &net_name, uint32_t max_size, uint32_t save_remote);
// Prints speed and size every second while connected, until *stop.
void wireshark_printf(const std::atomic<bool> *stop, const std::atomic<bool> *connected,
                      const std::atomic<uint32_t> *total, uint32_t ring_size);
// Saves the master's configuration text into "device_eni.xml".
int EcatLoadEniFile(uint16_t connect_id, void *hMaster);

namespace framegrab {

inline constexpr uint16_t kRecorderSlave = 0xFFFF;
inline constexpr uint32_t kDefaultMaxSize = 16777216;
inline constexpr int kCannotCreateFile = 32848;  // 0x8050

// The usage text: nine lines, no newline at the end.
const char *usage_text();
// A number in automatic base: decimal, 0x hexadecimal, 0 octal.
uint32_t parse_number(const char *text);
// An adapter name from the card, narrowed to a byte string that can only
// name a file in the working directory.
std::string narrow_adapter_name(const uint16_t *name);
// <adapter>_record_<local time %Y%m%d%H%M%S>.pcap
std::string capture_file_name(const std::string &adapter, std::time_t when);

// The clock the file name is taken from; tests set a fixed one.
using clock_fn = std::time_t (*)();
void set_clock(clock_fn clock);

// Ends the capture in order at its next step (SIGINT, SIGTERM).
void request_stop();
bool stop_requested();

// While it lives, SIGINT and SIGTERM request the stop instead of ending the
// process. Made before any other thread, so that all of them inherit the
// blocked signals and only its own thread takes them.
class stop_on_signals {
 public:
  stop_on_signals();
  ~stop_on_signals();
  stop_on_signals(const stop_on_signals &) = delete;
  stop_on_signals &operator=(const stop_on_signals &) = delete;

 private:
  struct impl;
  impl *impl_;
};

}  // namespace framegrab
