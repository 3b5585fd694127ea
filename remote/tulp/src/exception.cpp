/*
 * Turns exceptions into readable text on an output stream. The insertion operator tests at run
 * time whether the wrapped exception is a base_exception; if so, it prints the name, the function
 * and a message expanded by the printf-style formatter at the end, otherwise the type name and
 * what(). The formatter walks the format text once, sets up the stream for a conversion and then
 * lets the matching type-erased argument print itself. The caller's stream settings are saved
 * first and restored when the formatter returns or throws.
 */
#include "tulp/exception.h"

#include <cstring>
#include <typeinfo>

namespace tulp {

namespace detail {
// Emits the low byte first and stops at the first zero byte or after size bytes. With v = 0x4241
// and size 4 it writes 'A' (0x41), then 'B' (0x42), then meets zero and ends.
void write_value_bytes(std::ostream& os, unsigned long long v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char b = static_cast<char>(v & 0xFF);
    if (b == 0) break;
    os.put(b);
    v >>= 8;
  }
}
}  // namespace detail

// The message and function are copied as members, but the arguments are placed into this object's
// holder_ by the source's own holder.
base_exception::base_exception(const base_exception& other) noexcept
    : std::exception(other), message_(other.message_), function_(other.function_) {
  other.holder()->move_to(holder_);
}

// An explicit destructor call ends the holder's lifetime without freeing any memory, so it must
// run exactly once per exception object.
base_exception::~base_exception() { holder()->~data_basic(); }

void base_exception::output(std::ostream& os, format_function fmt) const {
  os << name() << ": ";
  // With a null function_ failbit is set, and formatted insertions that follow write nothing until
  // the caller clears the stream state.
  if (function_ == nullptr)
    os.setstate(std::ios::failbit);
  else
    os << function_;
  os << "@";
  holder()->output(os, message_, fmt);
}

// A leading '*' is a marker that GCC puts in raw type names and no part of the name itself. The
// rest is returned as it is, still mangled on that platform.
const char* stored_type_name(const std::type_info& t) {
  const char* n = t.name();
  return *n == '*' ? n + 1 : n;
}

std::ostream& operator<<(std::ostream& os, const format_exception& f) {
  if (auto* b = dynamic_cast<const base_exception*>(&f.e)) {
    b->output(os, vsprint_prim);
  } else {
    os << stored_type_name(typeid(f.e)) << ": " << f.e.what();
  }
  return os;
}

namespace {

// Saves the settings a conversion changes and puts them back on every exit.
class stream_state_guard {
 public:
  explicit stream_state_guard(std::ostream& os)
      : os_(os), flags_(os.flags()), precision_(os.precision()), width_(os.width()),
        fill_(os.fill()) {}
  ~stream_state_guard() {
    os_.flags(flags_);
    os_.precision(precision_);
    os_.width(width_);
    os_.fill(fill_);
  }

 private:
  std::ostream& os_;
  std::ios::fmtflags flags_;
  std::streamsize precision_;
  std::streamsize width_;
  char fill_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns 0 on success, -1 when a '*' argument doesn't convert to a number, -2 when arguments run
// out, -3 for an unknown conversion and -5 when the text ends inside a conversion. Output written
// before an error stays in the stream, and surplus arguments are ignored.
int32_t vsprint_prim(std::ostream& os, const char* fmt, uint64_t len,
                     const argv_reference::basic* const* refs, uint32_t count) {
  stream_state_guard guard(os);
  uint64_t i = 0;
  // One counter serves both '*' and values, so "%*d" uses two arguments, the width first.
  uint32_t arg = 0;
  while (i < len) {
    const uint64_t start = i;
    while (i < len && fmt[i] != '%') ++i;
    if (i > start) os.write(fmt + start, static_cast<std::streamsize>(i - start));
    if (i >= len) break;
    if (++i >= len) return -5;  // past the '%'
    if (fmt[i] == '%') {
      os.put('%');
      ++i;
      continue;
    }

    std::ios::fmtflags flags{};
    char fill = ' ';
    bool left = false;
    std::streamsize width = 0;
    std::streamsize precision = 6;

    // Flags may come in any order and a space is accepted without effect. Because '0' is consumed
    // here, "%05d" yields fill '0' and then width 5.
    for (;; ++i) {
      if (i >= len) return -5;
      const char c = fmt[i];
      if (c == '#')
        flags |= std::ios::showbase;
      else if (c == '0')
        fill = '0';
      else if (c == '-')
        left = true;
      else if (c == '+')
        flags |= std::ios::showpos;
      else if (c != ' ')
        break;
    }

    // Width and precision: digits or '*' (taken from the next argument).
    auto take_number = [&](std::streamsize& out, bool is_width) -> int32_t {
      if (fmt[i] == '*') {
        ++i;
        if (arg >= count) return -2;
        uint32_t v = 0;
        if (refs[arg++]->to_u32(&v) != 0) return -1;
        auto sv = static_cast<int32_t>(v);
        if (sv < 0) {  // as printf: a negative width means left adjustment
          if (is_width) left = true;
          sv = is_width ? -sv : 6;
        }
        out = sv;
        return 0;
      }
      std::streamsize v = 0;
      while (i < len && is_digit(fmt[i])) {
        // Growth stops once v reaches 1000000, which keeps it below ten million, while the
        // remaining digits are still consumed.
        if (v < 1000000) v = v * 10 + (fmt[i] - '0');
        ++i;
      }
      out = v;
      return 0;
    };

    if (int32_t rc = take_number(width, true); rc != 0) return rc;
    if (i >= len) return -5;
    // A '.' without digits gives precision 0, not the default 6, since take_number stores its zero
    // start value.
    if (fmt[i] == '.') {
      if (++i >= len) return -5;
      if (int32_t rc = take_number(precision, false); rc != 0) return rc;
    }
    while (i < len && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= len) return -5;

    // Length modifiers were skipped without being recorded, because the argument object knows its
    // own type.
    const char conv = fmt[i++];
    switch (conv) {
      case 'd': case 'i': case 'u': case 'c': flags |= std::ios::dec; break;
      case 'o': flags |= std::ios::oct; break;
      case 'x': flags |= std::ios::hex; break;
      case 'X': flags |= std::ios::hex | std::ios::uppercase; break;
      case 'p': flags |= std::ios::hex | std::ios::uppercase | std::ios::showbase; break;
      case 'e': flags |= std::ios::scientific; break;
      case 'E': flags |= std::ios::scientific | std::ios::uppercase; break;
      case 'f': flags |= std::ios::fixed; break;
      case 'F': flags |= std::ios::fixed | std::ios::uppercase; break;
      case 'g': break;
      case 'G': flags |= std::ios::uppercase; break;
      case 's': break;
      default: return -3;
    }
    if (arg >= count) return -2;

    if (left)
      flags |= std::ios::left;
    else if (fill == '0')
      flags |= std::ios::internal;  // the sign or base prefix goes before the zeros
    else
      flags |= std::ios::right;
    // The flags are replaced as a whole, so nothing set for an earlier conversion carries over.
    os.flags(flags);
    os.fill(fill);
    os.precision(precision);
    os.width(width);
    refs[arg++]->to_format(os, conv);
    // An argument that prints without a formatted insertion leaves the width pending, so it is
    // cleared here.
    os.width(0);
  }
  return 0;
}

}  // namespace tulp
