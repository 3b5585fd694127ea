// Value streams of the tulp RPC library: the visitor interface, the encoder in four formats,
// typed decoders, the output buffer and the reader of binjson, JSON text and shell text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "tulp/exception.h"

namespace tulp {

// A non-owning byte string; views taken while decoding point into the decoded buffer.
struct string_view_type {
  const char* data = nullptr;
  uint32_t size = 0;

  std::string_view view() const { return {data, size}; }
  friend bool operator==(const string_view_type& a, const string_view_type& b) {
    return a.view() == b.view();
  }
};

struct null_type {};

class decode_basic;
class stream_convert_basic;

// One decoding or encoding run: who produces the events and who receives the next one.
struct stream_convert_floor {
  decode_basic* source = nullptr;
  stream_convert_basic* current = nullptr;
};

// Visitor of value events. Every default refuses the event with a Type error naming the
// receiving visitor's type.
class stream_convert_basic {
 public:
  stream_convert_basic* parent = nullptr;

  virtual ~stream_convert_basic() = default;
  virtual void list_start(stream_convert_floor& fl);
  virtual void list_separate(stream_convert_floor& fl);
  virtual void list_end(stream_convert_floor& fl);
  virtual void dict_start(stream_convert_floor& fl);
  virtual void dict_end(stream_convert_floor& fl);
  virtual void dict_connect(stream_convert_floor& fl);
  virtual void dict_separate(stream_convert_floor& fl);
  virtual void key_start(stream_convert_floor& fl, string_view_type key);
  virtual void key_end(stream_convert_floor& fl);
  virtual bool print_mode() const { return false; }
  virtual void value(stream_convert_floor& fl, null_type);
  virtual void value(stream_convert_floor& fl, bool v);
  virtual void value(stream_convert_floor& fl, int64_t v);
  virtual void value(stream_convert_floor& fl, double v);
  virtual void value(stream_convert_floor& fl, const char* bytes, uint32_t length);
  virtual void value(stream_convert_floor& fl, const char32_t* units, uint32_t length);
  // Direct storage: the address of a T to store into, or null.
  virtual void* value(stream_convert_floor& fl, const std::type_info& type);
  virtual void on_child(stream_convert_floor& fl, stream_convert_basic* child);
  virtual void on_fl_enter(stream_convert_floor& fl, stream_convert_basic* child);
  virtual void on_fl_exit(stream_convert_floor& fl, bool notify);
};

// Writes events as 0 compact JSON text, 1 indented JSON text, 2 binjson or 3 shell text.
class json_encode : public stream_convert_basic {
 public:
  enum format_output : int32_t { compact = 0, indented = 1, binjson = 2, shell = 3 };

  json_encode(std::ostream& out, int32_t format) : out(out), format(format) {}

  void list_start(stream_convert_floor& fl) override;
  void list_separate(stream_convert_floor& fl) override;
  void list_end(stream_convert_floor& fl) override;
  void dict_start(stream_convert_floor& fl) override;
  void dict_end(stream_convert_floor& fl) override;
  void dict_connect(stream_convert_floor& fl) override;
  void dict_separate(stream_convert_floor& fl) override;
  void key_start(stream_convert_floor& fl, string_view_type key) override;
  void key_end(stream_convert_floor& fl) override;
  bool print_mode() const override { return true; }
  using stream_convert_basic::value;
  void value(stream_convert_floor& fl, null_type) override;
  void value(stream_convert_floor& fl, bool v) override;
  void value(stream_convert_floor& fl, int64_t v) override;
  void value(stream_convert_floor& fl, double v) override;
  void value(stream_convert_floor& fl, const char* bytes, uint32_t length) override;
  void value(stream_convert_floor& fl, const char32_t* units, uint32_t length) override;
  void on_child(stream_convert_floor&, stream_convert_basic*) override {}

  // Indentation from one static run of 32 blanks.
  void _write_align(int32_t count);

  std::ostream& out;
  int32_t format;
  int32_t depth = 0;
};

// Typed decoder of one native value. Instances: bool, uint16_t, int32_t, uint32_t, uint64_t,
// string_view_type, std::string.
template <class T>
class convert_stream_to;

namespace detail {
// Double to integer, truncated toward zero; out-of-range values saturate, NaN gives 0.
int64_t truncate_to_i64(double v);
uint64_t truncate_to_u64(double v);
}  // namespace detail

template <class T>
class convert_stream_to : public stream_convert_basic {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, uint16_t> ||
                    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                    std::is_same_v<T, uint64_t>,
                "no typed decoder for this type");

 public:
  explicit convert_stream_to(T* target) : target(target) {}

  using stream_convert_basic::value;
  void value(stream_convert_floor& fl, bool v) override { store(fl, static_cast<T>(v)); }
  void value(stream_convert_floor& fl, int64_t v) override {
    if constexpr (std::is_same_v<T, bool>)
      store(fl, v != 0);
    else
      store(fl, static_cast<T>(static_cast<uint64_t>(v)));  // low bits
  }
  void value(stream_convert_floor& fl, double v) override {
    if constexpr (std::is_same_v<T, bool>)
      store(fl, v != 0.0);  // NaN is not 0.0
    else if constexpr (std::is_same_v<T, uint64_t>)
      store(fl, detail::truncate_to_u64(v));
    else
      store(fl, static_cast<T>(static_cast<uint64_t>(detail::truncate_to_i64(v))));
  }
  void* value(stream_convert_floor& fl, const std::type_info& type) override {
    if (type != typeid(T)) return nullptr;
    on_fl_exit(fl, true);
    return target;
  }

  T* target;

 private:
  void store(stream_convert_floor& fl, T v) {
    *target = v;
    on_fl_exit(fl, true);
  }
};

template <>
class convert_stream_to<string_view_type> : public stream_convert_basic {
 public:
  explicit convert_stream_to(string_view_type* target) : target(target) {}
  using stream_convert_basic::value;
  void value(stream_convert_floor& fl, const char* bytes, uint32_t length) override;
  void* value(stream_convert_floor& fl, const std::type_info& type) override;
  string_view_type* target;
};

template <>
class convert_stream_to<std::string> : public stream_convert_basic {
 public:
  explicit convert_stream_to(std::string* target) : target(target) {}
  using stream_convert_basic::value;
  void value(stream_convert_floor& fl, const char* bytes, uint32_t length) override;
  void* value(stream_convert_floor& fl, const std::type_info& type) override;
  std::string* target;
};

// Decoder of an argument list of no elements: accepts only an empty list.
class convert_stream_to_tuple_empty : public stream_convert_basic {
 public:
  void list_start(stream_convert_floor&) override {}
  void list_end(stream_convert_floor&) override {}
};

namespace detail {
[[noreturn]] void raise_tuple_overflow(int position, int count);
[[noreturn]] void raise_tuple_short(int position, int count);
}  // namespace detail

// Decoder of a list of exactly N values. Reference elements (T&) decode into the caller's
// variables, value elements into the decoder's own `values`.
template <class... Args>
class convert_stream_to_tuple_nokey : public stream_convert_basic {
  static constexpr uint32_t N = sizeof...(Args);
  static_assert(N > 0, "use convert_stream_to_tuple_empty");

 public:
  template <class... V>
  explicit convert_stream_to_tuple_nokey(V&&... v)
      : values(std::forward<V>(v)...),
        elements_(make_elements(std::make_index_sequence<N>())),
        element_ptrs_(element_pointers(std::make_index_sequence<N>())) {}
  convert_stream_to_tuple_nokey(const convert_stream_to_tuple_nokey&) = delete;
  convert_stream_to_tuple_nokey& operator=(const convert_stream_to_tuple_nokey&) = delete;

  void list_start(stream_convert_floor& fl) override {
    position = 0;
    on_fl_enter(fl, element_ptrs_[0]);
  }
  void list_separate(stream_convert_floor& fl) override {
    if (position >= N) detail::raise_tuple_overflow(static_cast<int>(position), N);
    on_fl_enter(fl, element_ptrs_[position]);
  }
  void list_end(stream_convert_floor& fl) override {
    if (position != N) detail::raise_tuple_short(static_cast<int>(position), N);
    on_fl_exit(fl, true);
  }
  void on_child(stream_convert_floor&, stream_convert_basic*) override { ++position; }

  uint32_t position = 0;
  std::tuple<Args...> values;

 private:
  using elements_type = std::tuple<convert_stream_to<std::remove_cvref_t<Args>>...>;
  template <std::size_t... I>
  elements_type make_elements(std::index_sequence<I...>) {
    return elements_type(&std::get<I>(values)...);
  }
  template <std::size_t... I>
  std::array<stream_convert_basic*, N> element_pointers(std::index_sequence<I...>) {
    return {&std::get<I>(elements_)...};
  }

  elements_type elements_;
  std::array<stream_convert_basic*, N> element_ptrs_;
};

template <class T>
struct array_view_type {
  T* data = nullptr;
  uint32_t count = 0;
};

// A type-erased read-only reference to one native value, with the emit function of its type.
struct _any_reference {
  using emit_function = void (*)(stream_convert_floor& fl, void* value);

  emit_function emit = _value_empty;
  void* value = nullptr;

  static void _value_empty(stream_convert_floor&, void*) {}
  static void emit_bool(stream_convert_floor& fl, void* v);
  static void emit_i32(stream_convert_floor& fl, void* v);
  static void emit_u16(stream_convert_floor& fl, void* v);
  static void emit_u32(stream_convert_floor& fl, void* v);
  static void emit_u64(stream_convert_floor& fl, void* v);
  static void emit_string_view(stream_convert_floor& fl, void* v);
  // Offers the string for direct storage and moves it there, leaving the source empty.
  static void emit_string(stream_convert_floor& fl, void* v);

  static _any_reference of(const bool& v) { return {emit_bool, const_cast<bool*>(&v)}; }
  static _any_reference of(const int32_t& v) { return {emit_i32, const_cast<int32_t*>(&v)}; }
  static _any_reference of(const uint16_t& v) { return {emit_u16, const_cast<uint16_t*>(&v)}; }
  static _any_reference of(const uint32_t& v) { return {emit_u32, const_cast<uint32_t*>(&v)}; }
  static _any_reference of(const uint64_t& v) { return {emit_u64, const_cast<uint64_t*>(&v)}; }
  static _any_reference of(const string_view_type& v) {
    return {emit_string_view, const_cast<string_view_type*>(&v)};
  }
  static _any_reference of(std::string& v) { return {emit_string, &v}; }
};

// Emits a list of the referenced values on fl.current.
stream_convert_floor& operator<<(stream_convert_floor& fl, array_view_type<_any_reference> list);
// Emits a NUL-terminated text as a byte string.
stream_convert_floor& operator<<(stream_convert_floor& fl, const char* text);

// A three-part version; text form "%d.%d.%d".
struct data_version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;

  // major[.minor[.patch]]; missing parts are 0, each part is kept modulo 256.
  void from_string(const char* text, uint32_t n);
  std::string to_string() const;
};

// Frees storage that an output buffer allocated.
void dearray_free(void* base);

// Output buffer of the encoder: payload at `data` after a headroom kept for a frame header.
struct buffer_append_dearray {
  uint8_t* base = nullptr;
  uint8_t* end = nullptr;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t move = 0;      // storage is not ours: move it on the next write
  uint8_t growable = 0;  // storage may be replaced by a larger allocation
  void (*release)(void* base) = nullptr;

  // Appends n bytes, growing as allowed; "System error: Not more memory" leaves it unchanged.
  void write(const void* bytes, std::size_t n);
  static int write_sink(void* context, const char* bytes, std::size_t n);
};

// A stream buffer without storage of its own: every write goes to the sink.
class basic_ostreambuf_to_buffer_istream : public std::streambuf {
 public:
  using write_function = int (*)(void* context, const char* bytes, std::size_t n);
  basic_ostreambuf_to_buffer_istream(void* context, write_function write)
      : context_(context), write_(write) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    write_(context_, s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    write_(context_, &ch, 1);
    return c;
  }

 private:
  void* context_;
  write_function write_;
};

template <class T = void>
class stream_to_any_traits;

// An output stream over a sink. Exceptions of the sink reach the writer.
template <>
class stream_to_any_traits<void> : public std::ostream {
 public:
  stream_to_any_traits(void* context, basic_ostreambuf_to_buffer_istream::write_function write)
      : std::ostream(nullptr), buf_(context, write) {
    rdbuf(&buf_);
    exceptions(std::ios::badbit);
  }

 private:
  basic_ostreambuf_to_buffer_istream buf_;
};

// Decoder interface.
class decode_basic {
 public:
  virtual ~decode_basic() = default;
  virtual bool has_data() = 0;
  // Replays all remaining input into a visitor and leaves the cursor where it was.
  virtual void print(stream_convert_basic& visitor) = 0;
  // Decodes one top-level item into fl.current.
  virtual void on_to(stream_convert_floor& fl) = 0;
};

// Reader of binjson, JSON text and shell text over a buffer it does not own.
class json_decode : public decode_basic {
 public:
  enum format_input : int32_t { shell_command = 0, shell_arguments = 1, json_text = 2, binjson = 3 };

  json_decode(const char* begin, const char* end) : cursor(begin), end(end) { _set_format(); }
  json_decode(const void* data, std::size_t length)
      : json_decode(static_cast<const char*>(data), static_cast<const char*>(data) + length) {}

  bool has_data() override;
  void print(stream_convert_basic& visitor) override;
  void on_to(stream_convert_floor& fl) override;

  format_input format = json_text;
  const char* cursor;
  const char* end;

 private:
  void _set_format();
};

}  // namespace tulp
