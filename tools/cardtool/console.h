// The console sub-command: one host-library call, or one card console command,
// on one channel per run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ravn/api_ecat.h"

class pcie_console {
 public:
  // args: "console", alias, channel, command, the command's arguments.
  pcie_console(int argc, char **argv);
  // The channel handle the run opened; null when none. The entry closes it.
  ECAT_HANDLE handle() const { return ecat_dev_; }
  // 0 when the call or command succeeded, 1 otherwise.
  int status() const { return status_; }

  static void helpString(char **argv);
  static void _show_detail_help();

 private:
  ECAT_HANDLE ecat_dev_ = nullptr;
  int status_ = 1;
};

using console_handler = int (*)(ECAT_HANDLE, int, char **);

// When a row prints its usage line instead of running.
enum class usage_rule : uint8_t {
  any,          // never
  exact,        // count differs from the row's count
  at_least,     // count below the row's count
  help_only,    // count 5 and entry 4 "-h"
  exact_or_help // count differs from the row's count, or entry 4 "-h"
};

struct console_row {
  const char *name;
  console_handler handler;
  const char *function;  // the handler's signature text of its ERR lines
  usage_rule rule;
  int count;
  bool pdo_check;        // EcatCheckPdoVersionMatch before the handler
  const char *tail;      // usage tail; null: the row has no usage line
};

inline constexpr int CONSOLE_ROWS = 39;
extern const console_row __console_cmd_table[CONSOLE_ROWS];

// Runs a table row: count and "-h" rules, the PDO check, then the handler.
int console_run_row(const console_row &row, ECAT_HANDLE h, int argc, char **argv);

// The detail help: 39 LOCAL and 73 REMOTE lines.
extern const char *const cmd_help_detail[112];

inline constexpr uint32_t CONSOLE_SCRATCH = 1u << 20;
extern uint8_t g_ucCmdResule[CONSOLE_SCRATCH];
extern uint8_t g_ucCmdMask[CONSOLE_SCRATCH];

// ---- helpers --------------------------------------------------------------------
// 0 when equal ignoring case.
int __stricmp(const char *a, const char *b);
// 0 and the area number, or 1 for a word that names no area.
int __str_to_area(const char *word, uint32_t *area);
int __str_to_pi_init_mode(const char *word, uint32_t *mode);
// The re-init mode's word; null for an unknown mode.
const char *pi_init_mode_name(uint32_t mode);
int __char2hex(char c);
// Bytes of a hex text ("01 02", "01:02", "0102", "1 2"), at most capacity;
// -1 when it holds anything but hex digits, spaces and colons.
int __get_hex_data(const char *text, uint8_t *out, uint32_t capacity);
void __show_hex_data(const uint8_t *data, uint32_t length);
void __ShowEcatMasterDiagnosticState(uint32_t word);
// The text of "<CRC>...</CRC>" of an ENI file into crc (capacity bytes); 0 or -1.
int __EcatGetEniFileCRC(const char *path, char *crc, uint32_t capacity);
// word, then " a1", ",a2", ... from the entries after index.
std::string remote_command_text(int argc, char **argv, int index);
int __handle_remote_cmd(ECAT_HANDLE h, int argc, char **argv, int index);
int _BoardBarTest(uint32_t alias, uint32_t channel, int argc, char **argv);
// A whole number with base detection (0x hexadecimal, leading 0 octal); a
// tool_args::usage_error for anything else.
uint32_t console_number(const char *text);
