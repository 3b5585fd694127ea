// dexo FIFOs: fixed-size records in a ring of 2^n slots with free-running
// 32-bit counters, in four kinds that differ in how writers and readers claim
// records. The buffer, slot states and counters may lie in memory another
// process or the card shares (fifo_bind_buffer, described by a
// dexo_fifo_shared_hdr_t), so every counter, lap word and slot-state byte is
// accessed atomically, and record bytes are copied with relaxed atomic loads
// and stores whose consistency the counters decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <typeinfo>

#include "ravn/layout/logfifo.h"

namespace dexo {

// A log line: byte 0 the text length, then the text.
template <int N>
struct log_buffer {
  uint8_t length;
  char text[N - 1];
};
static_assert(sizeof(log_buffer<127>) == LOG_RECORD_SIZE);

// A run of consecutive counts handed out by a lock and taken back by its unlock.
struct fifo_span {
  uint32_t index = 0;
  uint32_t count = 0;
};

struct fifo_buffer_desc {
  uint8_t *buffer = nullptr;  // slot k & mask at k * element_size
  uint8_t *state = nullptr;   // slot-state area; null when stride is 0
  uint32_t mask = 0;          // slot count - 1
  uint32_t element_size = 0;
  uint32_t stride = 0;        // bytes per slot state
};

// What the operation tables work on.
struct fifo_core {
  fifo_buffer_desc *desc = nullptr;
  uint32_t *counters = nullptr;           // 2 or 3 words
  void (*release)(fifo_core *) = nullptr;  // on destruction, when set
};

// Writer ("master") and reader ("slave") tables; the context comes first.
struct fifo_master_vtable {
  const fifo_buffer_desc *(*buffer)(void *ctx);
  bool (*full)(void *ctx);
  uint32_t (*free_size)(void *ctx);
  bool (*write_lock)(void *ctx, fifo_span *span, uint32_t n);
  void (*write_unlock)(void *ctx, const fifo_span *span);
};

struct fifo_slave_vtable {
  const fifo_buffer_desc *(*buffer)(void *ctx);
  bool (*empty)(void *ctx);
  uint32_t (*size)(void *ctx);
  void (*clear)(void *ctx);
  bool (*read_lock)(void *ctx, fifo_span *span, uint32_t n);
  // Records of the span the writer may have overwritten while they were read.
  uint32_t (*read_unlock)(void *ctx, const fifo_span *span);
  void (*destroy)(void *ctx);  // override kinds only
};

struct fifo_observer_vtable {
  void (*destroy)(void *ctx);
};

// simple and multi: the core record and an empty table; override kinds: a
// heap reader record that the table's destroy frees.
struct fifo_observer {
  void *context = nullptr;
  const fifo_observer_vtable *ops = nullptr;
};

struct fifo_master {
  void *context = nullptr;
  const fifo_master_vtable *ops = nullptr;
};

struct fifo_slave {
  void *context = nullptr;
  const fifo_slave_vtable *ops = nullptr;
};

// An override reader: position and lap of its own.
struct fifo_override_reader {
  fifo_core *core = nullptr;
  uint32_t position = 0;
  uint32_t lap = 0;
};

enum class fifo_kind : uint8_t { simple, multi, override_simple, override_multi };

uint32_t fifo_magic(fifo_kind k);
uint32_t fifo_counter_size(fifo_kind k);
const char *fifo_kind_name(fifo_kind k);  // "simple", "override_multi", ...
std::optional<fifo_kind> fifo_kind_of_magic(uint32_t magic);
std::optional<fifo_kind> fifo_kind_of_name(std::string_view name);
// Multi kinds publish completion through slot states.
inline bool fifo_needs_states(fifo_kind k) {
  return k == fifo_kind::multi || k == fifo_kind::override_multi;
}

class fifo_basic {
 public:
  fifo_basic(const fifo_basic &) = delete;
  fifo_basic &operator=(const fifo_basic &) = delete;
  virtual ~fifo_basic();

  virtual const fifo_buffer_desc *get_buffer() const;
  // simple, multi: write and read counts; override kinds: the committed count
  // and the observer's position (0 without a context).
  virtual void get_wr(const fifo_observer &observer, uint32_t *wr, uint32_t *rd) const;
  virtual void show(const fifo_observer &observer, std::ostream &out) const;
  virtual void to_shared_hdr(dexo_fifo_shared_hdr_t *hdr, const char *name) const;
  // The element type is not looked at.
  virtual fifo_master on_get_master(const std::type_info &element);
  virtual fifo_observer on_get_observer();
  virtual fifo_slave on_get_slave(const fifo_observer &observer, const std::type_info &element);

  fifo_kind kind() const { return kind_; }
  uint32_t slot_count() const { return desc_.mask + 1; }

 protected:
  fifo_basic(fifo_kind kind, const std::type_info &element) : kind_(kind), element_(element) {
    core_.desc = &desc_;
  }
  // Own storage for slots records of element_size bytes (states when the kind
  // needs them), counters zero; slots is a power of two.
  void allocate(uint32_t slots, uint32_t element_size);
  void bind(uint8_t *buffer, uint8_t *state, uint32_t *counters, uint32_t mask,
            uint32_t element_size, uint32_t stride);

  fifo_buffer_desc desc_{};
  fifo_core core_{};

 private:
  fifo_kind kind_;
  const std::type_info &element_;
};

// A kind over element type T: with a slot count it owns its storage; bound
// (fifo_bind_buffer) it works on memory that lies elsewhere.
template <fifo_kind K, class T>
class fifo_of_kind : public fifo_basic {
 public:
  explicit fifo_of_kind(uint32_t slots) : fifo_basic(K, typeid(T)) { allocate(slots, sizeof(T)); }

 protected:
  struct unbound {};
  explicit fifo_of_kind(unbound) : fifo_basic(K, typeid(T)) {}
};

template <class T>
class fifo_simple : public fifo_of_kind<fifo_kind::simple, T> {
  using fifo_of_kind<fifo_kind::simple, T>::fifo_of_kind;
};
template <class T>
class fifo_multi : public fifo_of_kind<fifo_kind::multi, T> {
  using fifo_of_kind<fifo_kind::multi, T>::fifo_of_kind;
};
template <class T>
class fifo_override_simple : public fifo_of_kind<fifo_kind::override_simple, T> {
  using fifo_of_kind<fifo_kind::override_simple, T>::fifo_of_kind;
};
template <class T>
class fifo_override_multi : public fifo_of_kind<fifo_kind::override_multi, T> {
  using fifo_of_kind<fifo_kind::override_multi, T>::fifo_of_kind;
};

// A kind bound to a buffer and counters that lie elsewhere. Destroying it
// never touches the bound memory.
template <class Kind>
class fifo_bind_buffer : public Kind {
 public:
  // state: the slot-state area, null when stride is 0.
  fifo_bind_buffer(uint8_t *buffer, uint8_t *state, uint32_t *counters, uint32_t mask,
                   uint32_t element_size, uint32_t stride)
      : Kind(typename Kind::unbound{}) {
    this->bind(buffer, state, counters, mask, element_size, stride);
  }
};

// A bound FIFO of log records of the given kind.
std::unique_ptr<fifo_basic> bind_log_fifo(fifo_kind kind, uint8_t *buffer, uint8_t *state,
                                          uint32_t *counters, uint32_t mask, uint32_t stride);

// ---- record bytes -----------------------------------------------------------------

// Copies between a slot and private memory, byte by byte with relaxed atomic
// accesses: the other side may write the slot meanwhile, and the counters
// (read again after the copy) tell whether the copy holds.
void fifo_store(const fifo_buffer_desc &d, uint32_t index, const void *src, size_t n);
void fifo_load(const fifo_buffer_desc &d, uint32_t index, void *dst, size_t n);

// A log line into slot index: at most 126 text bytes.
void log_record_store(const fifo_buffer_desc &d, uint32_t index, std::string_view text);
// The text of the log record in slot index into text[126]; its length, at
// most 126 whatever the length byte says.
size_t log_record_load(const fifo_buffer_desc &d, uint32_t index, char *text);

// ---- operation tables ---------------------------------------------------------------

#define DEXO_FIFO_MASTER_OPS(kind)                                                   \
  const fifo_buffer_desc *_dexo_fifo_##kind##_master_buffer(void *ctx);              \
  bool _dexo_fifo_##kind##_master_full(void *ctx);                                   \
  uint32_t _dexo_fifo_##kind##_master_free_size(void *ctx);                          \
  bool _dexo_fifo_##kind##_master_write_lock(void *ctx, fifo_span *span, uint32_t n); \
  void _dexo_fifo_##kind##_master_write_unlock(void *ctx, const fifo_span *span);
#define DEXO_FIFO_SLAVE_OPS(kind)                                                  \
  const fifo_buffer_desc *_dexo_fifo_##kind##_slave_buffer(void *ctx);             \
  bool _dexo_fifo_##kind##_slave_empty(void *ctx);                                 \
  uint32_t _dexo_fifo_##kind##_slave_size(void *ctx);                              \
  void _dexo_fifo_##kind##_slave_clear(void *ctx);                                 \
  bool _dexo_fifo_##kind##_slave_read_lock(void *ctx, fifo_span *span, uint32_t n); \
  uint32_t _dexo_fifo_##kind##_slave_read_unlock(void *ctx, const fifo_span *span);

DEXO_FIFO_MASTER_OPS(simple)
DEXO_FIFO_MASTER_OPS(multi)
DEXO_FIFO_MASTER_OPS(override_simple)
DEXO_FIFO_MASTER_OPS(override_multi)
DEXO_FIFO_SLAVE_OPS(simple)
DEXO_FIFO_SLAVE_OPS(multi)
DEXO_FIFO_SLAVE_OPS(override_simple)
DEXO_FIFO_SLAVE_OPS(override_multi)
#undef DEXO_FIFO_MASTER_OPS
#undef DEXO_FIFO_SLAVE_OPS

// Frees an override reader record.
void dexo_fifo_override_observer_destroy(void *ctx);

}  // namespace dexo
