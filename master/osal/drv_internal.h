// Internal records of the frame driver: the network-driver table, the driver
// configuration, the receive handle and the driver manager, with the calls
// the driver's sources share. Not exported.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "ravn/master/master.h"
#include "ravn/master/osal_drv.h"

struct EcatPcapFile;

// ---- debug lines -------------------------------------------------------------

constexpr uint32_t kEcatDbgLines = 1u << 30;
constexpr uint32_t kEcatDbgStatistics = 1u << 31;

// The process-wide mask, read without tearing while a configuration load writes it.
uint32_t ecat_debug_mask();
// Prints "ravn: <seconds>: <function><<line>>: <text>" when bit 30 is set.
__attribute__((format(printf, 3, 4))) void ecat_debug_line(const char* function, int line, const char* format,
                                                            ...);
#define ECAT_DRV_DEBUG(...) ecat_debug_line(__func__, __LINE__, __VA_ARGS__)

// ---- configuration -------------------------------------------------------------

struct EcatOsalConfig {
  int32_t pdo_tx_offset_ns;
  int32_t pdo_tx_win_off_us;
  int32_t dc_max_adj_ratio;
  int32_t high_thread_prio;
  int32_t mid_thread_prio;
  int32_t low_thread_prio;
  int32_t base_thread_prio;
  int32_t rx_high_thread_prio;
  int32_t rx_low_thread_prio;
  int32_t rx_drop_error_ratio;
  int32_t cpu_affinity;
  int32_t main_cycle_min;
  int32_t single_thread_max_cycle;
  int32_t record_max_size;
  int32_t record_direct_wb;
};
static_assert(sizeof(EcatOsalConfig) == 15 * 4);

constexpr int32_t kEcatConfigUnknownKey = -10'000'000;

void ecat_osal_default_config_set(const char* key, uint32_t value);
void ecat_osal_default_config_set_if_def(const char* key, uint32_t value);
uint32_t ecat_osal_default_config_get(const char* key);
void ecat_osal_default_config_init();
void ecat_osal_config_load_default(EcatOsalConfig* config);

// ---- network-driver table ------------------------------------------------------

struct EcatOsalDriver {
  void* context;
  EcatResult (*fnOpen)(void* context, const char* name, uint16_t port);
  EcatResult (*fnClose)(void* context);
  EcatResult (*fnSetBlock)(void* context, uint8_t highThreadRunning);
  EcatResult (*fnSendFrame)(void* context, const uint8_t* frame, uint16_t length, uint16_t port);
  EcatResult (*fnRecvFrame)(void* context, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port);
  EcatResult (*fnGetStats)(void* context, _EcatLinkStatistics* stats);
  EcatResult (*fnRstStats)(void* context);
  EcatResult (*fnGetLinkState)(void* context, uint8_t* state);
  EcatResult (*fnStartThread)(void* context, uint64_t cycleNs);
  uint64_t (*fnGetSystemTimeNs)(void* context);
  EcatResult (*fnSetWakeup)(void* context, uint64_t wakeupNs, int64_t offsetNs, uint32_t offsetIndex);
  EcatResult (*fnGetAdapterList)(void* context, void* list, uint16_t* count, void* passThrough);
  EcatResult (*fnIsAvailable)(void* context, uint8_t* available);
  int64_t (*fnWaitUntil)(void* context, uint64_t targetNs, int64_t remainingNs);
  int64_t (*fnGetTimeForSynchronization)(void* context);
  EcatResult (*fnUpdateClock)(void* context, uint64_t reference, int64_t offsetNs, uint32_t offsetIndex);
  EcatResult (*fnGetShadowInputs)(void* context, uint8_t* inputs, uint32_t size);
  EcatResult (*fnSetShadowOutputs)(void* context, uint8_t* outputs, uint8_t size);
  EcatResult (*fnSetForceOutputs)(void* context, uint8_t enable, uint32_t offset, uint8_t* mask, uint8_t* values,
                                  uint32_t length);
  EcatResult (*fnCMDClear)(void* context);
  EcatResult (*fnCMDS2SCopy)(void* context, uint32_t inputOffset, uint32_t outputOffset, uint32_t length);
  EcatResult (*fnCMDInputSet)(void* context, uint32_t imageOffset, uint32_t wkcOffset, uint32_t length);
  EcatResult (*fnCMDOutputGet)(void* context, uint32_t imageOffset, uint32_t frameOffset, uint32_t length);
  EcatResult (*fnCMDAddSend)(void* context, uint32_t divider, uint32_t periodNs, const uint8_t* frame,
                             uint32_t length);
};

// Fills the table for the named adapter; the only network driver of the library.
EcatResult ecat_drv_net_ravn_init(EcatOsalDriver* table, void* hMaster, EcatOsalConfig* config);

// ---- frame recorder ------------------------------------------------------------

EcatPcapFile* ecat_pcap_create(const char* lock_name);
// Starts a capture of `size` bytes written to `file_name` (flush priority < 0: no file).
// False when no capture runs afterwards.
bool ecat_pcap_start(EcatPcapFile* pcap, uint32_t size, const char* file_name, int32_t flush_priority);
bool ecat_pcap_is_recording(EcatPcapFile* pcap);
void ecat_pcap_record(EcatPcapFile* pcap, const uint8_t* frame, uint16_t length, uint16_t port);
void ecat_pcap_release(EcatPcapFile* pcap);

// ---- threads -------------------------------------------------------------------

using EcatOsalThreadEntry = void* (*)(void* record);

struct EcatOsalThread {
  pthread_t handle;
  void* context;
  uint8_t running;
  uint8_t stop;  // set by the stopping thread, read by the thread's loop
  EcatOsalThreadEntry entry;  // the thread's function, run by the start's wrapper
};

void ecat_osal_init_thread(EcatOsalThread* thread);
// 0 or the thread library's error number. Priority 0 keeps the default policy;
// cpu -1 leaves the affinity alone. The thread leaves a FIFO priority once
// `entry` returned, before its teardown.
int ecat_osal_start_thread(int32_t cpu, int32_t priority, int32_t stack_size, EcatOsalThreadEntry entry,
                           EcatOsalThread* thread);
int ecat_osal_kill_thread(EcatOsalThread* thread);
bool ecat_osal_thread_stopping(EcatOsalThread* thread);
bool ecat_osal_thread_running(EcatOsalThread* thread);

// ---- tick extender and datagram view ----------------------------------------------

// The newest extended value any reader produced; readers race, so one may
// bring a counter value read before another's newer one.
struct EcatTickConvert {
  alignas(8) uint64_t last;
};

void ecat_tick_convert_32to64_init(EcatTickConvert* convert, uint32_t high);
uint64_t ecat_tick_convert_32to64_get(EcatTickConvert* convert, uint32_t ticks);

uint32_t ecat_osal_is_ecat_pdo_frame(const uint8_t* frame, uint32_t length);
uint32_t ecat_frame_capacity(const uint8_t* datagram);
const uint8_t* ecat_frame_data(const uint8_t* datagram);
const uint8_t* ecat_frame_workcnt(const uint8_t* datagram);
const uint8_t* ecat_frame_next(const uint8_t* datagram);
int ecat_frame_format(char* out, uint64_t size, const uint8_t* frame, int32_t frame_length);

// ---- timing statistics -----------------------------------------------------------

struct EcatDrvThreadStats {
  int32_t run_max;
  int32_t jitter_min;
  int32_t jitter_max;
  int32_t run_max_period;
  int32_t jitter_min_period;
  int32_t cpu;
  int32_t cpu_max;
};

// Written by the transmit thread and the receive step, read by the report
// thread without a lock: the report is indicative.
struct EcatDrvTimingStats {
  uint8_t valid;
  uint64_t last_update_ns;
  uint64_t last_print_ns;
  uint64_t dc_reference;
  int32_t dc_adjust_min;
  int32_t dc_adjust_max;
  int32_t dc_adjust;
  uint32_t dc_synchronised;
  uint32_t dc_lost;
  int32_t cpu;
  int32_t cpu_max;
  EcatDrvThreadStats thread[2];  // 0 transmit, 1 receive
  int32_t period_min;
  int32_t period_max;
  int32_t period_min_period;
  int32_t period_max_period;
  uint64_t previous_cycle_start_ns;
  int32_t sleep_min;
  int32_t sleep;
  int32_t sleep_deviation_min;
  int32_t sleep_deviation_max;
  int32_t sleep_deviation;
  int32_t remain_min;
  int32_t remain;
  uint32_t updates;
};

// Shared words of the statistics block: relaxed, since the report is indicative.
template <class T>
T stat_load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T, class V>
void stat_store(T& field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

void ecat_drv_statistics_reset(EcatDrvTimingStats* stats);
void ecat_drv_statistics_update(EcatDrvTimingStats* stats, uint32_t thread, uint64_t cycle_start_ns,
                                int64_t sync_difference_ns);
// The report thread; its record's context is the receive handle.
void* ecat_drv_statistics_print_thread(void* record);

// ---- receive handle -------------------------------------------------------------

constexpr uint32_t kEcatRxRingSlots = 32;
constexpr uint16_t kEcatRxFrameBytes = 2044;

struct EcatDrvRxSlot {
  uint8_t frame[kEcatRxFrameBytes];
  uint16_t port;
  uint16_t length;
};
static_assert(sizeof(EcatDrvRxSlot) == 2048);

using EcatDrvRecvFn = EcatResult (*)(void* context, uint8_t* buffer, uint16_t size, uint16_t* length,
                                     uint16_t* port);

struct EcatDrvRxHandle {
  void* hMaster;
  tagEcatMaster* master;
  EcatDrvRecvFn recv;
  void* recv_context;
  EcatOsalConfig* config;
  void* statistics_context;
  uint32_t statistics_priority;
  EcatOsalThread statistics_thread;
  EcatDrvTimingStats timing;
  uint32_t read_index;   // moved by the low thread only
  uint32_t write_index;  // moved by the thread running the receive step only
  EcatDrvRxSlot slots[kEcatRxRingSlots + 1];  // the last one is the spare
  sem_t wakeup;
  EcatOsalThread high;
  EcatOsalThread low;
  EcatDrvReceiveCallback callback;
  void* callback_context;
  uint64_t cycle_ns;
  uint16_t previous_length;
  uint64_t last_cyclic_ns;
  int32_t break_count;
  uint64_t break_threshold_ns;
  uint64_t last_report_ns;
  char text[2048];
  EcatPcapFile* recorder;
  uint8_t initialised;
};

constexpr uint64_t kEcatInitialBreakThresholdNs = 10'000'000'000'000ull;

void ecat_drv_rx_handle_init(EcatDrvRxHandle* handle, void* hMaster, tagEcatMaster* master, EcatOsalConfig* config,
                             EcatDrvRecvFn recv, void* recv_context);
void ecat_drv_rx_handle_open(EcatDrvRxHandle* handle, const char* adapter);
EcatResult ecat_drv_rx_handle_set_callback(EcatDrvRxHandle* handle, EcatDrvReceiveCallback callback,
                                           void* context);
EcatResult ecat_drv_rx_handle_start_thread(EcatDrvRxHandle* handle, uint64_t cycle_ns, int32_t rx_high_prio,
                                           int32_t rx_low_prio, int32_t base_prio, int32_t cpu);
void ecat_drv_rx_handle_deinit(EcatDrvRxHandle* handle);
// One frame from the network driver: cyclic ones to the callback now, others
// into the ring. The network driver's failure when it had none.
EcatResult ecat_drv_rx_step(EcatDrvRxHandle* handle);
bool ecat_drv_rx_high_running(EcatDrvRxHandle* handle);

// ---- driver manager ---------------------------------------------------------------

constexpr uint32_t kEcatPortNameChars = 128;

struct EcatDrvManage {
  EcatDrvRxHandle rx;
  EcatOsalDriver driver;
  EcatOsalConfig config;
  void* hMaster;
  tagEcatMaster* master;
  char16_t port_names[2][kEcatPortNameChars];
  char16_t* adapter_list[2];
  uint16_t opened_ports;
  uint8_t threads_started;
  // system time
  uint64_t time_zero_ns;
  int64_t time_for_synchronization;
  double filtered_drift;
  double accumulated_offset;
  int64_t offsets[3];
  uint32_t offset_index;
  int64_t max_adjust_ns;
};

EcatResult ecat_osal_drv_create(tagEcatDriver* drv, void* hMaster);
EcatResult ecat_osal_drv_open(EcatOsalDriver* table, const char* name, void* hMaster, EcatOsalConfig* config);
EcatResult ecat_osal_drv_notify(tagEcatDriver* drv, void* hMaster);
EcatResult ecat_drv_manage_start_thread(EcatDrvManage* manage, uint64_t cycle_ns);
EcatResult ecat_drv_recv_frame(void* context, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port);
// Offset ring and driver clock, without tearing.
uint64_t ecat_drv_system_time(EcatDrvManage* manage);

// Registry side.
EcatResult EcatDrvCreate(uint32_t slot, void* hMaster);

namespace ravn::drv {

// The manager behind one of the registry's slot tables; null for a null
// driver, a caller's own table or a free slot.
EcatDrvManage* manager_of(tagEcatDriver* driver);
bool is_registry_table(const tagEcatDriver* driver);

// ---- test controls ----
using NetInitFn = EcatResult (*)(EcatOsalDriver* table, void* hMaster, EcatOsalConfig* config);
// Replaces the network driver's init behind the "ravn" prefix (nullptr: the R5 driver).
void set_net_init(NetInitFn init);
NetInitFn net_init();
// Closes every slot's driver and frees the slot.
void reset_registry();
// Built-in defaults in the default record; the next create raises the priorities again.
void reset_default_config();

}  // namespace ravn::drv
