// The master back-end: a channel's bus run by the card master library
// (libravn) over the card API, as the card firmware runs it. The bus run
// creates, connects, loads and starts a master from the channel's ENI and
// waits for OP; a thread per running master waits on the master's cycle
// synchronisation object and steps the channel's PI engine once per cycle,
// moving the image with EcatSetOutputs / EcatGetInputs. Queries and services
// are card-API calls (master_queries() lists them).
//
// One R5 stand-in serves one process, so one channel of a process runs this
// back-end; the others keep the scripted one.
//
// This header includes no card-API header: the programs that use it also
// reach the host library's headers, which declare the same C names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend.h"

namespace ravnsim::card {

struct master_options {
  std::string config_name;                        // the INI section of the channel's master
  std::string adapter = "ravn0";                  // R5 driver names start with "ravn"
  std::chrono::milliseconds op_timeout{20000};    // bus run: OP within this
};

std::unique_ptr<backend> make_master_backend(const backend_context &context,
                                             const master_options &options);

// The INI section (configuration name) of a channel's master.
std::string master_config_name(unsigned board, unsigned channel);

// INI keys of the stand-in's masters: every master thread at the scripted
// engine's cycle priority (40), where the exchange thread runs too. A
// stand-in shares its machine, and one priority keeps the sanitizers' spin
// locks from livelocking between FIFO priorities on one CPU.
inline constexpr char kMasterThreadKeys[] = "Threads.BasePriority=32\nThreads.RT.Normalizer=8\n";

// Writes the library's INI file `path` (owner-only): key Masters of section
// QELMaster lists `config`, whose section sets DefaultFolder to `folder` and
// holds `extra` lines as they are. False (and a reason) on failure.
bool write_master_ini(const std::filesystem::path &path, const std::string &config,
                      const std::filesystem::path &folder, std::string_view extra,
                      std::string *error = nullptr);

// The library of the process, initialised from an INI file and torn down
// when the object goes.
class master_library {
 public:
  // Null (and the card-API code in `*code`) when the initialisation fails.
  static std::unique_ptr<master_library> start(const std::filesystem::path &ini,
                                               uint32_t *code = nullptr);
  ~master_library();
  master_library(const master_library &) = delete;
  master_library &operator=(const master_library &) = delete;

 private:
  master_library() = default;
};

// Why KORAX_MEM cannot serve the master back-end (unset, empty, or the
// machine's physical memory, which the R5 driver would map); none when it
// names a stand-in file.
std::optional<std::string> korax_mem_refusal(const char *value);

// The back-end's queries and services: host command and the card-API calls
// that answer it. Tests walk it, so a row cannot go untested.
struct master_query {
  uint16_t command;  // MAIL_CMD_*
  const char *calls;
};
std::span<const master_query> master_queries();

}  // namespace ravnsim::card
