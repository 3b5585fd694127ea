// Command-line numbers of the host tools: a whole number in its range or a
// refusal that names the argument, before anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tool_args {

// A refused command line; the programs answer it with exit status 2.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr int EXIT_USAGE = 2;
inline constexpr uint32_t ALIAS_MAX = 15;

enum class base { decimal, automatic };  // automatic: 0x hexadecimal, leading 0 octal

// The value when the whole text is a number of the base in [low, high].
std::optional<uint64_t> whole_number(const char *text, uint64_t low, uint64_t high,
                                     base b = base::decimal);

// The value, or a usage_error "<what> must be a whole number from <low> to <high>, not "<text>"".
uint32_t number(const char *what, const char *text, uint32_t low, uint32_t high,
                base b = base::decimal);

uint32_t alias(const char *text, base b = base::decimal);    // 0-15
uint32_t channel(const char *text, base b = base::decimal);  // a channel of a board
uint16_t port(const char *text);     // 1-65535

// Ends the program with the message on standard error and status 2; for the
// programs that take their arguments outside an exception handler.
[[noreturn]] void refuse(const char *program, const std::string &message);

}  // namespace tool_args
