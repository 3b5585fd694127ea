/*
 * Turns log messages into text lines and hands them to an output callback in pieces. log_write
 * puts a log_ostream on the stack, log_output_format writes level, time, thread, place and text
 * into it, and __write gathers the bytes in a small buffer that goes to __log_gdata::output_cb
 * whenever it is full. The destructor ends the line and sends the rest. The level names are also
 * what the environment reader accepts.
 */
#include "tulp/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace tulp {

namespace {
// The index is the numeric level, and env_iowrap casts it back to tulp_log_level, so the order is
// fixed. level_tags and level_count must change along with it.
const char* const level_names[] = {"none", "fatal", "error", "warning", "info", "debug", "verbose"};
const char* const level_tags[] = {"[NONE ] ", "[FATAL] ", "[ERROR] ", "[WARN ] ",
                                  "[INFO ] ", "[DEBUG] ", "[VERBO] "};
constexpr int32_t level_count = 7;
}  // namespace

const char* log_level_name(int32_t level) {
  return level >= 0 && level < level_count ? level_names[level] : "UNKOWN";
}
const char* log_level_tag(int32_t level) {
  return level >= 0 && level < level_count ? level_tags[level] : "[UNKOWN] ";
}

// A macro so that __LINE__ is that of the place of use. Adding the offset to the joined literal
// moves its start past that many characters of the path.
#define TULP_SWITCH_IDENTITY(name) \
  (__FILE__ "@" name "(" TULP_STR(__LINE__) ")" + ::tulp::detail::base_name_offset(__FILE__))

template <>
__tulp_env_struct_log_switchglobal env_sigton<__tulp_env_struct_log_switchglobal>::instance{
    TULP_SWITCH_IDENTITY("log_switch::global"), TULP_LOG_DEBUG};
template <>
__tulp_env_struct_logecho env_sigton<__tulp_env_struct_logecho>::instance{
    TULP_SWITCH_IDENTITY("log::echo"), true};

// Base 0 also takes hex and octal numbers. A word that starts with no number, or no word at all,
// gives false.
void env_iowrap<bool>::input(std::istream& is) {
  std::string word;
  is >> word;
  value = std::strtoll(word.c_str(), nullptr, 0) != 0;
}

// Takes the names only, not numbers. An unknown word leaves value as it was and prints the
// accepted names.
void env_iowrap<tulp_log_level>::input(std::istream& is) {
  std::string word;
  is >> word;
  for (int32_t i = 0; i < level_count; ++i) {
    if (word == level_names[i]) {
      value = static_cast<tulp_log_level>(i);
      return;
    }
  }
  std::cout << "set log level failed! s.g. none|fatal|error|warning|info|debug|verbose. but is: "
            << word << "\n";
}

void log_output_to_console(basic_log_buffer<128>& buffer, bool flush) {
  // Goes by length, so the text needs no terminator.
  std::fwrite(buffer.text, 1, buffer.length, stdout);
  if (flush) std::fflush(stdout);
}

std::ostream& log_output_format(std::ostream& os, const log_output_message& msg) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e9;
  // The stream may be the caller's own, so what is changed here is put back at the end.
  const auto flags = os.flags();
  const auto precision = os.precision();
  const auto fill = os.fill();
  os.precision(6);
  os.setf(std::ios::dec, std::ios::basefield);
  os.setf(std::ios::fixed, std::ios::floatfield);

  os << log_level_tag(msg.level) << (seconds - __log_gdata::zero_tick)
     << "s tid:" << std::this_thread::get_id() << ' ';
  if (msg.file == nullptr)
    os.setstate(std::ios::failbit);
  else
    os << msg.file;
  os << "@";
  if (msg.function == nullptr)
    os.setstate(std::ios::failbit);
  else
    os << msg.function;
  os << "(" << msg.line << "): ";
  if (msg.text != nullptr) {
    // Compared by identity: this marker says that text is finished and any '%' in it is plain
    // text.
    if (msg.arguments == log_raw_text())
      os << msg.text;
    else  // a bad conversion just ends the line early
      vsprint_prim(os, msg.text, std::strlen(msg.text), msg.arguments, msg.count);
  }
  os.flags(flags);
  os.precision(precision);
  os.fill(fill);
  return os;
}

int log_ostream::__write(void* context, const char* bytes, std::size_t n) {
  auto& self = *static_cast<log_ostream*>(context);
  basic_log_buffer<128>& b = self.buffer;
  constexpr std::size_t room = sizeof b.text;
  for (;;) {
    // With 10 bytes free and 25 coming, 10 fill the buffer, it is sent and emptied, and the other
    // 15 start it anew. A buffer that is exactly full waits until more bytes come or the stream
    // ends.
    const std::size_t take = std::min(n, room - b.length);
    std::memcpy(b.text + b.length, bytes, take);
    b.length = static_cast<uint8_t>(b.length + take);
    bytes += take;
    n -= take;
    if (n == 0) return 0;
    if (b.length != 0) {
      __log_gdata::output_cb(b, false);
      b.length = 0;
    }
  }
}

log_ostream::~log_ostream() {
  *this << std::endl;
  if (buffer.length != 0) {
    // The only call with flush set, so the sink is asked to flush once per line and not for each
    // piece.
    __log_gdata::output_cb(buffer, true);
    buffer.length = 0;
  }
}

void log_write(const log_output_message& msg) {
  log_ostream os;
  log_output_format(os, msg);
}

}  // namespace tulp
