// The card firmware's console: the text commands a host sends with
// EcatRunCommand ("word a1,a2,..."; blanks also part the arguments when no
// comma does). Each row names its arguments as "name:type[=default]"; the
// console parses them from that signature and answers with text lines.
// Bus and slave commands run on the channel's back-end, so the master
// back-end answers them through the card API and the scripted one from its
// model; what a back-end cannot model answers 0x8004. The rest is the
// firmware's own: settings it keeps (debug switches, port count), a flash
// image and PHY registers of its own, memory and timer self-tests, the
// card files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

namespace ravnsim::card {

struct console_answer {
  uint32_t result = 0;  // 0 or a card result
  std::string text;     // lines ending "\r\n"
};

// What the console reaches beyond the back-end.
struct console_target {
  backend *bus = nullptr;
  // A bus run with the ENI at `eni` (a card file), and a bus stop.
  std::function<uint32_t(const std::filesystem::path &eni)> run;
  std::function<void()> stop;
  // A card file's path; none for a name that would leave the card's folder.
  std::function<std::optional<std::filesystem::path>(std::string_view)> file;
  std::atomic<uint32_t> *auto_clear = nullptr;
};

class card_console;
struct console_args;
struct console_command {
  const char *name;
  const char *signature;  // as the host's console lists it
  console_answer (*run)(card_console &, const console_args &);
};

// Every command the console knows, in the order the host lists them.
std::span<const console_command> console_commands();

// A row's arguments after parsing: integers (base detected) and texts.
struct console_args {
  std::vector<uint64_t> ints;
  std::vector<std::string> texts;
  uint32_t u(size_t i) const { return static_cast<uint32_t>(ints.at(i)); }
  const std::string &s(size_t i) const { return texts.at(i); }
};

class card_console {
 public:
  explicit card_console(console_target target);
  ~card_console();
  card_console(const card_console &) = delete;
  card_console &operator=(const card_console &) = delete;

  // One command line; none when no row names its word.
  std::optional<console_answer> run(std::string_view line);

  // ---- for the rows ----
  backend &bus() { return *target_.bus; }
  console_target &target() { return target_; }
  // The firmware's kept values (debug switches, korax settings).
  void set(const std::string &key, uint64_t value) { settings_[key] = value; }
  const std::map<std::string, uint64_t> &settings() const { return settings_; }
  uint32_t port_count() const { return port_count_; }
  void set_port_count(uint32_t n) { port_count_ = n; }
  // The flash image and PHY registers (made on first use).
  std::vector<uint8_t> &flash();
  uint16_t &phy(uint32_t port, uint32_t reg);
  void reset_phy(uint32_t port);
  // The PI test: the back-end's cycle counts when it started, none when stopped.
  struct pi_test {
    uint64_t cycles = 0, missed = 0;
    uint32_t cycle_us = 0;
  };
  std::optional<pi_test> &pi_test_state() { return pi_test_; }
  // Back to the state of a fresh card.
  void reset();

 private:
  console_target target_;
  std::mutex mutex_;  // one command at a time: the rows touch what follows
  std::map<std::string, uint64_t> settings_;
  uint32_t port_count_ = 1;
  std::vector<uint8_t> flash_;
  std::map<uint32_t, std::vector<uint16_t>> phys_;
  std::optional<pi_test> pi_test_;
};

// Card flash and PHY models.
inline constexpr uint32_t CONSOLE_FLASH_SIZE = 1u << 20;
inline constexpr uint32_t CONSOLE_MAX_PORTS = 2;
// Largest block a memory self-test allocates.
inline constexpr uint64_t CONSOLE_MEMORY_TEST_MAX = 64u << 20;
// Bytes a memory self-test writes in all.
inline constexpr uint64_t CONSOLE_MEMORY_TEST_TOTAL = uint64_t{1} << 30;

}  // namespace ravnsim::card
