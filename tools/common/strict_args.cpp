/*
 * Parses command-line numbers strictly: whole_number does the parsing, number turns its refusal
 * into a usage_error naming the argument, and the short helpers add their ranges.
 */
#include "strict_args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ravn/layout/segments.h"

namespace tool_args {

std::optional<uint64_t> whole_number(const char *text, uint64_t low, uint64_t high, base b) {
  // strtoull alone takes blanks, a sign and trailing text: all refused here.
  if (text == nullptr || *text < '0' || *text > '9')
    return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would refuse
  // a good number.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, b == base::decimal ? 10 : 0);
  // For "0x1F" the automatic base gives 31, while decimal stops at the x and refuses.
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
    return std::nullopt;
  return v;
}

uint32_t number(const char *what, const char *text, uint32_t low, uint32_t high, base b) {
  if (const auto v = whole_number(text, low, high, b))
    return static_cast<uint32_t>(*v);
  throw usage_error(std::string(what) + " must be a whole number from " + std::to_string(low) +
                    " to " + std::to_string(high) + ", not \"" + (text ? text : "") + "\"");
}

uint32_t alias(const char *text, base b) { return number("alias", text, 0, ALIAS_MAX, b); }

uint32_t channel(const char *text, base b) {
  return number("channel", text, 0, RAVN_MAX_CHANNELS - 1, b);
}

// The upper bound of 65535 keeps the cast from losing bits.
uint16_t port(const char *text) { return static_cast<uint16_t>(number("port", text, 1, 65535)); }

void refuse(const char *program, const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::exit(EXIT_USAGE);
}

}  // namespace tool_args
