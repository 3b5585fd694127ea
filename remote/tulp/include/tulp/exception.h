// Exceptions of the tulp RPC library and the printf-style formatter behind their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tulp {

// A type-erased reference to one format argument.
struct argv_reference {
  class basic {
   public:
    virtual ~basic() = default;
    // Width or precision from '*': 0 and *out set, or -1 for text arguments.
    virtual int32_t to_u32(uint32_t* out) const = 0;
    // Writes the argument with the stream's current settings for conversion `conv`.
    virtual void to_format(std::ostream& os, char conv) const = 0;
  };
  template <class T>
  class wrap;
};

using format_function = int32_t (*)(std::ostream& os, const char* fmt, uint64_t len,
                                    const argv_reference::basic* const* refs, uint32_t count);

// printf semantics mapped onto stream settings. Returns 0, or -1 ('*' from a text), -2 (more
// conversions than arguments), -3 (unknown conversion), -5 (format ends inside a conversion).
int32_t vsprint_prim(std::ostream& os, const char* fmt, uint64_t len,
                     const argv_reference::basic* const* refs, uint32_t count);

namespace detail {
// Writes the bytes of an integer, least significant first, up to its first zero byte.
void write_value_bytes(std::ostream& os, unsigned long long v, std::size_t size);
}  // namespace detail

template <class T>
class argv_reference::wrap : public argv_reference::basic {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, char> ||
                std::is_same_v<T, unsigned long>);

 public:
  explicit wrap(const T& v) : v_(&v) {}
  int32_t to_u32(uint32_t* out) const override {
    *out = static_cast<uint32_t>(*v_);
    return 0;
  }
  void to_format(std::ostream& os, char conv) const override {
    if (conv == 'c') {
      detail::write_value_bytes(os, static_cast<unsigned long long>(*v_), sizeof(T));
    } else if constexpr (std::is_same_v<T, char>) {
      // Bytes print as signed numbers on every platform (char is unsigned on aarch64).
      os << static_cast<int>(static_cast<signed char>(*v_));
    } else if constexpr (std::is_same_v<T, int>) {
      if (conv == 'u')
        os << static_cast<unsigned>(*v_);
      else
        os << *v_;
    } else {
      os << *v_;
    }
  }

 private:
  const T* v_;
};

template <>
class argv_reference::wrap<const char*> : public argv_reference::basic {
 public:
  explicit wrap(const char* const& v) : v_(&v) {}
  int32_t to_u32(uint32_t*) const override { return -1; }
  void to_format(std::ostream& os, char) const override {
    if (*v_ == nullptr)
      os.setstate(std::ios::failbit);
    else
      os << *v_;
  }

 private:
  const char* const* v_;
};

template <>
class argv_reference::wrap<std::string> : public argv_reference::basic {
 public:
  explicit wrap(const std::string& v) : v_(&v) {}
  int32_t to_u32(uint32_t*) const override { return -1; }
  void to_format(std::ostream& os, char) const override { os << *v_; }

 private:
  const std::string* v_;
};

class base_exception : public std::exception {
 public:
  // Argument holder without arguments: the message is written unchanged.
  class data_basic {
   public:
    virtual ~data_basic() = default;
    virtual void move_to(void* place) const { new (place) data_basic(); }
    virtual void output(std::ostream& os, const char* message, format_function) const {
      if (message == nullptr)
        os.setstate(std::ios::failbit);
      else
        os << message;
    }
  };
  template <class... A>
  class data_wrap;

  // Room for the largest holder the library raises with (one std::string).
  static constexpr std::size_t holder_size = 48;

  template <class Holder>
  base_exception(const char* message, const char* function, const Holder& holder)
      : message_(message), function_(function) {
    static_assert(sizeof(Holder) <= holder_size && alignof(Holder) <= alignof(std::max_align_t));
    holder.move_to(holder_);
  }
  base_exception(const base_exception& other) noexcept;
  base_exception& operator=(const base_exception&) = delete;
  ~base_exception() override;

  const char* what() const noexcept override { return message_; }
  virtual const char* name() const noexcept { return "base_exception"; }
  // name, ": ", function, "@", the message expanded by `fmt`.
  virtual void output(std::ostream& os, format_function fmt) const;

  const char* function() const noexcept { return function_; }

 private:
  const data_basic* holder() const { return std::launder(reinterpret_cast<const data_basic*>(holder_)); }

  const char* message_;
  const char* function_;
  alignas(std::max_align_t) unsigned char holder_[holder_size];
};

template <class... A>
class base_exception::data_wrap : public base_exception::data_basic {
 public:
  explicit data_wrap(A... a) : args_(std::move(a)...) {}
  void move_to(void* place) const override { new (place) data_wrap(*this); }
  void output(std::ostream& os, const char* message, format_function fmt) const override {
    std::apply(
        [&](const A&... a) {
          const std::tuple<argv_reference::wrap<A>...> refs{argv_reference::wrap<A>{a}...};
          std::apply(
              [&](const auto&... r) {
                const argv_reference::basic* ptrs[] = {&r...};
                fmt(os, message, std::char_traits<char>::length(message), ptrs, sizeof...(A));
              },
              refs);
        },
        args_);
  }

 private:
  std::tuple<A...> args_;
};

class standard_error : public base_exception {
 public:
  using base_exception::base_exception;
};

// The one exception type the library throws.
class reflect_exception : public standard_error {
 public:
  using standard_error::standard_error;
  const char* name() const noexcept override { return "reflect_exception"; }
};

// Prints a caught exception: a library exception with its expanded message, any other one as
// its run-time type name, ": " and its what().
struct format_exception {
  const std::exception& e;
};
std::ostream& operator<<(std::ostream& os, const format_exception& f);

// The run-time type name as the type information stores it, a leading '*' skipped.
const char* stored_type_name(const std::type_info& t);

namespace detail {
consteval std::size_t base_name_offset(std::string_view path) {
  const auto p = path.find_last_of("/\\");
  return p == std::string_view::npos ? 0 : p + 1;
}

template <class... A>
[[noreturn]] void raise(const char* message, const char* function, A... a) {
  if constexpr (sizeof...(A) == 0)
    throw reflect_exception(message, function, base_exception::data_basic());
  else
    throw reflect_exception(message, function, base_exception::data_wrap<A...>(std::move(a)...));
}
}  // namespace detail
}  // namespace tulp

#define TULP_STR2(x) #x
#define TULP_STR(x) TULP_STR2(x)
// A static text "<source base name>(<line>): <text>", built at compile time.
#define TULP_SITE_TEXT(text) \
  (__FILE__ "(" TULP_STR(__LINE__) "): " text + ::tulp::detail::base_name_offset(__FILE__))
// Raises a reflect_exception; `text` is "<Kind> error: ..." and stays static, values travel
// as arguments (char, int, const char*, unsigned long or std::string).
#define TULP_RAISE(function, text, ...) \
  ::tulp::detail::raise(TULP_SITE_TEXT(text), function __VA_OPT__(, ) __VA_ARGS__)
