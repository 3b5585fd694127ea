// Where a channel's files live on the serving machine: "<program dir>/mivo_workdir/<board
// name>_Alias<n>/<channel>/". The served open makes it; the autorun command reads it.
#pragma once

#include <cstdint>
#include <string>

namespace mivo_workdir {

// "<directory of the running program>/mivo_workdir", or "mivo_workdir" when the program's
// path cannot be read. Worked out once per process; safe from any thread.
std::string base();
// Puts the base under `dir` instead of the program's directory (tests and examples); call it
// before serving. An empty text goes back to the program's directory.
void set_program_dir_override(const std::string& dir);

// "<board name>_Alias<alias>" from a 160-byte board-information record: the name is the
// NUL-terminated text at byte 0, the alias the u32 at byte 136.
std::string board_component(const uint8_t (&info)[160]);
// "<board name>_Alias<alias>" with '/', '\\' and control characters of the name made '_', so
// a card's name can never name another directory. The one rule for the server that makes
// the directory and for the programs that look in it.
std::string board_component(std::string name, uint32_t alias);

// Creates every directory of `path` (ending in "/") from the left with mode 0755; an
// existing entry of any kind counts as made. 0, or -1 when a directory cannot be made.
int32_t make_directories(const std::string& path);

}  // namespace mivo_workdir
