// Scripted slave model: JSON description, checks, and the per-cycle loop-back.
#include "ravnsim/slave_model.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

namespace ravnsim::slaves {

namespace {

// Returns false so that a parser can report and leave in one statement. A null error is accepted,
// which nested() relies on. A later call replaces the text of an earlier one, and some callers use
// that to name the outer key.
bool fail(std::string *error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

// A text "0x..." / decimal up to max.
std::optional<uint64_t> text_number(const char *text, uint64_t max) {
  // The whole text must be one number. from_chars takes no prefix, blank or sign for an unsigned
  // value, so the prefix is cut off here. "0x1F" gives 31, while a bare "0x" stays decimal, stops
  // at the x and is refused. max itself is allowed.
  std::string_view s(text);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// A JSON number, or a text "0x..." / decimal.
std::optional<uint64_t> json_number(const cJSON *item) {
  // The bounds are tested on the double, before the cast, because converting an out-of-range
  // double to an integer is undefined. A fraction is cut off: 2.7 reads as 2.
  if (cJSON_IsNumber(item)) {
    if (item->valuedouble < 0 || item->valuedouble > 4294967295.0) return std::nullopt;
    return static_cast<uint64_t>(item->valuedouble);
  }
  if (!cJSON_IsString(item) || !item->valuestring) return std::nullopt;
  return text_number(item->valuestring, UINT32_MAX);
}

// Reads an optional numeric member into *out; false when present but not a
// number that fits max.
template <typename T>
bool member(const cJSON *obj, const char *key, T *out, uint64_t max, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
  // An absent key leaves *out alone, so the value it held before the call acts as the default. max
  // has to fit T, since the cast below does not check again.
  if (!item) return true;
  const auto v = json_number(item);
  if (!v || *v > max) return fail(error, std::string("\"") + key + "\" is not a number in range");
  *out = static_cast<T>(*v);
  return true;
}

std::optional<std::vector<uint8_t>> hex_bytes(std::string_view text) {
  // Two digits make one byte, without prefix or separators: "0aFF" gives 10 and 255. An empty text
  // is valid and gives no bytes, which callers must tell apart from nullopt.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars accepts a single digit and stops, so "1g" would read as 1 without the comparison
    // of end.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

bool parse_range(const cJSON *obj, const char *key, bit_range *r, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!item) return true;
  if (!cJSON_IsObject(item)) return fail(error, std::string("\"") + key + "\" is not an object");
  // "missing" set to true wins over any offset or size beside it.
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "missing"))) {
    *r = bit_range{0, 0, false};
    return true;
  }
  // Offset and size are each limited to the largest image in bits. Their sum is tested later, in
  // check_direction(), when the image size is known.
  return member(item, "bit_offset", &r->bit_offset, MODEL_MAX_IMAGE * 8, error) &&
         member(item, "bit_size", &r->bit_size, MODEL_MAX_IMAGE * 8, error);
}

// ---- segment simulator keys -------------------------------------------------------------

// An optional object member; false (with the error) when present but not an object.
bool sub_object(const cJSON *obj, const char *key, const cJSON **out, std::string *error) {
  *out = cJSON_GetObjectItemCaseSensitive(obj, key);
  // Three outcomes: absent gives true with a null *out, an object gives true with *out set, and
  // anything else, a JSON null included, is an error. Callers therefore have to test both the
  // result and the pointer.
  if (*out && !cJSON_IsObject(*out))
    return fail(error, std::string("\"") + key + "\" is not an object");
  return true;
}

// Numeric member of a nested object; the error names "outer.key".
template <typename T>
bool nested(const cJSON *obj, const char *outer, const char *key, T *out, uint64_t max,
            std::string *error) {
  // A null object counts as one without the key, so callers may pass on what sub_object() gave
  // them without a test of their own.
  if (!obj) return true;
  // member() gets no error pointer because its message would name the inner key alone; the text
  // below says "esc.build" and not just "build".
  if (member(obj, key, out, max, nullptr)) return true;
  return fail(error, std::string("\"") + outer + "." + key + "\" is not a number in range");
}

bool nested_bool(const cJSON *obj, const char *outer, const char *key, bool *out,
                 std::string *error) {
  const cJSON *item = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
  // As with numbers, an absent key or a null object keeps the present value of *out.
  if (!item) return true;
  if (!cJSON_IsBool(item))
    return fail(error, std::string("\"") + outer + "." + key + "\" is not true or false");
  *out = cJSON_IsTrue(item);
  return true;
}

// Has to run before parse_dc(), which receives the dc_width decided here.
bool parse_esc(const cJSON *obj, esc_config *e, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "esc", &o, error)) return false;
  if (!o) return true;
  if (!nested(o, "esc", "type", &e->type, 0xFF, error) ||
      !nested(o, "esc", "revision", &e->revision, 0xFF, error) ||
      !nested(o, "esc", "build", &e->build, 0xFFFF, error) ||
      !nested(o, "esc", "fmmu_count", &e->fmmu_count, 16, error) ||
      !nested(o, "esc", "sm_count", &e->sm_count, 16, error) ||
      !nested(o, "esc", "ram_kib", &e->ram_kib, 60, error) ||
      !nested(o, "esc", "port_descriptor", &e->port_descriptor, 0xFF, error) ||
      !nested(o, "esc", "features", &e->features, 0xFFFF, error) ||
      !nested(o, "esc", "sii_read_bytes", &e->sii_read_bytes, 8, error))
    return false;
  // The limit of 8 above still lets other numbers through, so the two allowed values are tested by
  // hand. This also covers a value that was already in *e when the key is absent.
  if (e->sii_read_bytes != 4 && e->sii_read_bytes != 8)
    return fail(error, "\"esc.sii_read_bytes\" is neither 4 nor 8");
  if (const cJSON *dc = cJSON_GetObjectItemCaseSensitive(o, "dc")) {
    // Only texts are accepted: the JSON number 32 becomes an empty view, matches none of the three
    // and is refused. Without the key dc_width keeps its value.
    const std::string_view v = cJSON_IsString(dc) ? dc->valuestring : "";
    if (v == "none") e->dc_width = 0;
    else if (v == "32") e->dc_width = 32;
    else if (v == "64") e->dc_width = 64;
    else return fail(error, "\"esc.dc\" is not \"none\", \"32\" or \"64\"");
  }
  return true;
}

// Mailbox protocol names as SII word 0x1C numbers them.
constexpr std::pair<std::string_view, uint16_t> kProtocols[] = {
    {"AoE", 0x01}, {"EoE", 0x02}, {"CoE", 0x04}, {"FoE", 0x08}, {"SoE", 0x10}, {"VoE", 0x20}};

// "protocols" has two forms: a list of names, or a ready mask as a number or number text. The
// eight address and size fields go through one table, so a new one needs only a row there.
bool parse_mailbox(const cJSON *obj, mailbox_config *m, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "mailbox", &o, error)) return false;
  if (!o) return true;
  const std::pair<const char *, uint16_t *> fields[] = {
      {"out_start", &m->out_start},           {"out_size", &m->out_size},
      {"in_start", &m->in_start},             {"in_size", &m->in_size},
      {"boot_out_start", &m->boot_out_start}, {"boot_out_size", &m->boot_out_size},
      {"boot_in_start", &m->boot_in_start},   {"boot_in_size", &m->boot_in_size}};
  for (const auto &[key, field] : fields)
    if (!nested(o, "mailbox", key, field, 0xFFFF, error)) return false;
  const cJSON *p = cJSON_GetObjectItemCaseSensitive(o, "protocols");
  // An absent key also takes this path, where nested() leaves the mask as it was.
  if (!p || !cJSON_IsArray(p)) return nested(o, "mailbox", "protocols", &m->protocols, 0xFFFF, error);
  // A list replaces the mask instead of adding to it, so an empty list means no protocol. ["CoE",
  // "FoE"] gives 0x04 | 0x08 = 0x0C.
  m->protocols = 0;
  const cJSON *e;
  cJSON_ArrayForEach(e, p) {
    // An element that is not a text becomes an empty name, which the table does not hold, so it
    // fails like an unknown protocol.
    const std::string_view name = cJSON_IsString(e) ? e->valuestring : "";
    const auto *hit = std::find_if(std::begin(kProtocols), std::end(kProtocols),
                                   [&](const auto &row) { return row.first == name; });
    if (hit == std::end(kProtocols))
      return fail(error, "\"mailbox.protocols\" names an unknown protocol");
    m->protocols |= hit->second;
  }
  return true;
}

bool parse_process_data(const cJSON *obj, process_data_config *pd, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "process_data", &o, error)) return false;
  if (!o) return true;
  for (auto [key, sm] : {std::pair{"outputs", &pd->outputs}, std::pair{"inputs", &pd->inputs}}) {
    const cJSON *d;
    // sub_object() has already written a message with the bare key; this one replaces it to show
    // where the key belongs.
    if (!sub_object(o, key, &d, error)) return fail(error, std::string("\"process_data.") + key + "\" is not an object");
    const std::string outer = std::string("process_data.") + key;
    // d is null when the direction is not given, and then these calls change nothing.
    if (!nested(d, outer.c_str(), "start", &sm->start, 0xFFFF, error) ||
        !nested(d, outer.c_str(), "size", &sm->size, 0xFFFF, error) ||
        !nested(d, outer.c_str(), "control", &sm->control, 0xFF, error))
      return false;
  }
  return true;
}

// "IP", "PS", ... as AL states.
std::optional<std::pair<uint8_t, uint8_t>> transition_letters(std::string_view t) {
  // 0 stands for a letter that names no state, so both letters can be tested before the pair is
  // built. "PS" gives AL_PREOP and AL_SAFEOP; lower-case letters are refused.
  auto state = [](char c) -> uint8_t {
    switch (c) {
      case 'I': return AL_INIT;
      case 'P': return AL_PREOP;
      case 'B': return AL_BOOT;
      case 'S': return AL_SAFEOP;
      case 'O': return AL_OP;
      default: return 0;
    }
  };
  if (t.size() != 2 || !state(t[0]) || !state(t[1])) return std::nullopt;
  return std::pair{state(t[0]), state(t[1])};
}

bool parse_application(const cJSON *obj, application_config *a, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "application", &o, error)) return false;
  if (!o) return true;
  if (const cJSON *in = cJSON_GetObjectItemCaseSensitive(o, "inputs")) {
    const std::string_view v = cJSON_IsString(in) ? in->valuestring : "";
    if (v == "counter") a->inputs = input_mode::counter;
    else if (v == "loopback") a->inputs = input_mode::loopback;
    else return fail(error, "\"application.inputs\" is not \"counter\" or \"loopback\"");
  }
  // Read through a local that starts with the present value, so a missing key writes the same
  // delay back.
  uint64_t delay = a->transition_delay_ns;
  if (!nested(o, "application", "transition_delay_ns", &delay, UINT32_MAX, error) ||
      !nested(o, "application", "identification", &a->identification, 0xFFFF, error) ||
      !nested_bool(o, "application", "op_needs_outputs", &a->op_needs_outputs, error))
    return false;
  a->transition_delay_ns = delay;
  const cJSON *r;
  if (!sub_object(o, "refuse", &r, error)) return fail(error, "\"application.refuse\" is not an object");
  if (r) {
    // Once "refuse" is given its transition is required, while "code" is optional. Both states are
    // stored only after every test of this block has passed.
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(r, "transition");
    const auto states = cJSON_IsString(t) ? transition_letters(t->valuestring) : std::nullopt;
    if (!states)
      return fail(error, "\"application.refuse.transition\" is not two state letters (IPBSO)");
    if (!nested(r, "application.refuse", "code", &a->refuse_code, 0xFFFF, error)) return false;
    a->refuse_from = states->first;
    a->refuse_to = states->second;
  }
  return true;
}

bool parse_delays(const cJSON *obj, delay_config *d, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "delays", &o, error)) return false;
  // No test for an absent "delays" is needed, since nested() accepts the null object. Each delay
  // may be at most 1000000 ns, one millisecond.
  return nested(o, "delays", "forwarding_ns", &d->forwarding_ns, 1000000, error) &&
         nested(o, "delays", "cable_ns", &d->cable_ns, 1000000, error) &&
         nested(o, "delays", "processing_ns", &d->processing_ns, 1000000, error);
}

// A 64-bit count: a JSON number exact as a double, or a text with a base prefix.
std::optional<uint64_t> json_u64(const cJSON *item) {
  if (cJSON_IsNumber(item)) {
    const double v = item->valuedouble;
    // Up to 2^53 a double holds each whole number exactly, so larger counts have to come as text.
    // The second test refuses fractions such as 1.5, which json_number() would cut off. Writing
    // the range test as a negation makes it fail for a NaN too.
    if (!(v >= 0 && v <= 9007199254740992.0) || v != static_cast<double>(static_cast<uint64_t>(v)))
      return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (!cJSON_IsString(item) || !item->valuestring) return std::nullopt;
  return text_number(item->valuestring, UINT64_MAX);
}

bool parse_dc(const cJSON *obj, uint8_t dc_width, dc_config *dc, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "dc", &o, error)) return false;
  if (!o) return true;
  // A clock description for a slave without a clock is treated as a contradiction and not ignored.
  if (dc_width == 0) return fail(error, "\"dc\" is given but \"esc.dc\" is \"none\"");
  if (const cJSON *d = cJSON_GetObjectItemCaseSensitive(o, "drift_ppm")) {
    if (!cJSON_IsNumber(d) || !(d->valuedouble >= -1000.0 && d->valuedouble <= 1000.0))
      return fail(error, "\"dc.drift_ppm\" is not a number from -1000 to 1000");
    // Parts per million become parts per billion, so a drift of 12.5 is stored as 12500. Digits
    // beyond the third decimal are lost in the cast. The range test above keeps the product within
    // a million either way.
    dc->drift_ppb = static_cast<int32_t>(d->valuedouble * 1000.0);
  }
  if (const cJSON *st = cJSON_GetObjectItemCaseSensitive(o, "start_ns")) {
    const auto v = json_u64(st);
    if (!v) return fail(error, "\"dc.start_ns\" is not a 64-bit count");
    dc->start_ns = *v;
  }
  return nested_bool(o, "dc", "needs_sync", &dc->needs_sync, error);
}

bool parse_wiring(const cJSON *obj, wiring_config *w, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "previous", &o, error)) return false;
  if (!o) return true;
  uint32_t previous = 0;
  // nested() takes a missing key as success, and the local would then stand for slave 0, so the
  // key's presence is tested separately.
  if (!cJSON_GetObjectItemCaseSensitive(o, "slave"))
    return fail(error, "\"previous.slave\" is missing");
  if (!nested(o, "previous", "slave", &previous, MODEL_MAX_SLAVES, error) ||
      !nested(o, "previous", "port", &w->previous_port, 3, error))
    return false;
  // Tested after reading, so it applies to the value already in *w as well when "port" is not
  // given.
  if (w->previous_port == 0) return fail(error, "\"previous.port\" is 0, the port a slave hangs by");
  w->previous_slave = static_cast<int32_t>(previous);
  return true;
}

// ETG.1000.6 data types by name.
struct type_name {
  const char *name;
  uint16_t type;
};
// data_type_by_name() scans this table from the top. A row must not have type 0, which that
// function returns for an unknown name.
constexpr type_name kTypeNames[] = {
    {"BOOL", 0x0001},  {"SINT", 0x0002},  {"INT", 0x0003},   {"DINT", 0x0004},
    {"USINT", 0x0005}, {"UINT", 0x0006},  {"UDINT", 0x0007}, {"REAL", 0x0008},
    {"VISIBLE_STRING", 0x0009}, {"OCTET_STRING", 0x000A}, {"LINT", 0x0015}, {"ULINT", 0x001B},
    {"BIT1", 0x0030},  {"BIT2", 0x0031},  {"BIT3", 0x0032},  {"BIT4", 0x0033},
    {"BIT5", 0x0034},  {"BIT6", 0x0035},  {"BIT7", 0x0036},  {"BIT8", 0x0037},
};

}  // namespace

// Outside the unnamed namespace because the ENI reader uses it as well. The match is exact and
// case-sensitive, and 0 means unknown.
uint16_t data_type_by_name(std::string_view name) {
  for (const type_name &n : kTypeNames)
    if (name == n.name) return n.type;
  return 0;
}

namespace {

bool od_hex(const cJSON *row, const char *key, std::vector<uint8_t> *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(row, key);
  if (!item) return true;
  // The empty text is accepted and clears *out; only a non-text or broken hexadecimal is an error.
  const auto bytes = cJSON_IsString(item) ? hex_bytes(item->valuestring) : std::nullopt;
  if (!bytes) return fail(error, std::string("od \"") + key + "\" is not hexadecimal bytes");
  *out = *bytes;
  return true;
}

bool od_text(const cJSON *row, const char *key, std::string *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(row, key);
  if (!item) return true;
  if (!cJSON_IsString(item)) return fail(error, std::string("od \"") + key + "\" is not a text");
  *out = item->valuestring;
  return true;
}

// The CoE keys of one od row.
bool parse_od_info(const cJSON *row, const std::vector<uint8_t> &value, od_entry_info *info, std::string *error) {
  // The message is passed through unchanged from these helpers, while the numeric keys further
  // down call member() without an error pointer and word their own.
  if (!od_text(row, "name", &info->name, error) || !od_text(row, "object_name", &info->object_name, error) ||
      !od_hex(row, "default_hex", &info->default_value, error) || !od_hex(row, "min_hex", &info->minimum, error) ||
      !od_hex(row, "max_hex", &info->maximum, error))
    return false;
  if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(row, "type"); t) {
    // A type may be a name from the table or a number. "UINT" gives 0x0006 directly; "0x0006" is
    // no name, so it comes back as 0 and is read as a number below. The number 0 itself is
    // refused.
    const uint16_t named = cJSON_IsString(t) ? data_type_by_name(t->valuestring) : 0;
    if (named != 0) {
      info->data_type = named;
    } else {
      const auto v = json_number(t);
      if (!v || *v == 0 || *v > 0xFFFF) return fail(error, "od \"type\" is not a data type");
      info->data_type = static_cast<uint16_t>(*v);
    }
  }
  // The length follows from the value unless "bits" overrides it: 4 bytes give 32. From 8192 bytes
  // on the product no longer fits 16 bits, so it is held at 65535.
  info->bit_length = static_cast<uint16_t>(value.size() * 8 > 0xFFFF ? 0xFFFF : value.size() * 8);
  if (!member(row, "bits", &info->bit_length, 0xFFFF, nullptr))
    return fail(error, "od \"bits\" is not a number in range");
  if (const cJSON *a = cJSON_GetObjectItemCaseSensitive(row, "access"); a) {
    // The rw word is the union of the other two: 0x07 | 0x38 = 0x3F. A text that is none of the
    // three names is still tried as a number, so "0x3F" is valid too.
    const std::string_view text = cJSON_IsString(a) ? std::string_view(a->valuestring) : std::string_view();
    if (text == "ro") info->access = 0x07;
    else if (text == "wo") info->access = 0x38;
    else if (text == "rw") info->access = 0x3F;
    else if (const auto v = json_number(a); v && *v <= 0xFFFF) info->access = static_cast<uint16_t>(*v);
    else return fail(error, "od \"access\" is not ro, wo, rw or a 16-bit word");
  }
  if (!member(row, "unit", &info->unit, UINT32_MAX, nullptr)) return fail(error, "od \"unit\" is not a number");
  // Passes 0 or 7 to 9; member() bounds it from above and the second test closes the gap from 1 to
  // 6.
  if (!member(row, "object_code", &info->object_code, 9, nullptr) ||
      (info->object_code != 0 && info->object_code < 7))
    return fail(error, "od \"object_code\" is not 7, 8 or 9");
  return true;
}

bool parse_eoe(const cJSON *obj, eoe_config *e, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "eoe", &o, error)) return false;
  if (o == nullptr) return true;
  const cJSON *mac = cJSON_GetObjectItemCaseSensitive(o, "mac");
  // Exactly "hh:hh:hh:hh:hh:hh".
  const std::string_view text = cJSON_IsString(mac) && mac->valuestring ? mac->valuestring : "";
  // With the length fixed at 17, no index in the loop can leave the text. Byte i has its digits at
  // 3i and 3i + 1 and its colon at 3i + 2; the last byte has none, hence the exception for i == 5.
  bool ok = text.size() == 17;
  for (size_t i = 0; ok && i < 6; ++i) {
    ok = (i == 5 || text[3 * i + 2] == ':') && std::isxdigit(static_cast<unsigned char>(text[3 * i])) &&
         std::isxdigit(static_cast<unsigned char>(text[3 * i + 1]));
    // Both digits were tested before, so this conversion cannot stop halfway and its result needs
    // no look. Bytes written before a later fault stay in *e, but present is then not set.
    if (ok) std::from_chars(text.data() + 3 * i, text.data() + 3 * i + 2, e->mac[i], 16);
  }
  if (!ok) return fail(error, "\"eoe.mac\" is not a MAC address (six hexadecimal bytes separated by colons)");
  e->present = true;
  return true;
}

// One "foe.files" row into the store and the rules.
bool parse_foe_file(const cJSON *row, slave *s, std::string *error) {
  const cJSON *name = cJSON_GetObjectItemCaseSensitive(row, "name");
  // length stays 0 for a missing name, a non-text and an empty text, so one test covers all three.
  const size_t length = cJSON_IsString(name) && name->valuestring ? strlen(name->valuestring) : 0;
  if (length == 0 || length > 255) return fail(error, "\"foe.files.name\" is not a text of 1 to 255 bytes");
  const std::string key = name->valuestring;
  std::vector<uint8_t> content;
  const cJSON *hex = cJSON_GetObjectItemCaseSensitive(row, "hex");
  // "hex" takes precedence: when it is there, "size" and "seed" are not read. An empty "hex" makes
  // an empty file.
  if (hex != nullptr) {
    const auto bytes = cJSON_IsString(hex) ? hex_bytes(hex->valuestring) : std::nullopt;
    if (!bytes || bytes->size() > MODEL_MAX_FOE_FILE) return fail(error, "\"foe.files.hex\" is not hexadecimal bytes");
    content = *bytes;
  } else {
    uint32_t size = 0, seed = 0;
    if (!nested(row, "foe.files", "size", &size, MODEL_MAX_FOE_FILE, error) ||
        !nested(row, "foe.files", "seed", &seed, UINT32_MAX, error))
      return false;
    // Lets a large file be described by two numbers. The same size and seed give the same bytes
    // each time.
    content = foe_seeded_content(size, seed);
  }
  foe_file_rules rules;
  if (!nested(row, "foe.files", "password", &rules.password, UINT32_MAX, error) ||
      !nested_bool(row, "foe.files", "read_only", &rules.read_only, error) ||
      !nested_bool(row, "foe.files", "bootstrap_only", &rules.bootstrap_only, error))
    return false;
  // Stored only when the whole row is valid, with content and rules under the same key. A second
  // row of the same name replaces both.
  s->foe[key] = std::move(content);
  s->foe_options.rules[key] = rules;
  return true;
}

bool parse_foe(const cJSON *obj, slave *s, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "foe", &o, error)) return false;
  if (o == nullptr) return true;
  if (!nested(o, "foe", "size_limit", &s->foe_options.size_limit, MODEL_MAX_FOE_FILE, error)) return false;
  const cJSON *files = cJSON_GetObjectItemCaseSensitive(o, "files");
  if (files != nullptr && !cJSON_IsArray(files)) return fail(error, "\"foe.files\" is not a list");
  const cJSON *row;
  // The loop macro takes a null list as an empty one, so a "foe" object without "files" is valid
  // and still counts as present.
  cJSON_ArrayForEach(row, files) {
    if (!cJSON_IsObject(row)) return fail(error, "\"foe.files\" holds a row that is not an object");
    if (!parse_foe_file(row, s, error)) return false;
  }
  // Set last, so that a description that failed halfway is not marked as present.
  s->foe_options.present = true;
  return true;
}

bool parse_voe(const cJSON *obj, voe_config *v, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "voe", &o, error)) return false;
  if (o == nullptr) return true;
  if (!nested_bool(o, "voe", "echo", &v->echo, error)) return false;
  // The presence of the object alone switches this on; "echo" is optional.
  v->present = true;
  return true;
}

// "a.b.c.d.e.f", six numbers 0-255.
bool net_id(std::string_view text, std::array<uint8_t, 6> *out) {
  for (size_t i = 0; i < 6; ++i) {
    // The first five numbers end at the next dot and the sixth takes all that is left. A seventh
    // number would leave a dot inside that rest, and text_number() refuses it.
    const size_t dot = i == 5 ? text.size() : text.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    // text_number() reads a terminated string, which a piece of a view is not, so the piece is
    // copied first.
    const auto v = text_number(std::string(text.substr(0, dot)).c_str(), 255);
    if (!v || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    (*out)[i] = static_cast<uint8_t>(*v);
    // The dot goes with its number, except after the last one, where there is none to remove.
    text.remove_prefix(i == 5 ? dot : dot + 1);
  }
  return text.empty();
}

bool parse_aoe(const cJSON *obj, aoe_config *a, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "aoe", &o, error)) return false;
  if (o == nullptr) return true;
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(o, "net_id");
  // The id may be left out, but if given it must be complete. net_id() may have written some bytes
  // before it fails; the caller then gives up the slave.
  if (id != nullptr && !(cJSON_IsString(id) && net_id(id->valuestring, &a->net_id)))
    return fail(error, "\"aoe.net_id\" is not an AMS net id (six numbers 0-255 separated by dots)");
  if (const cJSON *ports = cJSON_GetObjectItemCaseSensitive(o, "ports")) {
    if (!cJSON_IsArray(ports)) return fail(error, "\"aoe.ports\" is not an array");
    const cJSON *p;
    cJSON_ArrayForEach(p, ports) {
      const auto v = json_number(p);
      if (!v || *v > 0xFFFF) return fail(error, "\"aoe.ports\" holds a value that is not a port");
      // Ports are added to those already in *a, in the order of the list and without a test for
      // duplicates.
      a->ports.push_back(static_cast<uint16_t>(*v));
    }
  }
  if (const cJSON *store = cJSON_GetObjectItemCaseSensitive(o, "store")) {
    if (!cJSON_IsArray(store)) return fail(error, "\"aoe.store\" is not an array");
    const cJSON *row;
    cJSON_ArrayForEach(row, store) {
      aoe_store_entry e;
      if (!cJSON_IsObject(row)) return fail(error, "\"aoe.store\" holds a row that is not an object");
      if (!nested(row, "aoe.store", "group", &e.group, UINT32_MAX, error) ||
          !nested(row, "aoe.store", "offset", &e.offset, UINT32_MAX, error))
        return false;
      const cJSON *hex = cJSON_GetObjectItemCaseSensitive(row, "hex");
      const auto bytes = cJSON_IsString(hex) ? hex_bytes(hex->valuestring) : std::nullopt;
      // Unlike "group" and "offset", "hex" is required; an empty text is enough and makes an entry
      // with no bytes.
      if (!bytes) return fail(error, "\"aoe.store.hex\" is not hexadecimal bytes");
      e.value = *bytes;
      a->store.push_back(std::move(e));
    }
  }
  a->present = true;
  return true;
}

// One IDN row of an SoE drive; the error names "soe.<key>".
bool parse_soe_idn(const cJSON *row, uint8_t drive, soe_idn *d, std::string *error) {
  // The drive number comes from the enclosing object, since a row does not carry one.
  d->drive = drive;
  if (!cJSON_IsObject(row)) return fail(error, "\"soe.idns\" holds a row that is not an object");
  // Tested by hand because nested() would take the missing key as success and leave the number at
  // its initial value.
  if (!cJSON_GetObjectItemCaseSensitive(row, "idn")) return fail(error, "\"soe.idns.idn\" is missing");
  if (!nested(row, "soe.idns", "idn", &d->idn, 0xFFFF, error) ||
      !nested(row, "soe.idns", "data_state", &d->data_state, 0xFFFF, error) ||
      !nested(row, "soe.idns", "attribute", &d->attribute, UINT32_MAX, error))
    return false;
  const std::pair<const char *, std::vector<uint8_t> *> hexes[] = {
      {"hex", &d->value}, {"min_hex", &d->minimum}, {"max_hex", &d->maximum}};
  // One loop for the three byte fields, so a new one needs only a table row. An absent key skips
  // its field, and the message is built from the key.
  for (const auto &[key, out] : hexes) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(row, key);
    if (item == nullptr) continue;
    const auto bytes = cJSON_IsString(item) ? hex_bytes(item->valuestring) : std::nullopt;
    if (!bytes) return fail(error, std::string("\"soe.idns.") + key + "\" is not hexadecimal bytes");
    *out = *bytes;
  }
  const std::pair<const char *, std::string *> texts[] = {{"name", &d->name}, {"unit", &d->unit}};
  for (const auto &[key, out] : texts) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(row, key);
    if (item == nullptr) continue;
    if (!cJSON_IsString(item)) return fail(error, std::string("\"soe.idns.") + key + "\" is not a text");
    *out = item->valuestring;
  }
  if (const cJSON *a = cJSON_GetObjectItemCaseSensitive(row, "access")) {
    const std::string_view v = cJSON_IsString(a) ? a->valuestring : "";
    if (v != "ro" && v != "rw") return fail(error, "\"soe.idns.access\" is not \"ro\" or \"rw\"");
    // Reached only with one of the two valid words. Without "access" the flag keeps its initial
    // value.
    d->writable = v == "rw";
  }
  return true;
}

bool parse_soe(const cJSON *obj, soe_config *c, std::string *error) {
  const cJSON *o;
  if (!sub_object(obj, "soe", &o, error)) return false;
  if (o == nullptr) return true;
  const cJSON *drives = cJSON_GetObjectItemCaseSensitive(o, "drives");
  // An "soe" object without drives is valid and adds nothing.
  if (drives == nullptr) return true;
  if (!cJSON_IsArray(drives)) return fail(error, "\"soe.drives\" is not an array");
  const cJSON *d;
  cJSON_ArrayForEach(d, drives) {
    // Declared inside the loop, so a drive object without a number means drive 0 and not the
    // number of the one before.
    uint8_t drive = 0;
    if (!cJSON_IsObject(d)) return fail(error, "\"soe.drives\" holds a drive that is not an object");
    if (!nested(d, "soe.drives", "drive", &drive, 7, error)) return false;
    const cJSON *idns = cJSON_GetObjectItemCaseSensitive(d, "idns");
    if (idns != nullptr && !cJSON_IsArray(idns)) return fail(error, "\"soe.idns\" is not an array");
    const cJSON *row;
    cJSON_ArrayForEach(row, idns) {
      soe_idn idn;
      if (!parse_soe_idn(row, drive, &idn, error)) return false;
      // All drives share one flat list, so a row is compared by drive and number together. This
      // also catches a repeat spread over two objects with the same drive number, while the same
      // number on two different drives is allowed.
      for (const soe_idn &other : c->idns)
        if (other.drive == idn.drive && other.idn == idn.idn)
          return fail(error, "\"soe.idns.idn\" " + std::to_string(idn.idn) + " is given twice for drive " +
                                 std::to_string(drive));
      c->idns.push_back(std::move(idn));
    }
  }
  return true;
}

bool parse_slave(const cJSON *obj, slave *s, std::string *error) {
  if (!cJSON_IsObject(obj)) return fail(error, "a slave is not an object");
  // The name is read first so that parse_json() can put it into the message when a later key
  // fails.
  if (const cJSON *n = cJSON_GetObjectItemCaseSensitive(obj, "name"); cJSON_IsString(n))
    s->name = n->valuestring;
  if (!member(obj, "fixed_addr", &s->fixed_addr, 0xFFFF, error) ||
      !member(obj, "alias", &s->alias, 0xFFFF, error) ||
      !member(obj, "vendor_id", &s->vendor_id, UINT32_MAX, error) ||
      !member(obj, "product_code", &s->product_code, UINT32_MAX, error) ||
      !member(obj, "revision_no", &s->revision_no, UINT32_MAX, error) ||
      !member(obj, "serial_no", &s->serial_no, UINT32_MAX, error) ||
      !member(obj, "state", &s->state, 0xFF, error) ||
      !member(obj, "al_status_code", &s->al_status_code, 0xFFFF, error) ||
      !member(obj, "dl_status", &s->dl_status, 0xFFFF, error) ||
      !parse_range(obj, "outputs", &s->outputs, error) ||
      !parse_range(obj, "inputs", &s->inputs, error))
    return false;
  // Must follow the reading of "state": a described slave starts with nothing pending. "offline"
  // below then clears both.
  s->requested_state = s->state;
  if (const cJSON *r = cJSON_GetObjectItemCaseSensitive(obj, "ready"); r)
    s->ready = cJSON_IsTrue(r);
  if (const cJSON *o = cJSON_GetObjectItemCaseSensitive(obj, "offline"); cJSON_IsTrue(o)) {
    s->offline = true;
    // Replaces a "state" given in the same object.
    s->state = s->requested_state = 0;
  }
  if (const cJSON *od = cJSON_GetObjectItemCaseSensitive(obj, "od"); cJSON_IsArray(od)) {
    const cJSON *e;
    cJSON_ArrayForEach(e, od) {
      uint16_t index = 0;
      uint8_t sub = 0;
      const cJSON *hex = cJSON_GetObjectItemCaseSensitive(e, "hex");
      if (!member(e, "index", &index, 0xFFFF, error) || !member(e, "subindex", &sub, 0xFF, error))
        return false;
      const auto bytes = cJSON_IsString(hex) ? hex_bytes(hex->valuestring) : std::nullopt;
      if (!bytes) return fail(error, "an od entry needs \"hex\" bytes");
      // Value and info are stored under the same key, so each value has its info. A repeated index
      // and subindex replaces the earlier row in both maps.
      s->od[slave::od_key(index, sub)] = *bytes;
      od_entry_info info;
      // The value is passed along because the entry's default bit length follows from its size.
      if (!parse_od_info(e, *bytes, &info, error)) return false;
      s->od_info[slave::od_key(index, sub)] = std::move(info);
    }
  }
  if (const cJSON *e = cJSON_GetObjectItemCaseSensitive(obj, "eeprom_hex"); cJSON_IsString(e)) {
    const auto bytes = hex_bytes(e->valuestring);
    if (!bytes) return fail(error, "\"eeprom_hex\" is not hexadecimal bytes");
    s->eeprom = *bytes;
  }
  if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(obj, "props"); cJSON_IsObject(p)) {
    const cJSON *e;
    cJSON_ArrayForEach(e, p) {
      // Only texts are taken; a property of another type is skipped without an error.
      if (cJSON_IsString(e) && e->string) s->props[e->string] = e->valuestring;
    }
  }
  // Starts as null and stays so without a "coe" object; the two flags then keep their defaults.
  const cJSON *coe = nullptr;
  if (!sub_object(obj, "coe", &coe, error) || !nested_bool(coe, "coe", "sdo_info", &s->coe.sdo_info, error) ||
      !nested_bool(coe, "coe", "complete_access", &s->coe.complete_access, error))
    return false;
  // The chain stops at the first failure, so the message is that of the earliest fault.
  // parse_esc() has to stay ahead of parse_dc(), whose dc_width argument is read only when the
  // chain gets there.
  return parse_esc(obj, &s->controller, error) && parse_mailbox(obj, &s->mailbox, error) &&
         parse_process_data(obj, &s->process_data, error) &&
         parse_application(obj, &s->application, error) && parse_delays(obj, &s->delays, error) &&
         parse_dc(obj, s->controller.dc_width, &s->dc, error) && parse_wiring(obj, &s->wiring, error) &&
         parse_eoe(obj, &s->eoe, error) && parse_foe(obj, s, error) && parse_voe(obj, &s->voe, error) &&
         parse_aoe(obj, &s->aoe, error) && parse_soe(obj, &s->soe, error);
}

// Furthest end in bytes over the slaves of one direction.
uint32_t image_end(const std::vector<slave> &slaves, bool outputs) {
  uint64_t end = 0;
  for (const slave &s : slaves) {
    const bit_range &r = outputs ? s.outputs : s.inputs;
    // Added in 64 bits, because offset and size are 32-bit values whose sum could wrap. Absent and
    // empty ranges do not count.
    if (r.present && r.bit_size) end = std::max<uint64_t>(end, uint64_t{r.bit_offset} + r.bit_size);
  }
  // Rounds up to whole bytes: an end at bit 20 gives (20 + 7) / 8 = 3.
  return static_cast<uint32_t>((end + 7) / 8);
}

bool check_direction(const bus_description &bus, bool outputs, std::string *error) {
  const uint32_t bytes = outputs ? bus.output_bytes : bus.input_bytes;
  const char *dir = outputs ? "outputs" : "inputs";
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  for (size_t i = 0; i < bus.slaves.size(); ++i) {
    const bit_range &r = outputs ? bus.slaves[i].outputs : bus.slaves[i].inputs;
    // An empty range takes no bits, so it can neither leave the image nor overlap, wherever its
    // offset points.
    if (!r.present || r.bit_size == 0) continue;
    const uint64_t end = uint64_t{r.bit_offset} + r.bit_size;
    if (end > uint64_t{bytes} * 8)
      return fail(error, "slave " + std::to_string(i) + " " + dir + " leave the image");
    taken.emplace_back(r.bit_offset, end);
  }
  // Once sorted by start, comparing neighbours is enough, since any overlap also shows up between
  // two of them. Ranges are half-open: 0 to 16 and 16 to 24 may touch, but 0 to 16 and 8 to 24
  // fail, as 8 < 16.
  std::sort(taken.begin(), taken.end());
  for (size_t i = 1; i < taken.size(); ++i)
    if (taken[i].first < taken[i - 1].second)
      return fail(error, std::string("two slaves share ") + dir + " bits");
  return true;
}

}  // namespace

std::vector<uint8_t> foe_seeded_content(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // The steps below turn 0 into 0 for ever, so seed 0 is replaced by 1 and yields the same content
  // as seed 1.
  uint32_t x = seed != 0 ? seed : 1;
  for (uint8_t &b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of each 32-bit state is used. Seed 1 becomes 8193 after the first shift,
    // is unchanged by the second and ends at 270369 after the third; its low byte, and so the
    // first byte of the file, is 33.
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Shared by the JSON and the ENI path. It changes bus as well as testing it, so it must run before
// anything uses the image sizes.
bool validate(bus_description &bus, std::string *error) {
  if (bus.slaves.size() > MODEL_MAX_SLAVES) return fail(error, "too many slaves");
  // A size of 0 means not given and is derived from the slaves. This comes before the limit test
  // and before check_direction(), since both need the final sizes. A size that was given is kept,
  // and slaves reaching beyond it are refused.
  if (bus.output_bytes == 0) bus.output_bytes = image_end(bus.slaves, true);
  if (bus.input_bytes == 0) bus.input_bytes = image_end(bus.slaves, false);
  if (bus.output_bytes > MODEL_MAX_IMAGE || bus.input_bytes > MODEL_MAX_IMAGE)
    return fail(error, "image larger than a card slot");
  if (bus.main_cycle_us == 0) return fail(error, "cycle time 0");
  return check_direction(bus, true, error) && check_direction(bus, false, error);
}

std::optional<bus_description> parse_json(std::string_view text, std::string *error) {
  // Parsed with an explicit length because a view need not end in a zero byte. root owns the whole
  // tree, so the pointers taken from it below are valid only inside this function; the description
  // holds copies.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
      cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    fail(error, "not a JSON object");
    return std::nullopt;
  }
  bus_description bus;
  const cJSON *r = root.get();
  if (!member(r, "cycle_us", &bus.main_cycle_us, UINT32_MAX, error) ||
      !member(r, "mailbox_cycle_us", &bus.mailbox_cycle_us, UINT32_MAX, error) ||
      !member(r, "output_bytes", &bus.output_bytes, UINT32_MAX, error) ||
      !member(r, "input_bytes", &bus.input_bytes, UINT32_MAX, error) ||
      !member(r, "first_link_down", &bus.first_link_down, UINT32_MAX, error))
    return std::nullopt;
  if (const cJSON *c = cJSON_GetObjectItemCaseSensitive(r, "crc"); cJSON_IsString(c))
    bus.crc = c->valuestring;
  // Stays false unless the key holds a literal true; a missing or differently typed one raises no
  // error.
  bus.loopback = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(r, "loopback"));
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(r, "slaves");
  // A missing list is accepted and gives a description without slaves.
  if (list && !cJSON_IsArray(list)) {
    fail(error, "\"slaves\" is not an array");
    return std::nullopt;
  }
  const cJSON *e;
  cJSON_ArrayForEach(e, list) {
    // Tested before a slave is parsed, so an overlong list ends here and not after all its rows
    // have been read.
    if (bus.slaves.size() >= MODEL_MAX_SLAVES) {
      fail(error, "too many slaves");
      return std::nullopt;
    }
    slave s;
    if (!parse_slave(e, &s, error)) {
      // Name the slave, so a long description's fault is found at once.
      if (error) {
        // The failed slave has not been appended yet, so the size of the list is its index.
        std::string who = "slave " + std::to_string(bus.slaves.size());
        if (!s.name.empty()) who += " (" + s.name + ")";
        *error = who + ": " + *error;
      }
      return std::nullopt;
    }
    bus.slaves.push_back(std::move(s));
  }
  if (!validate(bus, error)) return std::nullopt;
  return bus;
}

std::optional<bus_description> load_json_file(const std::filesystem::path &path,
                                              std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(error, "cannot read " + path.string());
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file leaves text empty, which parse_json() then reports as not being a JSON object.
  text << in.rdbuf();
  return parse_json(text.str(), error);
}

// ---- model ------------------------------------------------------------------------------

void model::set(bus_description bus) {
  // The members share one lock, since the description can be changed while cycle() or a reader
  // runs. The whole description is replaced, its loopback flag included, whereas the bytes from
  // set_inputs() stay as they are.
  std::lock_guard lock(mutex_);
  bus_ = std::move(bus);
}

void model::set_loopback(bool on) {
  std::lock_guard lock(mutex_);
  bus_.loopback = on;
}

bool model::loopback() const {
  std::lock_guard lock(mutex_);
  return bus_.loopback;
}

bool model::empty() const {
  std::lock_guard lock(mutex_);
  return bus_.slaves.empty();
}

bool model::with_slave(uint32_t index, const std::function<void(slave &)> &f) {
  std::lock_guard lock(mutex_);
  if (index >= bus_.slaves.size()) return false;
  // f runs with the lock held, so the other methods wait until it returns. The reference must not
  // be kept: a later set() replaces the slaves behind it.
  f(bus_.slaves[index]);
  return true;
}

std::optional<uint32_t> model::index_of_fixed(uint16_t fixed_addr) const {
  std::lock_guard lock(mutex_);
  // The first slave with the address wins. The index holds for the present description only and
  // may fit another slave, or none, after a set().
  for (size_t i = 0; i < bus_.slaves.size(); ++i)
    if (bus_.slaves[i].fixed_addr == fixed_addr) return static_cast<uint32_t>(i);
  return std::nullopt;
}

uint32_t model::slave_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(bus_.slaves.size());
}

bus_description model::snapshot() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can read it at leisure; later changes to the model do not
  // show in it.
  return bus_;
}

void model::set_all_states(uint8_t state) {
  std::lock_guard lock(mutex_);
  for (slave &s : bus_.slaves) {
    // The request is recorded for offline slaves too, but their actual state stays 0.
    s.requested_state = state;
    s.state = s.offline ? 0 : state;
  }
}

void model::set_inputs(const uint8_t *data, size_t length) {
  std::lock_guard lock(mutex_);
  // The bytes are copied, so the caller keeps its buffer. They stay in force for each cycle until
  // the next call; anything beyond the largest image is dropped.
  inputs_.assign(data, data + std::min<size_t>(length, MODEL_MAX_IMAGE));
}

namespace {

// Copies bits LSB first; the ranges are checked by the caller.
void copy_bits(uint8_t *dst, uint32_t dst_bit, const uint8_t *src, uint32_t src_bit,
               uint32_t bits) {
  for (uint32_t i = 0; i < bits; ++i) {
    // Bit n lies in byte n / 8 at position n % 8, so bit 10 is bit 2 of byte 1.
    const uint32_t s = src_bit + i, d = dst_bit + i;
    const uint8_t bit = (src[s / 8] >> (s % 8)) & 1u;
    // Clears the target bit before setting it, so that a 0 is copied as well and the neighbouring
    // bits in the byte survive.
    dst[d / 8] = static_cast<uint8_t>((dst[d / 8] & ~(1u << (d % 8))) | (bit << (d % 8)));
  }
}

}  // namespace

// Fills the input image for one bus cycle: first the bytes from set_inputs(), then, with loopback
// on, each slave's outputs over its inputs.
void model::cycle(const uint8_t *out, uint32_t out_size, uint8_t *in, uint32_t in_size) {
  std::lock_guard lock(mutex_);
  // Limited by both sizes, and the rest of the image is zeroed, so no byte keeps the value of an
  // earlier cycle. With 4 stored bytes and an image of 6, four are copied and two become 0.
  const size_t seeded = std::min<size_t>(inputs_.size(), in_size);
  std::copy_n(inputs_.begin(), seeded, in);
  std::fill(in + seeded, in + in_size, uint8_t{0});
  if (!bus_.loopback) return;
  for (const slave &s : bus_.slaves) {
    if (!s.outputs.present || !s.inputs.present) continue;
    // The shorter range decides: 16 output bits and 8 input bits copy the first 8. Input bits
    // beyond that keep the bytes written above.
    uint64_t bits = std::min(s.outputs.bit_size, s.inputs.bit_size);
    // Never past either image, whatever the description says.
    if (uint64_t{s.outputs.bit_offset} + bits > uint64_t{out_size} * 8 ||
        uint64_t{s.inputs.bit_offset} + bits > uint64_t{in_size} * 8)
      continue;
    // Runs after the seeding on purpose, since looped bits must replace the stored ones. The cast
    // loses nothing, as both sizes are 32-bit values.
    copy_bits(in, s.inputs.bit_offset, out, s.outputs.bit_offset, static_cast<uint32_t>(bits));
  }
}

}  // namespace ravnsim::slaves
