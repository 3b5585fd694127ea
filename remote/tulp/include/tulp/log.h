// Diagnostic lines of the RPC bus: levels, process-wide switches, line format and output.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>

#include "tulp/exception.h"
#include "tulp/json.h"

enum tulp_log_level : int32_t {
  TULP_LOG_NONE = 0,
  TULP_LOG_FATAL = 1,
  TULP_LOG_ERROR = 2,
  TULP_LOG_WARNING = 3,
  TULP_LOG_INFO = 4,
  TULP_LOG_DEBUG = 5,
  TULP_LOG_VERBOSE = 6,
};

namespace tulp {

// "none" ... "verbose", or "UNKOWN"; "[NONE ] " ... "[VERBO] ", or "[UNKOWN] ".
const char* log_level_name(int32_t level);
const char* log_level_tag(int32_t level);

// ---- switches ---------------------------------------------------------------------------

class env_iobasic {
 public:
  virtual ~env_iobasic() = default;
  virtual void input(std::istream& is) = 0;
  virtual void output(std::ostream& os) const = 0;
};

template <class T>
class env_iowrap;

template <>
class env_iowrap<bool> : public env_iobasic {
 public:
  explicit env_iowrap(bool v) : value(v) {}
  // A number with automatic base; non-zero is true.
  void input(std::istream& is) override;
  void output(std::ostream& os) const override { os << (value ? 1 : 0); }
  bool value;
};

template <>
class env_iowrap<tulp_log_level> : public env_iobasic {
 public:
  explicit env_iowrap(tulp_log_level v) : value(v) {}
  // One level name, compared case-sensitively; anything else keeps the level.
  void input(std::istream& is) override;
  void output(std::ostream& os) const override { os << log_level_name(value); }
  tulp_log_level value;
};

struct env_slist_node {
  const char* identity;  // "<file>@<name>(<line>)"
  env_iobasic* value;
  env_slist_node* next;
};

template <class T>
struct __env_gdata {
  static inline T* slist_head = nullptr;
};

template <class T>
struct env_sigton {
  static T instance;
};

// A switch: its list node, then its value; linked at the head of the switch list.
template <class T>
struct env_switch {
  env_switch(const char* identity, T v) : node{identity, &value, nullptr}, value(v) {
    node.next = __env_gdata<env_slist_node>::slist_head;
    __env_gdata<env_slist_node>::slist_head = &node;
  }
  env_switch(const env_switch&) = delete;
  env_switch& operator=(const env_switch&) = delete;
  env_slist_node node;
  env_iowrap<T> value;
};

struct __tulp_env_struct_log_switchglobal : env_switch<tulp_log_level> {
  using env_switch::env_switch;
};
struct __tulp_env_struct_logecho : env_switch<bool> {
  using env_switch::env_switch;
};

template <>
__tulp_env_struct_log_switchglobal env_sigton<__tulp_env_struct_log_switchglobal>::instance;
template <>
__tulp_env_struct_logecho env_sigton<__tulp_env_struct_logecho>::instance;

// The level switch every log site reads (default 5, debug).
inline tulp_log_level& log_switch_global() {
  return env_sigton<__tulp_env_struct_log_switchglobal>::instance.value.value;
}

// ---- lines ------------------------------------------------------------------------------

template <std::size_t N>
struct basic_log_buffer {
  uint8_t length = 0;
  char text[N - 1];
};

using log_arguments = const argv_reference::basic* const*;
// Arguments value meaning "write the text unformatted".
inline log_arguments log_raw_text() { return reinterpret_cast<log_arguments>(uintptr_t{1}); }

struct log_output_message {
  int32_t level;
  uint32_t line;
  const char* file;
  const char* function;
  const char* text;
  log_arguments arguments;
  uint32_t count;
};

// Writes the buffer to standard output, flushing it when asked.
void log_output_to_console(basic_log_buffer<128>& buffer, bool flush);

struct __log_gdata {
  static inline void (*output_cb)(basic_log_buffer<128>& buffer, bool flush) =
      log_output_to_console;
  static inline double zero_tick = 0.0;
};

// Writes the line head and the formatted text.
std::ostream& log_output_format(std::ostream& os, const log_output_message& msg);

// One line: collected in 127-byte pieces, ended and emitted when the stream goes away.
class log_ostream : public stream_to_any_traits<void> {
 public:
  log_ostream() : stream_to_any_traits<void>(this, __write) {}
  ~log_ostream();
  static int __write(void* context, const char* bytes, std::size_t n);
  basic_log_buffer<128> buffer;
};

void log_write(const log_output_message& msg);

namespace detail {
// The argument holders know int, char, unsigned long and texts; other integers widen.
template <class T>
auto log_value(const T& v) {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, std::string>)
    return v;
  else if constexpr (std::is_convertible_v<T, const char*>)
    return static_cast<const char*>(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= sizeof(int))
    return static_cast<int>(v);
  else
    return static_cast<unsigned long>(v);
}

template <class... A>
void log_emit(int32_t level, uint32_t line, const char* file, const char* function,
              const char* text, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    log_write({level, line, file, function, text, log_raw_text(), 0});
  } else {
    const auto values = std::make_tuple(log_value(a)...);
    std::apply(
        [&](const auto&... v) {
          const auto refs = std::make_tuple(
              argv_reference::wrap<std::remove_cvref_t<decltype(v)>>{v}...);
          std::apply(
              [&](const auto&... r) {
                const argv_reference::basic* ptrs[] = {&r...};
                log_write({level, line, file, function, text, ptrs, sizeof...(A)});
              },
              refs);
        },
        values);
  }
}
}  // namespace detail
}  // namespace tulp

// One log site: the level test first, then the line.
#define TULP_LOG(level, text, ...)                                                        \
  do {                                                                                    \
    if (::tulp::log_switch_global() >= (level))                                           \
      ::tulp::detail::log_emit((level), __LINE__,                                         \
                               __FILE__ + ::tulp::detail::base_name_offset(__FILE__),     \
                               __func__, text __VA_OPT__(, ) __VA_ARGS__);                \
  } while (0)
