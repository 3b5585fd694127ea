// A list of name=value strings that parses and prints command-line text.
#include <cstring>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/osal.h"

// Keeps name/value text pairs in insertion order, filled from command-line text or one pair at a
// time, and prints them back as one line. The parser cuts its text into tokens and hands each pair
// to EcatCmdLineSetParamValue, the one place where entries are added or replaced. That function
// stores trimmed, unquoted heap copies, which the list owns until they are replaced or cleared. An
// entry with an empty name is a bare value such as a switch. Texts go out through caller buffers,
// with the needed size reported even when the buffer is too small. A list must come from
// EcatCmdLineCreate before any other call.
struct tagEcatCmdLineParam {
  char* name;   // heap, owned
  char* value;  // heap, owned
};

struct tagEcatCmdLine {
  EcatList* items;  // data: tagEcatCmdLineParam*, in insertion order
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* copy_text(const char* text, size_t length) {
  auto* copy = static_cast<char*>(EcatMallocEx(static_cast<uint32_t>(length + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void free_param(tagEcatCmdLineParam* param) {
  if (param == nullptr) return;
  EcatFreeEx(param->name);
  EcatFreeEx(param->value);
  EcatFreeEx(param);
}

tagEcatCmdLineParam* param_of(EcatListItem* item) {
  void* data = nullptr;
  EcatListItemGetData(item, &data);
  return static_cast<tagEcatCmdLineParam*>(data);
}

EcatListItem* next_of(EcatListItem* item) {
  EcatListItem* next = nullptr;
  EcatListItemGetNext(item, &next);
  return next;
}

EcatListItem* first_of(const tagEcatCmdLine* list) {
  EcatListItem* first = nullptr;
  EcatListGetFirst(list->items, &first);
  return first;
}

// Exact, case-sensitive match that returns the first hit. An empty name matches nothing, so bare
// values are appended one after another instead of replacing each other.
EcatListItem* find_by_name(const tagEcatCmdLine* list, const char* name) {
  if (*name == '\0') return nullptr;
  for (EcatListItem* item = first_of(list); item != nullptr; item = next_of(item))
    if (std::strcmp(param_of(item)->name, name) == 0) return item;
  return nullptr;
}

// Walks from the front, so the cost grows with the index; an index at or past the end gives
// nullptr.
EcatListItem* item_at(const tagEcatCmdLine* list, uint32_t index) {
  EcatListItem* item = first_of(list);
  for (uint32_t i = 0; item != nullptr && i < index; ++i) item = next_of(item);
  return item;
}

// Trims blanks in place and removes one enclosing pair of double quotes.
EcatResult normalise(char* text) {
  size_t length = std::strlen(text);
  size_t start = 0;
  while (start < length && is_blank(text[start])) ++start;
  while (length > start && is_blank(text[length - 1])) --length;
  // The ranges may overlap, hence memmove. Example: a blank, then "a b" in quotes, is first
  // shifted to 5 characters, then loses its quotes below and ends as the 3 characters a b.
  std::memmove(text, text + start, length - start);
  length -= start;
  text[length] = '\0';
  const bool opens = length > 0 && text[0] == '"';
  const bool closes = length > 1 && text[length - 1] == '"';
  if (opens != closes || (length == 1 && text[0] == '"')) return ECAT_E_FAIL;
  if (opens) {
    std::memmove(text, text + 1, length - 2);
    length -= 2;
    text[length] = '\0';
  }
  if (length > 1 && std::strchr(text + 1, '"') != nullptr) return ECAT_E_INVALIDARG;
  return ECAT_S_OK;
}

// Copies a text into a caller's buffer; length = text length + 1 always.
EcatResult copy_out(const char* text, char* buffer, uint32_t capacity, uint32_t* length) {
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  const size_t needed = std::strlen(text) + 1;
  *length = static_cast<uint32_t>(needed);
  // The length is already written here, so a caller can pass a null buffer to learn the size and
  // call again.
  if (buffer == nullptr || capacity < needed) return ECAT_E_BUFFER_SIZE;
  std::memcpy(buffer, text, needed);
  return ECAT_S_OK;
}

// An empty text is quoted too: printed bare, an empty value would leave name= followed by a blank,
// and the parser would take the next token as its value.
bool needs_quotes(const char* text) { return *text == '\0' || std::strpbrk(text, " \t") != nullptr; }

// Writes `text` (quoted when needed) at `out` when it fits; returns its width.
size_t put(char* out, size_t room, const char* text, bool quote) {
  // The width is returned even when nothing is written, which lets the measuring pass use the same
  // code. No terminator is added.
  const size_t n = std::strlen(text);
  const size_t width = n + (quote ? 2 : 0);
  if (out != nullptr && width <= room) {
    char* p = out;
    if (quote) *p++ = '"';
    std::memcpy(p, text, n);
    if (quote) p[n] = '"';
  }
  return width;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatCmdLineCreate(tagEcatCmdLine** list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  *list = nullptr;
  auto* l = static_cast<tagEcatCmdLine*>(EcatMallocEx(sizeof(tagEcatCmdLine)));
  if (l == nullptr) return ECAT_E_OUTOFMEMORY;
  l->items = nullptr;
  const EcatResult r = EcatListCreate(&l->items);
  if (r != ECAT_S_OK) {
    EcatFreeEx(l);
    return r;
  }
  *list = l;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCmdLineClearAll(tagEcatCmdLine* list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  // The entry is freed before its list item is popped, because the item holds the pointer needed
  // to reach it.
  while (EcatListItem* item = first_of(list)) {
    free_param(param_of(item));
    EcatListPopFront(list->items);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCmdLineDestroy(tagEcatCmdLine* list) {
  if (list == nullptr) return ECAT_S_OK;
  EcatCmdLineClearAll(list);
  EcatListDestroy(list->items);
  EcatFreeEx(list);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCmdLineSetParamValue(tagEcatCmdLine* list, const char* name, const char* value) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (name == nullptr) name = "";
  if (value == nullptr) value = "";
  EcatListItem* found = find_by_name(list, name);
  if (*name == '\0' && *value == '\0') return ECAT_E_INVALIDARG;
  // normalise edits in place, so it works on copies and the caller's strings stay untouched.
  char* n = copy_text(name, std::strlen(name));
  char* v = copy_text(value, std::strlen(value));
  EcatResult r = (n == nullptr || v == nullptr) ? ECAT_E_OUTOFMEMORY : normalise(n);
  if (r == ECAT_S_OK) r = normalise(v);
  // The old strings are released only once both new ones are ready, so a failure leaves the
  // existing entry as it was. A replaced entry keeps its position.
  if (r == ECAT_S_OK && found != nullptr) {
    tagEcatCmdLineParam* param = param_of(found);
    EcatFreeEx(param->name);
    EcatFreeEx(param->value);
    param->name = n;
    param->value = v;
    return ECAT_S_OK;
  }
  if (r == ECAT_S_OK) {
    auto* param = static_cast<tagEcatCmdLineParam*>(EcatMallocEx(sizeof(tagEcatCmdLineParam)));
    r = param == nullptr ? ECAT_E_OUTOFMEMORY : ECAT_S_OK;
    if (r == ECAT_S_OK) {
      param->name = n;
      param->value = v;
      r = EcatListPushBack(list->items, param);
      if (r == ECAT_S_OK) return ECAT_S_OK;
      EcatFreeEx(param);
    }
  }
  // Shared failure exit: the list has not taken the copies, so they are still owned here.
  EcatFreeEx(n);
  EcatFreeEx(v);
  return r;
}

// Adds to what the list already holds, and entries stored before an error stay in it. Example: -v
// name="a b" x= stores the bare value -v, then name with a b, then x with an empty value.
RAVN_EXPORT EcatResult EcatCmdLineParse(tagEcatCmdLine* list, const char* text) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (text == nullptr) return ECAT_E_INVALIDARG;
  const char* pending = nullptr;  // name waiting for its value
  size_t pending_length = 0;
  // Tokens are unterminated slices of the text, so terminated copies are made for the call and
  // freed afterwards whatever the outcome.
  auto store = [&](const char* name, size_t name_length, const char* value, size_t value_length) {
    char* n = copy_text(name, name_length);
    char* v = copy_text(value, value_length);
    const bool ok = n != nullptr && v != nullptr && EcatCmdLineSetParamValue(list, n, v) == ECAT_S_OK;
    EcatFreeEx(n);
    EcatFreeEx(v);
    return ok;
  };
  const char* p = text;
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') break;
    // Reached for a missing name, for a==b, and for a blank before the sign as in a =b, where a
    // has by then been stored as a bare value.
    if (*p == '=') return ECAT_E_FAIL;
    const char* start = p;
    if (*p == '"') {
      const char* close = std::strchr(p + 1, '"');
      if (close == nullptr || std::memchr(p + 1, '=', static_cast<size_t>(close - p - 1)) != nullptr)
        return ECAT_E_FAIL;
      p = close + 1;
      // Looks past the blanks so that a quoted token followed by a detached = fails before it is
      // stored as a bare value.
      const char* after = p;
      while (is_blank(*after)) ++after;
      if (after != p && *after == '=') return ECAT_E_FAIL;
    }
    while (*p != '\0' && !is_blank(*p) && *p != '=') ++p;
    // The slice still includes its quotes; normalise strips them, and refuses a token such as "a"b
    // that opens with a quote but does not end with one.
    const size_t length = static_cast<size_t>(p - start);
    if (*p == '=') {
      // A second = before the value is complete, as in a=b=c, is an error.
      if (pending != nullptr) return ECAT_E_FAIL;
      pending = start;
      pending_length = length;
      ++p;
      continue;
    }
    if (!store(pending != nullptr ? pending : "", pending_length, start, length)) return ECAT_E_FAIL;
    pending = nullptr;
    // Must be reset with the pointer, since the next bare value passes this length along with an
    // empty name.
    pending_length = 0;
  }
  if (pending != nullptr && !store(pending, pending_length, "", 0)) return ECAT_E_FAIL;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCmdLineGetParamValue(tagEcatCmdLine* list, const char* name, char* buffer,
                                                uint32_t capacity, uint32_t* length) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (name == nullptr || *name == '\0') return ECAT_E_INVALIDARG;
  EcatListItem* item = find_by_name(list, name);
  if (item == nullptr) return ECAT_E_FAIL;
  return copy_out(param_of(item)->value, buffer, capacity, length);
}

// A bare value answers an empty name with length 1, which differs from the failure for an index
// past the end.
RAVN_EXPORT EcatResult EcatCmdLineGetParamNameAt(tagEcatCmdLine* list, uint32_t index, char* buffer,
                                                 uint32_t capacity, uint32_t* length) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatListItem* item = item_at(list, index);
  if (item == nullptr) return ECAT_E_FAIL;
  return copy_out(param_of(item)->name, buffer, capacity, length);
}

RAVN_EXPORT EcatResult EcatCmdLineGetParamValueAt(tagEcatCmdLine* list, uint32_t index, char* buffer,
                                                  uint32_t capacity, uint32_t* length) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatListItem* item = item_at(list, index);
  if (item == nullptr) return ECAT_E_FAIL;
  return copy_out(param_of(item)->value, buffer, capacity, length);
}

RAVN_EXPORT EcatResult EcatCmdLineToString(tagEcatCmdLine* list, char* buffer, uint32_t capacity,
                                           uint32_t* length) {
  if (list == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // First pass measures, second writes: no temporary text is needed.
  size_t total = 0;
  for (int pass = 0; pass < 2; ++pass) {
    char* out = pass == 0 ? nullptr : buffer;
    size_t at = 0;
    for (EcatListItem* item = first_of(list); item != nullptr; item = next_of(item)) {
      const tagEcatCmdLineParam* param = param_of(item);
      // While measuring, total is 0 and the subtraction wraps, but put reads the room only when it
      // has an output pointer.
      if (at > 0) at += put(out ? out + at : nullptr, total - at, " ", false);
      if (*param->name != '\0') {
        at += put(out ? out + at : nullptr, total - at, param->name, needs_quotes(param->name));
        at += put(out ? out + at : nullptr, total - at, "=", false);
      }
      at += put(out ? out + at : nullptr, total - at, param->value, needs_quotes(param->value));
    }
    if (pass == 0) {
      // Example: the entries -v and name with a b measure 2 + 1 + 4 + 1 + 5 = 13, so the reported
      // length is 14 with the terminator. The second pass relies on the list staying unchanged
      // since this measurement.
      total = at;
      *length = static_cast<uint32_t>(total + 1);
      if (buffer == nullptr || capacity < total + 1) return ECAT_E_BUFFER_SIZE;
    } else {
      buffer[at] = '\0';
    }
  }
  return ECAT_S_OK;
}

}  // extern "C"
