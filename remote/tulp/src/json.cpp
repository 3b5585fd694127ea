// Value streams: the visitor defaults, the encoder, typed decoders and the output buffer.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "binjson_codec.h"
#include "tulp/json.h"

namespace tulp {

namespace {
// typeid on the dereferenced pointer yields the dynamic type, so messages name the actual decoder
// and not this base class.
const char* visitor_name(const stream_convert_basic* v) { return stored_type_name(typeid(*v)); }
}  // namespace

// ---- visitor defaults -------------------------------------------------------------------

void stream_convert_basic::list_start(stream_convert_floor&) {
  // This and the similar defaults below are what a visitor gets for events it doesn't override:
  // the input has a token its target type can't take, and an error naming both is raised.
  TULP_RAISE("list_start", "Type error: input '[' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::list_separate(stream_convert_floor&) {
  TULP_RAISE("list_separate", "Type error: input ',' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::list_end(stream_convert_floor&) {
  TULP_RAISE("list_end", "Type error: input ']' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::dict_start(stream_convert_floor&) {
  TULP_RAISE("dict_start", "Type error: input '{' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::dict_end(stream_convert_floor&) {
  TULP_RAISE("dict_end", "Type error: input '}' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::dict_connect(stream_convert_floor&) {
  TULP_RAISE("dict_connect", "Type error: input ':' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::dict_separate(stream_convert_floor&) {
  TULP_RAISE("dict_separate", "Type error: input ',' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::key_start(stream_convert_floor& fl, string_view_type key) {
  // A key argument travels down to the visitor that can take it.
  if (parent != nullptr) {
    // The parent is read first because this visitor leaves the stack in the next step. It leaves
    // without notice, as no value was completed, and the key is then offered to the parent, which
    // may pass it on in the same way.
    stream_convert_basic* p = parent;
    on_fl_exit(fl, false);
    p->key_start(fl, key);
    return;
  }
  TULP_RAISE("key_start", "Type error: input '{' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::key_end(stream_convert_floor&) {
  TULP_RAISE("key_end", "Type error: input '}' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::value(stream_convert_floor&, null_type) {
  TULP_RAISE("value", "Type error: input 'null' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::value(stream_convert_floor&, bool) {
  TULP_RAISE("value", "Type error: input 'bool' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::value(stream_convert_floor&, int64_t) {
  TULP_RAISE("value", "Type error: input 'int' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::value(stream_convert_floor&, double) {
  TULP_RAISE("value", "Type error: input 'float' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::value(stream_convert_floor&, const char*, uint32_t) {
  TULP_RAISE("value", "Type error: input 'string' not match to '%s'", visitor_name(this));
}
void stream_convert_basic::value(stream_convert_floor&, const char32_t*, uint32_t) {
  TULP_RAISE("value", "Type error: input 'uncode-string' not match to '%s'", visitor_name(this));
}
// Null means that no direct storage is offered for this type. The producer must then send the
// value through one of the typed overloads.
void* stream_convert_basic::value(stream_convert_floor&, const std::type_info&) { return nullptr; }
void stream_convert_basic::on_child(stream_convert_floor&, stream_convert_basic*) {
  TULP_RAISE("on_child", "Type error: input 'child' not match to '%s'", visitor_name(this));
}
// Pushes child on the visitor stack, which is linked only through the parent pointers. Nothing is
// allocated, so child must stay alive until it is popped.
void stream_convert_basic::on_fl_enter(stream_convert_floor& fl, stream_convert_basic* child) {
  child->parent = fl.current;
  fl.current = child;
}
void stream_convert_basic::on_fl_exit(stream_convert_floor& fl, bool notify) {
  stream_convert_basic* top = fl.current;
  // The bottom visitor is never popped, so fl.current stays valid after the outermost value.
  if (top->parent == nullptr) return;
  // The stack is updated before the parent is told, so on_child may push the next visitor straight
  // away.
  fl.current = top->parent;
  if (notify) top->parent->on_child(fl, top);
}

// ---- encoder ----------------------------------------------------------------------------

namespace {

void put(json_encode& e, char c) { e.out.put(c); }
void put(json_encode& e, const char* s) { e.out.write(s, static_cast<std::streamsize>(std::strlen(s))); }
// The varint is built in a local buffer of max_varint bytes, and only the n bytes it really uses
// are written.
void put_varint(json_encode& e, uint64_t v) {
  uint8_t buf[binjson::max_varint];
  const std::size_t n = binjson::put_varint(buf, v);
  e.out.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(n));
}
void put_string(json_encode& e, const char* bytes, uint32_t length) {
  e.out.write(bytes, static_cast<std::streamsize>(length));
}
void put_key_text(json_encode& e, string_view_type key) {
  // A key goes out with two dashes in front and inside the quotes: the key size becomes "--size":
  // followed by a blank.
  put(e, "\"--");
  put_string(e, key.data, key.size);
  put(e, "\": ");
}

// One handler per format for every structural event.
struct structural_ops {
  // The table below fills these pointers by position, so their order here must match the order of
  // the lambdas in each of its rows.
  void (*list_start)(json_encode&);
  void (*list_separate)(json_encode&);
  void (*list_end)(json_encode&);
  void (*dict_start)(json_encode&);
  void (*dict_connect)(json_encode&);
  void (*dict_separate)(json_encode&);
  void (*dict_end)(json_encode&);
  void (*key_start)(json_encode&, string_view_type);
};

const structural_ops& ops_of(int32_t format) {
  // The row order must match the numeric values of format: 0 compact, 1 indented, 2 binjson, 3
  // shell. The mask at the return keeps the index within the four rows, so a format of 5 would
  // select row 1.
  static const structural_ops table[4] = {
      {// compact
       [](json_encode& e) { put(e, '['); }, [](json_encode& e) { put(e, ','); },
       [](json_encode& e) { put(e, ']'); }, [](json_encode& e) { put(e, '{'); },
       [](json_encode& e) { put(e, ':'); }, [](json_encode& e) { put(e, ','); },
       [](json_encode& e) { put(e, '}'); },
       [](json_encode& e, string_view_type k) {
         // key_start opens the dictionary as well as writing the key, and key_end closes it. Key
         // size with the value 5 gives { "--size": 5}.
         put(e, "{ ");
         put_key_text(e, k);
       }},
      {// indented
       [](json_encode& e) { put(e, '['); }, [](json_encode& e) { put(e, ", "); },
       [](json_encode& e) { put(e, ']'); },
       [](json_encode& e) {
         put(e, "{\n");
         // In this format depth counts blanks, two per dictionary level. Lists leave it alone, as
         // they stay on one line.
         e.depth += 2;
         e._write_align(e.depth);
       },
       [](json_encode& e) { put(e, ": "); },
       [](json_encode& e) {
         put(e, ",\n");
         e._write_align(e.depth);
       },
       [](json_encode& e) {
         put(e, '\n');
         // The depth is lowered before aligning, so the brace lines up with the line that opened
         // the dictionary.
         e.depth -= 2;
         e._write_align(e.depth);
         put(e, '}');
       },
       [](json_encode& e, string_view_type k) {
         put(e, "{\n");
         e.depth += 2;
         e._write_align(e.depth);
         put_key_text(e, k);
       }},
      {// binjson
       [](json_encode& e) { put(e, char(binjson::list_start)); }, [](json_encode&) {},
       [](json_encode& e) { put(e, char(binjson::list_end)); },
       [](json_encode& e) { put(e, char(binjson::dict_start)); }, [](json_encode&) {},
       [](json_encode&) {}, [](json_encode& e) { put(e, char(binjson::dict_end)); },
       [](json_encode& e, string_view_type k) {
         // Separators and colons write nothing in this format, because a value starts with its own
         // tag byte. The key is therefore written as an ordinary string value.
         put(e, char(binjson::dict_start));
         put(e, char(binjson::string));
         // The length must include the two dashes written next: key size has 4 bytes, so 6 is
         // encoded, which zigzag turns into 12.
         put_varint(e, binjson::zigzag32(static_cast<int32_t>(k.size + 2)));
         put(e, "--");
         put_string(e, k.data, k.size);
       }},
      {// shell: depth is the nesting level; the outermost list is the argument line
       [](json_encode& e) {
         // The outermost list only raises depth to 1 and writes no bracket; closing it returns
         // depth to 0 and ends the line. The list of "ls" and [1, 2] gives ls,[1,2] and then CR
         // LF.
         if (++e.depth >= 2) put(e, '[');
       },
       [](json_encode& e) { put(e, ','); },
       [](json_encode& e) { put(e, --e.depth == 0 ? "\r\n" : "]"); },
       [](json_encode& e) {
         // Dictionaries count as levels too, so strings inside one that is an argument are at
         // depth 2 and get quotes.
         ++e.depth;
         put(e, '{');
       },
       [](json_encode& e) { put(e, ':'); }, [](json_encode& e) { put(e, ','); },
       [](json_encode& e) {
         --e.depth;
         put(e, '}');
       },
       [](json_encode& e, string_view_type k) {
         ++e.depth;
         put(e, "{ ");
         put_key_text(e, k);
       }},
  };
  return table[format & 3];
}

}  // namespace

void json_encode::_write_align(int32_t count) {
  static const char blanks[33] = "                                ";
  // Writes the blanks in pieces of at most 32, so 70 goes out as 32, 32 and 6. A count of zero or
  // less writes nothing.
  while (count > 0) {
    const int32_t n = count < 32 ? count : 32;
    out.write(blanks, n);
    count -= n;
  }
}

// The structural events only pick the handler for the current format. The encoder tracks nesting
// in its own depth, so it stays the current visitor and pushes no children.
void json_encode::list_start(stream_convert_floor&) { ops_of(format).list_start(*this); }
void json_encode::list_separate(stream_convert_floor&) { ops_of(format).list_separate(*this); }
void json_encode::list_end(stream_convert_floor&) { ops_of(format).list_end(*this); }
void json_encode::dict_start(stream_convert_floor&) { ops_of(format).dict_start(*this); }
void json_encode::dict_connect(stream_convert_floor&) { ops_of(format).dict_connect(*this); }
void json_encode::dict_separate(stream_convert_floor&) { ops_of(format).dict_separate(*this); }
void json_encode::dict_end(stream_convert_floor&) { ops_of(format).dict_end(*this); }
void json_encode::key_start(stream_convert_floor&, string_view_type key) {
  ops_of(format).key_start(*this, key);
}
// Closing the dictionary that key_start opened also undoes the change it made to depth.
void json_encode::key_end(stream_convert_floor& fl) { dict_end(fl); }

void json_encode::value(stream_convert_floor&, null_type) {
  // Here binjson is the format value, while in binjson::null it is the namespace: a name before
  // '::' is looked up only among namespaces and types.
  if (format == binjson)
    put(*this, char(binjson::null));
  else
    put(*this, "null");
}
void json_encode::value(stream_convert_floor&, bool v) {
  if (format == binjson) {
    put(*this, char(binjson::boolean));
    put(*this, char(v ? 1 : 0));
  } else {
    put(*this, v ? "true" : "false");
  }
}
void json_encode::value(stream_convert_floor&, int64_t v) {
  if (format == binjson) {
    put(*this, char(binjson::integer));
    // Zigzag keeps small negative numbers short: 0, -1, 1 and -2 become 0, 1, 2 and 3, where a
    // plain cast of -1 would need the longest varint.
    put_varint(*this, binjson::zigzag64(v));
  } else {
    out << v;
  }
}
void json_encode::value(stream_convert_floor&, double v) {
  if (format == binjson) {
    put(*this, char(binjson::real));
    uint8_t b[8];
    binjson::put_double(b, v);
    // A real always takes eight bytes after its tag, so no length is written.
    out.write(reinterpret_cast<const char*>(b), 8);
  } else {
    // The text form follows the stream's own settings; at the default precision of 6, 0.1234567 is
    // written as 0.123457.
    out << v;
  }
}
void json_encode::value(stream_convert_floor&, const char* bytes, uint32_t length) {
  if (format == binjson) {
    put(*this, char(binjson::string));
    // The length goes through zigzag like other integers, so a string of 3 bytes is preceded by 6.
    put_varint(*this, binjson::zigzag32(static_cast<int32_t>(length)));
    put_string(*this, bytes, length);
  } else if (format == shell && depth < 2) {
    // A top-level shell argument is written bare. Strings inside a nested list or dictionary fall
    // through to the quoted form.
    put_string(*this, bytes, length);
  } else {
    put(*this, '"');
    put_string(*this, bytes, length);
    put(*this, '"');
  }
}
void json_encode::value(stream_convert_floor&, const char32_t*, uint32_t) {
  TULP_RAISE("value", "System error: json_encode not support uncode string!");
}

// ---- typed decoders ---------------------------------------------------------------------

namespace detail {
// Drops the fraction, so 3.9 gives 3 and -3.9 gives -3. NaN and values out of range are handled
// first because casting them is undefined behaviour.
int64_t truncate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, since the largest int64_t has no exact double. The comparison includes the
  // bound, which itself no longer fits.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
uint64_t truncate_to_u64(double v) {
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (v >= 9223372036854775808.0) return static_cast<uint64_t>(v);
  // Values below 2^63, including negative ones, go through the signed version, so -1.0 becomes
  // 18446744073709551615. NaN fails both comparisons above and ends up here as 0.
  return static_cast<uint64_t>(truncate_to_i64(v));
}

// Reports an element beyond the last slot of a fixed-size tuple, while the next function reports a
// list that ended too early.
void raise_tuple_overflow(int position, int count) {
  TULP_RAISE("list_separate", "Index error: condition: _pos_index<sizeof...(_Args), args: %d < %d",
             position, count);
}
void raise_tuple_short(int position, int count) {
  TULP_RAISE("list_end", "Index error: condition: _pos_index==sizeof...(_Args), args: %d == %d",
             position, count);
}
}  // namespace detail

void convert_stream_to<string_view_type>::value(stream_convert_floor& fl, const char* bytes,
                                                uint32_t length) {
  *target = {bytes, length};
  // The result is stored before the exit because the exit notifies the parent, which may use it at
  // once. The stored view refers to the caller's bytes, so they must outlive its use.
  on_fl_exit(fl, true);
}
void* convert_stream_to<string_view_type>::value(stream_convert_floor& fl,
                                                 const std::type_info& type) {
  if (type != typeid(string_view_type)) return nullptr;
  // The visitor is popped and its parent told before the caller writes through the returned
  // pointer. The caller must therefore store the value right away, and on_child can't rely on the
  // target yet.
  on_fl_exit(fl, true);
  return target;
}
void convert_stream_to<std::string>::value(stream_convert_floor& fl, const char* bytes,
                                           uint32_t length) {
  // Unlike the view version this copies the bytes, so the result doesn't depend on the input
  // buffer.
  target->assign(bytes, length);
  on_fl_exit(fl, true);
}
void* convert_stream_to<std::string>::value(stream_convert_floor& fl, const std::type_info& type) {
  if (type != typeid(std::string)) return nullptr;
  on_fl_exit(fl, true);
  return target;
}

// ---- producers of native values ---------------------------------------------------------

namespace {
// Integers are offered as signed 64-bit values for direct storage, else emitted.
void offer_i64(stream_convert_floor& fl, int64_t v) {
  // Asks the current visitor for an int64_t to write into. A non-null answer has already completed
  // the event, so the value must not be emitted as well.
  if (auto* p = static_cast<int64_t*>(fl.current->value(fl, typeid(int64_t))))
    *p = v;
  else
    fl.current->value(fl, v);
}
}  // namespace

void _any_reference::emit_bool(stream_convert_floor& fl, void* v) {
  const bool b = *static_cast<bool*>(v);
  if (auto* p = static_cast<bool*>(fl.current->value(fl, typeid(bool))))
    *p = b;
  else
    fl.current->value(fl, b);
}
void _any_reference::emit_i32(stream_convert_floor& fl, void* v) {
  // The conversion extends the sign here, while the unsigned types below are extended with zeros,
  // so a uint32_t of 4294967295 stays positive.
  offer_i64(fl, *static_cast<int32_t*>(v));
}
void _any_reference::emit_u16(stream_convert_floor& fl, void* v) {
  offer_i64(fl, *static_cast<uint16_t*>(v));
}
void _any_reference::emit_u32(stream_convert_floor& fl, void* v) {
  offer_i64(fl, *static_cast<uint32_t*>(v));
}
void _any_reference::emit_u64(stream_convert_floor& fl, void* v) {
  // The 64 bits are kept as they are: 18446744073709551615 travels as -1, and a cast back to
  // uint64_t restores it.
  offer_i64(fl, static_cast<int64_t>(*static_cast<uint64_t*>(v)));
}
void _any_reference::emit_string_view(stream_convert_floor& fl, void* v) {
  const auto* s = static_cast<string_view_type*>(v);
  // A view is always passed as bytes, with no request for direct storage.
  fl.current->value(fl, s->data, s->size);
}
void _any_reference::emit_string(stream_convert_floor& fl, void* v) {
  auto* s = static_cast<std::string*>(v);
  // When the visitor offers a string, the source is moved from, so the caller must not count on
  // its contents afterwards. Otherwise its bytes are only read.
  if (auto* p = static_cast<std::string*>(fl.current->value(fl, typeid(std::string))))
    *p = std::move(*s);
  else
    fl.current->value(fl, s->data(), static_cast<uint32_t>(s->size()));
}

stream_convert_floor& operator<<(stream_convert_floor& fl, array_view_type<_any_reference> list) {
  // fl.current is read anew for each event because list_start or an element may change the current
  // visitor. Two elements produce start, value, separator, value, end.
  fl.current->list_start(fl);
  // If list_start has pushed a visitor for a first element, it is removed without notice, so that
  // list_end reaches the list's own visitor. A visitor without a parent stays where it is.
  if (list.count == 0) fl.current->on_fl_exit(fl, false);  // the empty-list path of the readers
  for (uint32_t i = 0; i < list.count; ++i) {
    if (i > 0) fl.current->list_separate(fl);
    list.data[i].emit(fl, list.data[i].value);
  }
  fl.current->list_end(fl);
  return fl;
}

stream_convert_floor& operator<<(stream_convert_floor& fl, const char* text) {
  // The length comes from strlen, so text must not be null and must end in NUL.
  fl.current->value(fl, text, static_cast<uint32_t>(std::strlen(text)));
  return fl;
}

// ---- data version -----------------------------------------------------------------------

void data_version::from_string(const char* text, uint32_t n) {
  char buff[16];
  // The limit leaves one byte for the terminator, so at most 15 characters are accepted. The scan
  // below depends on that NUL to stop.
  if (n >= sizeof(buff))
    TULP_RAISE("from_string", "Index error: condition: n<sizeof(buff), args: %d < %d",
               static_cast<int>(n), static_cast<int>(sizeof(buff)));
  std::memcpy(buff, text, n);
  buff[n] = '\0';
  uint8_t parts[3] = {0, 0, 0};
  const char* p = buff;
  // Reads up to three numbers separated by dots; missing ones stay 0 and parsing ends at the first
  // other character, so "2-beta" gives 2.0.0. Numbers wrap at 256: the 300 in "1.300" runs through
  // 3 and 30 to 44.
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') v = (v * 10 + unsigned(*p++ - '0')) & 0xFFu;
    parts[i] = static_cast<uint8_t>(v);
    if (*p != '.') break;
    ++p;
  }
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
}

std::string data_version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// ---- output buffer ----------------------------------------------------------------------

void dearray_free(void* base) { std::free(base); }

// Appends n bytes or raises with the stored content unchanged. The layout is headroom from base to
// data, then length used bytes, then free room up to end. The input must not lie inside this
// buffer, because growing releases the old block before the bytes are copied.
void buffer_append_dearray::write(const void* bytes, std::size_t n) {
  // The sum is formed in size_t and compared with the 32-bit limit before length is updated, so
  // the later cast loses nothing.
  const std::size_t needed = std::size_t(length) + n;
  if (needed > std::numeric_limits<uint32_t>::max())
    TULP_RAISE("write", "System error: Not more memory");
  if (growable) {
    std::size_t cap = static_cast<std::size_t>(end - data);
    bool raised = false;
    if (cap < needed) {
      // Doubling keeps repeated small writes from copying each time. With 30 bytes stored, room
      // for 32 and 10 more to add, needed is 40 and the new room 80.
      cap = 2 * needed;
      raised = true;
    }
    // A nonzero move forces one relocation even when the bytes would fit; it is cleared
    // afterwards.
    if (raised || move) {
      // The distance from base to data is kept in the new block, so space reserved in front of the
      // data survives growth.
      const std::size_t headroom = static_cast<std::size_t>(data - base);
      const std::size_t size = std::max<std::size_t>(20, cap + headroom);
      // A failed malloc isn't reported here. The old block stays in use, and the check further
      // down decides whether the bytes still fit.
      if (auto* block = static_cast<uint8_t*>(std::malloc(size))) {
        // The old bytes are copied before the release because data still points into the old
        // block. A null release means this buffer must not free that block.
        if (length > 0) std::memcpy(block + headroom, data, length);
        if (release != nullptr) release(base);
        base = block;
        data = block + headroom;
        end = block + size;
        move = 0;
        // The new block comes from malloc, so from here on it must be freed with dearray_free,
        // whatever release was before.
        release = dearray_free;
      }
    }
  }
  // This is also the only room check for a buffer that may not grow.
  if (data == nullptr || static_cast<std::size_t>(end - data) < needed)
    TULP_RAISE("write", "System error: Not more memory");
  // The test avoids calling memcpy with a null pointer when an empty write passes no bytes.
  if (n > 0) std::memcpy(data + length, bytes, n);
  length = static_cast<uint32_t>(needed);
}

// Adapts write to a plain callback: context must point to the buffer object. It always returns 0,
// as failures leave as exceptions from write.
int buffer_append_dearray::write_sink(void* context, const char* bytes, std::size_t n) {
  static_cast<buffer_append_dearray*>(context)->write(bytes, n);
  return 0;
}

}  // namespace tulp
