// Runtime-switchable globals of the dexo library: each registers itself once,
// before main, at the head of one process-wide list under a name made of its
// source file, its switch name and its line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// The log-level switch's value type.
struct dexo_clog_level {
  int32_t level = 0;
};

namespace dexo {

class global_io_basic {
 public:
  virtual ~global_io_basic();
  // Stores the text's value.
  virtual void input(const char *text) = 0;
  virtual void output(std::ostream &out) const = 0;
  // The value's address when type names the value's type; null otherwise.
  virtual void *pointer(const char *type) = 0;
};

template <class T>
class global_io_wrap;

// The log-level switch: a 32-bit number, read with base detection and
// written in decimal.
template <>
class global_io_wrap<dexo_clog_level> : public global_io_basic {
 public:
  explicit global_io_wrap(int32_t level = 0) { value_.level = level; }
  void input(const char *text) override;
  void output(std::ostream &out) const override;
  void *pointer(const char *type) override;
  const dexo_clog_level &value() const { return value_; }

 private:
  dexo_clog_level value_;
};

struct global_slist_node {
  std::string name;
  global_io_basic *value = nullptr;
  global_slist_node *next = nullptr;
};

template <class Node>
struct __global_gdata {
  static inline Node *slist_head = nullptr;
};

// "<file base name>@<switch>(<line>)".
std::string global_name(const char *file, const char *switch_name, int line);

// One registered global: its node pushed at the list's head on construction.
template <class Tag>
struct global_sigton {
  static global_slist_node &instance() {
    static global_slist_node node = [] {
      global_slist_node n;
      n.name = global_name(Tag::file, Tag::name, Tag::line);
      n.value = &Tag::holder();
      n.next = __global_gdata<global_slist_node>::slist_head;
      return n;
    }();
    static const bool linked = (__global_gdata<global_slist_node>::slist_head = &node, true);
    (void)linked;
    return node;
  }
};

}  // namespace dexo

// Registers the log-level switch "log_switch::global" with a start value.
#define DEXO_REGISTER_LOG_SWITCH(start)                                                   \
  struct __dexo_global_struct_log_switchglobal {                                          \
    static constexpr const char *file = __FILE__;                                         \
    static constexpr const char *name = "log_switch::global";                             \
    static constexpr int line = __LINE__;                                                 \
    static dexo::global_io_wrap<dexo_clog_level> &holder() {                              \
      static dexo::global_io_wrap<dexo_clog_level> value(start);                          \
      return value;                                                                       \
    }                                                                                     \
  };                                                                                      \
  [[maybe_unused]] static dexo::global_slist_node &__dexo_log_switch_node =               \
      dexo::global_sigton<__dexo_global_struct_log_switchglobal>::instance()
