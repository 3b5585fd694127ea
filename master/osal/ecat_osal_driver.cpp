// The driver registry (one driver slot per master, 20 in all), the driver
// configuration with its KORAX_* overrides, and the helpers every driver part
// shares: debug lines, thread start and stop, the 32-to-64-bit tick extender
// and the EtherCAT datagram view with its one-line dump.
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "osal/drv_internal.h"
#include "osal/threads_internal.h"
#include "ravn/master/frame.h"
#include "ravn/master/osal.h"

extern "C" {
// An exported plain integer with C linkage, so code outside this library can change the mask while
// threads run. That is why it is read and written through atomic_ref here.
RAVN_EXPORT uint32_t ecatdbg = 0;
}

// ---- debug lines -------------------------------------------------------------

uint32_t ecat_debug_mask() { return std::atomic_ref<uint32_t>(ecatdbg).load(std::memory_order_relaxed); }

// The mask is tested first, so with debug lines off a call costs one relaxed load and formats
// nothing. Prefix and message share the 512-byte buffer; text past 511 characters is cut, and the
// newline is still written.
void ecat_debug_line(const char* function, int line, const char* format, ...) {
  if ((ecat_debug_mask() & kEcatDbgLines) == 0) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  char text[512];
  const int n = snprintf(text, sizeof(text), "ravn: %.6lf: %s<%d>: ", seconds, function, line);
  if (n < 0) return;
  // snprintf returns the length it wanted, not the length it stored. Without this test an overlong
  // prefix would make the remaining size wrap around and place the message beyond the buffer.
  if (static_cast<size_t>(n) < sizeof(text)) {
    va_list args;
    va_start(args, format);
    vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), format, args);
    va_end(args);
  }
  // One write per line, so lines of concurrent threads do not interleave.
  fprintf(stdout, "%s\n", text);
}

// ---- configuration -------------------------------------------------------------

namespace {

// A row ties a key to its config member and built-in value. Lookup by key, the reset and the
// "still default" test all work from these rows.
struct ConfigKey {
  const char* key;
  int32_t EcatOsalConfig::*field;
  int32_t built_in;
};

constexpr ConfigKey kConfigKeys[] = {
    {"pdo_tx_offset_ns", &EcatOsalConfig::pdo_tx_offset_ns, -1},
    {"pdo_tx_win_off_us", &EcatOsalConfig::pdo_tx_win_off_us, 50},
    {"dc_max_adj_ratio", &EcatOsalConfig::dc_max_adj_ratio, 10},
    {"high_thread_prio", &EcatOsalConfig::high_thread_prio, 0},
    {"mid_thread_prio", &EcatOsalConfig::mid_thread_prio, 0},
    {"low_thread_prio", &EcatOsalConfig::low_thread_prio, 0},
    {"base_thread_prio", &EcatOsalConfig::base_thread_prio, 0},
    {"rx_high_thread_prio", &EcatOsalConfig::rx_high_thread_prio, 0},
    {"rx_low_thread_prio", &EcatOsalConfig::rx_low_thread_prio, 0},
    {"rx_drop_error_ratio", &EcatOsalConfig::rx_drop_error_ratio, 250},
    {"cpu_affinity", &EcatOsalConfig::cpu_affinity, -1},
    {"main_cycle_min", &EcatOsalConfig::main_cycle_min, 60000},
    {"single_thread_max_cycle", &EcatOsalConfig::single_thread_max_cycle, 100000},
    {"record_max_size", &EcatOsalConfig::record_max_size, 0},
    {"record_direct_wb", &EcatOsalConfig::record_direct_wb, 0},
};
// A field added to EcatOsalConfig without a row here stops the build. Otherwise it would stay zero
// and could not be reached by key.
static_assert(std::size(kConfigKeys) == sizeof(EcatOsalConfig) / sizeof(int32_t));

constexpr EcatOsalConfig built_in_config() {
  EcatOsalConfig c{};
  for (const ConfigKey& k : kConfigKeys) c.*k.field = k.built_in;
  return c;
}

// Process-wide defaults, filled at compile time and so valid before any static constructor runs.
// Loading a configuration copies them, so a later change does not reach configurations already
// loaded.
EcatOsalConfig g_default_config = built_in_config();

const ConfigKey* find_key(const char* key) {
  if (key == nullptr) return nullptr;
  for (const ConfigKey& k : kConfigKeys)
    if (strcmp(k.key, key) == 0) return &k;
  return nullptr;
}

// Signed 64-bit in the base its prefix names, cut to 32 bits.
int32_t parse_env(const char* text) {
  // Base 0 reads 0x10 as 16 and 010 as 8, and text without a number as 0. The cut keeps the low 32
  // bits: 4294967295 becomes -1 and 4294967296 becomes 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(strtoll(text, nullptr, 0))));
}

// An unset variable leaves *value alone, so a caller can pass a config field directly and keep its
// default.
bool env_value(const char* name, int32_t* value) {
  const char* text = getenv(name);
  if (text == nullptr) return false;
  *value = parse_env(text);
  return true;
}

// A priority given directly: a negative one would ask SCHED_FIFO for an
// invalid priority and fail every thread started with it.
void apply_priority(const char* name, int32_t* field) {
  int32_t value = 0;
  if (!env_value(name, &value)) return;
  if (value < 0) {
    ECAT_DRV_DEBUG("%s=%d ignored: a priority cannot be negative", name, value);
    return;
  }
  *field = value;
}

// Used for priorities computed by subtraction, where a result below zero is expected and not an
// input error.
int32_t derived_priority(int32_t value) { return value < 0 ? 0 : value; }

}  // namespace

// Unknown keys are ignored without a report. The cast lets a caller store a negative setting:
// 0xFFFFFFFF becomes -1.
void ecat_osal_default_config_set(const char* key, uint32_t value) {
  if (const ConfigKey* k = find_key(key)) g_default_config.*k->field = static_cast<int32_t>(value);
}

// "Default" is judged by value, not by history: a key set on purpose to its built-in number cannot
// be told from an untouched one and is replaced as well.
void ecat_osal_default_config_set_if_def(const char* key, uint32_t value) {
  const ConfigKey* k = find_key(key);
  if (k != nullptr && g_default_config.*k->field == k->built_in) g_default_config.*k->field = static_cast<int32_t>(value);
}

uint32_t ecat_osal_default_config_get(const char* key) {
  const ConfigKey* k = find_key(key);
  return static_cast<uint32_t>(k != nullptr ? g_default_config.*k->field : kEcatConfigUnknownKey);
}

// Going through set_if_def lets values set before the first driver creation win. With
// low_thread_prio already set to 40 it stays 40, while an untouched mid_thread_prio goes from 0 to
// 96.
void ecat_osal_default_config_init() {
  ecat_osal_default_config_set_if_def("high_thread_prio", 99);
  ecat_osal_default_config_set_if_def("rx_high_thread_prio", 99);
  ecat_osal_default_config_set_if_def("rx_low_thread_prio", 97);
  ecat_osal_default_config_set_if_def("mid_thread_prio", 96);
  ecat_osal_default_config_set_if_def("low_thread_prio", 95);
  ecat_osal_default_config_set_if_def("base_thread_prio", 50);
}

// Layers the settings, later ones winning: the process defaults, then KORAX_PRIO for the whole
// group of priorities, then the single overrides. The environment is read again on each call, and
// KORAX_DEBUG changes the global mask, not the given configuration.
void ecat_osal_config_load_default(EcatOsalConfig* config) {
  if (config == nullptr) return;
  *config = g_default_config;
  int32_t v = 0;
  env_value("KORAX_WIN_OFF", &config->pdo_tx_win_off_us);
  if (env_value("KORAX_DEBUG", &v))
    std::atomic_ref<uint32_t>(ecatdbg).store(static_cast<uint32_t>(v), std::memory_order_relaxed);
  env_value("KORAX_PDO_OFFSET", &config->pdo_tx_offset_ns);
  env_value("KORAX_ADJ", &config->dc_max_adj_ratio);
  env_value("KORAX_CPU", &config->cpu_affinity);
  if (env_value("KORAX_PRIO", &v)) {
    if (v < 0) {
      ECAT_DRV_DEBUG("KORAX_PRIO=%d ignored: a priority cannot be negative", v);
    } else {
      // Below 0 the derived ones mean the default policy, not an invalid FIFO priority.
      config->high_thread_prio = v;
      // KORAX_PRIO=50 gives 50 for both high threads, 49 for rx low, 48 for mid and 47 for low.
      // KORAX_PRIO=2 gives 2, 1, 0 and, from -1, 0.
      config->mid_thread_prio = derived_priority(v - 2);
      config->low_thread_prio = derived_priority(v - 3);
      config->rx_high_thread_prio = v;
      config->rx_low_thread_prio = derived_priority(v - 1);
    }
  }
  // These must follow the KORAX_PRIO block, which would otherwise overwrite them.
  apply_priority("KORAX_PRIO_TX_H", &config->high_thread_prio);
  apply_priority("KORAX_PRIO_TX_M", &config->mid_thread_prio);
  apply_priority("KORAX_PRIO_TX_L", &config->low_thread_prio);
  apply_priority("KORAX_PRIO_RX_H", &config->rx_high_thread_prio);
  apply_priority("KORAX_PRIO_RX_L", &config->rx_low_thread_prio);
  // Negative here keeps its meaning: no capture flush thread.
  env_value("KORAX_PRIO_BASE", &config->base_thread_prio);
  env_value("KORAX_RX_DROP_ERROR_RATIO", &config->rx_drop_error_ratio);
  env_value("KORAX_MAIN_CYCLE_MIN", &config->main_cycle_min);
  env_value("KORAX_SINGLE_THREAD_MAX_CYCLE", &config->single_thread_max_cycle);
  env_value("KORAX_RECORD_MAX_SIZE", &config->record_max_size);
  env_value("KORAX_RECORD_DIRECT_WB", &config->record_direct_wb);
}

// ---- registry ------------------------------------------------------------------

namespace {

constexpr uint32_t kSlots = 20;

// A slot is taken exactly while table.open is set. table.close then holds the registry's wrapper,
// and saved_close the driver's own close, which the wrapper calls.
struct DriverSlot {
  void* hMaster;
  tagEcatDriver table;
  EcatResult (*saved_close)(void* context);
};

// The lock guards slot contents during creation, lookup and clearing. The array itself never
// moves, so table addresses handed out stay valid for the life of the process, even after a slot
// is cleared and reused.
struct Registry {
  uint8_t defaults_initialised = 0;
  std::mutex lock;
  std::array<DriverSlot, kSlots> slots{};
};

Registry g_registry;

bool slot_free(const DriverSlot& slot) { return slot.table.open == nullptr; }

void clear_slot(DriverSlot& slot) {
  slot.hMaster = nullptr;
  slot.table.open = nullptr;
  slot.table.close = nullptr;
  // Readers of the system time look at the context without the lock.
  std::atomic_ref<void*>(slot.table.context).store(nullptr, std::memory_order_release);
  slot.saved_close = nullptr;
}

// The close signature carries just a context, so the slot number is baked in as K. The slot still
// counts as taken while the driver's close runs and is cleared afterwards, which keeps a lookup
// for another master from claiming it in between.
template <uint32_t K>
EcatResult EcatDrvDestroy(void* context) {
  DriverSlot& slot = g_registry.slots[K];
  EcatResult (*close)(void*) = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_registry.lock);
    close = slot.saved_close;
  }
  // The close frees the manager; it runs outside the registry lock.
  const EcatResult result = close != nullptr ? close(context) : ECAT_S_OK;
  std::lock_guard<std::mutex> guard(g_registry.lock);
  clear_slot(slot);
  ECAT_DRV_DEBUG("***");
  return result;
}

// The slots' release wrappers, one per slot.
template <std::size_t... K>
constexpr std::array<EcatResult (*)(void*), kSlots> make_release_wrappers(std::index_sequence<K...>) {
  return {&EcatDrvDestroy<K>...};
}
// Instantiates EcatDrvDestroy<0> to EcatDrvDestroy<19>, so entry k releases slot k.
constexpr auto kReleaseWrappers = make_release_wrappers(std::make_index_sequence<kSlots>{});

// Null selects the built-in init function, see net_init().
ravn::drv::NetInitFn g_net_init = nullptr;

// Creates slot k's manager; the registry lock is held.
EcatResult create_locked(uint32_t k, void* hMaster) {
  ECAT_DRV_DEBUG("+++, iItemId: %d, master: %p", static_cast<int>(k), hMaster);
  // Runs once, before the first manager is created, and again only after reset_default_config()
  // clears the flag.
  if (g_registry.defaults_initialised == 0) {
    g_registry.defaults_initialised = 1;
    ecat_osal_default_config_init();
  }
  DriverSlot& slot = g_registry.slots[k];
  slot.hMaster = nullptr;
  slot.table.open = nullptr;
  // Both this call and the notify below run under the registry lock, which is not recursive.
  // Neither may call EcatDrvLookup, EcatDrvCreate or a slot's release wrapper on this thread.
  const EcatResult r = ecat_osal_drv_create(&slot.table, hMaster);
  if (r != ECAT_S_OK) {
    clear_slot(slot);
    return r;
  }
  // Without open the slot would look free although a manager exists, and without close the wrapper
  // would have nothing to release it with.
  if (slot.table.open == nullptr || slot.table.close == nullptr) {
    clear_slot(slot);
    return ECAT_E_DRIVER_INIT;
  }
  // Must be saved before table.close is replaced. In the other order the wrapper would find itself
  // in saved_close and call itself without end.
  slot.saved_close = slot.table.close;
  slot.hMaster = hMaster;
  slot.table.close = kReleaseWrappers[k];
  ECAT_DRV_DEBUG("---");
  return ecat_osal_drv_notify(&slot.table, hMaster);
}

}  // namespace

EcatResult EcatDrvCreate(uint32_t slot, void* hMaster) {
  if (slot >= kSlots) return ECAT_E_INVALIDARG;
  std::lock_guard<std::mutex> guard(g_registry.lock);
  return create_locked(slot, hMaster);
}

// Finds the master's driver or creates it on first use. Slot 0 is reserved for the null master,
// which leaves slots 1 to 19 for the others. When creation fails, *driver still points at the
// slot's table, so callers must go by the result and not by the pointer.
extern "C" RAVN_EXPORT EcatResult EcatDrvLookup(void* hMaster, tagEcatDriver** driver) {
  if (driver == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> guard(g_registry.lock);
  auto& slots = g_registry.slots;
  if (hMaster == nullptr) {
    const EcatResult r = slot_free(slots[0]) ? create_locked(0, nullptr) : ECAT_S_OK;
    *driver = &slots[0].table;
    return r;
  }
  // All slots are searched for the master before a free one is used. If master B sits in slot 2
  // and slot 1 has been released, a single pass would give B a second manager in slot 1.
  for (uint32_t k = 1; k < kSlots; ++k) {
    if (!slot_free(slots[k]) && slots[k].hMaster == hMaster) {
      *driver = &slots[k].table;
      return ECAT_S_OK;
    }
  }
  for (uint32_t k = 1; k < kSlots; ++k) {
    if (slot_free(slots[k])) {
      const EcatResult r = create_locked(k, hMaster);
      *driver = &slots[k].table;
      return r;
    }
  }
  *driver = nullptr;
  return ECAT_E_DRIVER_NOT_SUPPORTED;
}

namespace ravn::drv {

// Compares addresses without dereferencing the argument, so a table that is not ours is simply
// rejected. No lock is needed because the slots do not move.
bool is_registry_table(const tagEcatDriver* driver) {
  for (const DriverSlot& slot : g_registry.slots)
    if (driver == &slot.table) return true;
  return false;
}

// Yields null for a foreign table and for a slot already cleared. The acquire load pairs with the
// release store in clear_slot.
EcatDrvManage* manager_of(tagEcatDriver* driver) {
  if (driver == nullptr || !is_registry_table(driver)) return nullptr;
  return static_cast<EcatDrvManage*>(std::atomic_ref<void*>(driver->context).load(std::memory_order_acquire));
}

void set_net_init(NetInitFn init) {
  std::atomic_ref<NetInitFn>(g_net_init).store(init, std::memory_order_release);
}

// Passing null to set_net_init therefore restores the built-in function.
NetInitFn net_init() {
  NetInitFn init = std::atomic_ref<NetInitFn>(g_net_init).load(std::memory_order_acquire);
  return init != nullptr ? init : &ecat_drv_net_ravn_init;
}

void reset_registry() {
  for (DriverSlot& slot : g_registry.slots) {
    // Called without the lock, since the release wrapper takes it itself and would deadlock. The
    // wrapper already clears the slot; clearing it again below does no harm and also covers slots
    // that were free.
    if (!slot_free(slot) && slot.table.close != nullptr) slot.table.close(slot.table.context);
    std::lock_guard<std::mutex> guard(g_registry.lock);
    clear_slot(slot);
  }
}

// Also drops the initialised flag, so the next creation applies the default priorities again to
// the restored built-in values.
void reset_default_config() {
  std::lock_guard<std::mutex> guard(g_registry.lock);
  g_default_config = built_in_config();
  g_registry.defaults_initialised = 0;
}

}  // namespace ravn::drv

// ---- threads -------------------------------------------------------------------

namespace {

void set_running(EcatOsalThread* thread, uint8_t value) {
  std::atomic_ref<uint8_t>(thread->running).store(value, std::memory_order_release);
}

// The entry receives the EcatOsalThread record itself, not its context member, so the record must
// outlive the thread.
void* run_thread(void* record) {
  void* result = static_cast<EcatOsalThread*>(record)->entry(record);
  ravn::threads::leave_real_time();
  return result;
}

}  // namespace

void ecat_osal_init_thread(EcatOsalThread* thread) {
  thread->context = nullptr;
  thread->entry = nullptr;
  set_running(thread, 0);
  thread->stop = 0;
}

// The flag is set by the starter and cleared by the join, not by the thread. A thread whose entry
// has returned still counts as running until ecat_osal_kill_thread joins it.
bool ecat_osal_thread_running(EcatOsalThread* thread) {
  return std::atomic_ref<uint8_t>(thread->running).load(std::memory_order_acquire) != 0;
}

// The entry has to poll this; ecat_osal_kill_thread sets the flag and then just waits.
bool ecat_osal_thread_stopping(EcatOsalThread* thread) {
  return std::atomic_ref<uint8_t>(thread->stop).load(std::memory_order_acquire) != 0;
}

// Returns 0 or a pthread error number. Priority 0 asks for no real-time scheduling and cpu -1 for
// no affinity. A record whose thread has not been joined must not be started again, because its
// handle and flags are overwritten.
int ecat_osal_start_thread(int32_t cpu, int32_t priority, int32_t stack_size, EcatOsalThreadEntry entry,
                           EcatOsalThread* thread) {
  set_running(thread, 0);
  std::atomic_ref<uint8_t>(thread->stop).store(0, std::memory_order_relaxed);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    ECAT_DRV_DEBUG("pthread_attr_init failed: ret=%d", rc);
    return rc;
  }
  if (stack_size != 0) {
    rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_size));
    // A rejected stack size is only logged; the thread then starts with the attribute's default
    // size.
    if (rc != 0) ECAT_DRV_DEBUG("pthread_attr_setstacksize failed: ret=%d", rc);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0 && cpu < 1024) CPU_SET(cpu, &set);
  rc = ravn::threads::set_sched_attributes(&attr, priority != 0, priority, cpu != -1 ? &set : nullptr);
  thread->entry = entry;
  if (rc == 0) rc = pthread_create(&thread->handle, &attr, run_thread, thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ECAT_DRV_DEBUG("pthread_create failed: ret=%d", rc);
  } else {
    set_running(thread, 1);
    ECAT_DRV_DEBUG("pthread_create succeeded");
  }
  ECAT_DRV_DEBUG("--- ret=%d", rc);
  return rc;
}

// Blocks without a timeout until the entry returns. A record that is not running gives 0, so a
// repeated stop is harmless; after a failed join it stays marked as running.
int ecat_osal_kill_thread(EcatOsalThread* thread) {
  if (!ecat_osal_thread_running(thread)) {
    ECAT_DRV_DEBUG("thread not running");
    return 0;
  }
  std::atomic_ref<uint8_t>(thread->stop).store(1, std::memory_order_release);
  const int rc = pthread_join(thread->handle, nullptr);
  if (rc != 0) {
    ECAT_DRV_DEBUG("pthread_join failed: ret=%d", rc);
    return rc;
  }
  set_running(thread, 0);
  ECAT_DRV_DEBUG("pthread_join succeeded");
  return 0;
}

// ---- tick extender ----------------------------------------------------------------

void ecat_tick_convert_32to64_init(EcatTickConvert* convert, uint32_t high) {
  // Half a period ahead of the epoch's start: the first reading, whatever its
  // value, lies in the given high part.
  std::atomic_ref<uint64_t>(convert->last).store((static_cast<uint64_t>(high) << 32) | 0x80000000u,
                                                 std::memory_order_release);
}

// Every clock reader runs this at once with the others. Each reading is placed
// in the period nearest the newest value seen, so one read just before the
// counter wrapped and extended just after another reader saw the wrap stays in
// the old period (a flag flipped by the top bit put it a whole period ahead).
// Needs a reading at least every 2^31 ticks.
uint64_t ecat_tick_convert_32to64_get(EcatTickConvert* convert, uint32_t ticks) {
  constexpr uint64_t kPeriod = 1ull << 32, kHalf = 1ull << 31;
  std::atomic_ref<uint64_t> last(convert->last);
  uint64_t seen = last.load(std::memory_order_acquire);
  uint64_t value = (seen & ~(kPeriod - 1)) | ticks;
  // After 0x1FFFFFFF0 a reading of 0x10 first becomes 0x100000010. That is more than half a period
  // behind, so it moves up to 0x200000010. In reverse, 0xFFFFFFF0 read after 0x200000010 moves
  // down to 0x1FFFFFFF0. The kPeriod test keeps the subtraction from going below zero in the first
  // period.
  if (value + kHalf < seen)
    value += kPeriod;  // the counter wrapped since
  else if (value > seen + kHalf && value >= kPeriod)
    value -= kPeriod;  // read before the wrap another reader saw
  // The stored value only moves forward. A failed exchange reloads seen, and the loop ends once
  // another reader has stored something as new or newer. The caller still gets its own reading,
  // which may be older than the stored one.
  while (value > seen && !last.compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
  }
  return value;
}

// ---- datagram view ------------------------------------------------------------------

namespace {

constexpr uint32_t kFirstDatagram = 16;  // Ethernet header 14, EtherCAT header 2
constexpr uint32_t kDatagramHeader = 10;
constexpr uint32_t kDatagramOverhead = 12;  // header and working counter

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The length takes the low 11 bits, at most 2047. The upper bits of the same field are flags; bit
// 15 says that another datagram follows.
uint16_t data_length(const uint8_t* datagram) { return le16(datagram + 6) & 0x07FFu; }

}  // namespace

uint32_t ecat_osal_is_ecat_pdo_frame(const uint8_t* frame, uint32_t length) {
  // 18 bytes reach just through the second byte of the first datagram (16 + 2), where its index
  // lies.
  if (frame == nullptr || length < 18) return 0;
  const uint8_t index = frame[ECAT_ETHERCAT_FRAME_OFFSET + ECAT_DATAGRAM_INDEX_OFFSET];
  return index >= ECAT_FRAME_INDEX_CYCLIC_FIRST && index <= ECAT_FRAME_INDEX_PREPARED_LAST ? 1u : 0u;
}

// Size of the whole datagram in the frame. A length field of 0x8008 means 8 data bytes, so 20 in
// all, and the next datagram starts 20 bytes on.
uint32_t ecat_frame_capacity(const uint8_t* datagram) { return data_length(datagram) + kDatagramOverhead; }

const uint8_t* ecat_frame_data(const uint8_t* datagram) { return datagram + kDatagramHeader; }

const uint8_t* ecat_frame_workcnt(const uint8_t* datagram) { return datagram + kDatagramHeader + data_length(datagram); }

// Follows the length field without knowing where the frame ends, so a caller must check the result
// against the frame before reading from it.
const uint8_t* ecat_frame_next(const uint8_t* datagram) {
  return (le16(datagram + 6) & 0x8000u) != 0 ? datagram + ecat_frame_capacity(datagram) : nullptr;
}

// Writes a summary and then one entry per datagram while room remains. N counts the complete
// datagrams found, which can be more than the entries printed. Returns the characters written
// without the terminator, or 0 for a buffer under 64 bytes.
int ecat_frame_format(char* out, uint64_t size, const uint8_t* frame, int32_t frame_length) {
  if (out == nullptr || size < 64) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return 0;
  }
  // The frame comes from the wire: only datagrams that lie wholly inside it count.
  const uint32_t length = frame != nullptr && frame_length > 0 ? static_cast<uint32_t>(frame_length) : 0;
  auto inside = [&](const uint8_t* d) {
    const auto at = static_cast<uint32_t>(d - frame);
    // The order matters: the length field may be read only once the 10-byte header is known to
    // fit.
    return at + kDatagramHeader <= length && at + ecat_frame_capacity(d) <= length;
  };
  int count = 0;
  for (const uint8_t* d = length > kFirstDatagram ? frame + kFirstDatagram : nullptr; d != nullptr && inside(d);
       d = ecat_frame_next(d))
    ++count;
  size_t written = static_cast<size_t>(snprintf(out, size, "N%d@%d|CIPOWL-D:", count, frame_length));
  if (written >= size) written = size - 1;
  const uint8_t* d = count > 0 ? frame + kFirstDatagram : nullptr;
  // An entry takes at most 34 characters: 25 for the six fields, 8 for the data digits and the
  // closing semicolon. With more than 64 left, no snprintf below is cut and its result can be
  // added to written unchecked.
  for (int i = 0; i < count && size - written > 64; ++i, d = ecat_frame_next(d)) {
    const uint16_t len = data_length(d);
    int n = snprintf(out + written, size - written, "%X,%X,%X,%X,%X,%X;", d[0], d[1], le16(d + 2), le16(d + 4),
                     le16(ecat_frame_workcnt(d)), len);
    written += static_cast<size_t>(n);
    if (len == 0) continue;
    // Turns the semicolon just written into the separator before the data. Command 0x0C, index
    // 0x80, address words 0 and 1, counter 3 and data AB CD give "C,80,0,1,3,2-ABCD;". At most the
    // first four data bytes are shown.
    out[written - 1] = '-';
    const uint8_t* data = ecat_frame_data(d);
    for (uint16_t b = 0; b < len && b < 4; ++b)
      written += static_cast<size_t>(snprintf(out + written, size - written, "%02X", data[b]));
    written += static_cast<size_t>(snprintf(out + written, size - written, ";"));
  }
  return static_cast<int>(written);
}
