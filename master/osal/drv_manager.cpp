// The driver manager: the master-facing tagEcatDriver of one driver slot,
// forwarding to the network driver's EcatOsalDriver table, with the port
// names, the configuration reload at every open, the start of the receive
// threads and the offload hooks of a network driver with a frame engine.
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "osal/drv_internal.h"
#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/object.h"

namespace {

// Forwards the calls made on one tagEcatDriver table to the network driver behind it.
// ecat_osal_drv_create allocates a manager, makes it the table's context and prepares the receive
// handle; the first open then binds the network driver by filling m->driver. Sends go straight to
// that table, while received frames are fetched by the receive handle through ecat_drv_recv_frame.
// The receive threads start on an explicit EcatDriverStartThread or on the first send, whichever
// comes first. Close takes all of it down and frees the manager, so nothing may use the context
// afterwards.
constexpr char kVersionText[] = "<version>1.1.8</version><date>Sep 13 2024 18:56:21</date>";
constexpr char kDriverPrefix[] = "ravn";
// sizeof counts the terminating zero, hence the minus one: 4 for "ravn".
constexpr size_t kDriverPrefixLength = sizeof(kDriverPrefix) - 1;
// 10 ms, the cycle assumed when a frame is sent before anyone has started the threads with a real
// cycle time.
constexpr uint64_t kLazyStartCycleNs = 10'000'000;
// 127 characters, which leaves room for the terminator in a port_names entry.
constexpr size_t kMaxAdapterName = kEcatPortNameChars - 1;

EcatDrvManage* manage_of(void* context) { return static_cast<EcatDrvManage*>(context); }

// The acquire pairs with the release store at the end of ecat_drv_manage_start_thread, so a sender
// that sees the flag also sees what the start has set up. The record comes from calloc and the
// field is a plain byte, hence atomic_ref.
bool threads_started(EcatDrvManage* m) {
  return std::atomic_ref<uint8_t>(m->threads_started).load(std::memory_order_acquire) != 0;
}

// Starting the receive threads: a first send may race the master's start or
// another first send. Starts are rare, so the managers share one lock.
std::mutex g_start_lock;

// ---- thread-parameter answers ----

EcatResult answer_priority(void* context, uint32_t thread_class, uint16_t* priority) {
  const EcatOsalConfig& c = manage_of(context)->config;
  // Thread classes not named below get the base priority.
  int32_t value = c.base_thread_prio;
  if (thread_class == ECAT_THREAD_CLASS_LOW)
    value = c.low_thread_prio;
  else if (thread_class == ECAT_THREAD_CLASS_NORMAL)
    value = c.mid_thread_prio;
  else if (thread_class == ECAT_THREAD_CLASS_RT)
    value = c.high_thread_prio;
  // A configured 0 means no answer: *priority keeps what the caller put there, and the result is
  // still ECAT_S_OK.
  if (value != 0 && priority != nullptr) *priority = static_cast<uint16_t>(value);
  return ECAT_S_OK;
}

EcatResult answer_cpu(void* context, uint32_t /*thread_class*/, uint32_t* cpu) {
  const int32_t affinity = manage_of(context)->config.cpu_affinity;
  // An affinity of -1 leaves *cpu untouched, so the asker's own choice stands. Otherwise just the
  // low 16 bits are handed out.
  if (affinity != -1 && cpu != nullptr) *cpu = static_cast<uint32_t>(affinity) & 0xFFFFu;
  return ECAT_S_OK;
}

// Needs a non-null m->master. Both handlers get the manager itself as context and read its config
// at each question, so a configuration reloaded by an open shows up in the next answer.
void attach_answers(EcatDrvManage* m) {
  tagEcatObject* object = m->master->object;
  ravn::object_attach<ECAT_CB_THREAD_PRIORITY>(object, answer_priority, m, 127);
  ravn::object_attach<ECAT_CB_THREAD_CPU>(object, answer_cpu, m, 127);
}

// The answers name the manager as context: they leave with it, unless the
// master (and its handler lists) went first.
void detach_answers(EcatDrvManage* m) {
  if (m->master == nullptr) return;
  tagEcatMaster* still = nullptr;
  // m->master may already be gone, so it is not dereferenced before the creator confirms that the
  // handle still leads to the same master. The pointer comparison also catches a handle that now
  // belongs to another one.
  if (EcatMasterCreatorFindMaster(nullptr, m->hMaster, &still) != ECAT_S_OK || still != m->master) return;
  ravn::object_detach<ECAT_CB_THREAD_PRIORITY>(m->master->object, answer_priority, m);
  ravn::object_detach<ECAT_CB_THREAD_CPU>(m->master->object, answer_cpu, m);
}

// The name may come from a remote connect and names the capture file: only
// letters, digits, '-' and '_', checked before anything uses it.
EcatResult check_adapter_name(const std::string& name) {
  if (name.size() > kMaxAdapterName) {
    ECAT_DRV_DEBUG("adapter name longer than %d characters", static_cast<int>(kMaxAdapterName));
    return ECAT_E_INVALIDARG;
  }
  // A name shorter than the prefix fails here too, including the empty one from a null adapter.
  if (name.compare(0, kDriverPrefixLength, kDriverPrefix) != 0) {
    ECAT_DRV_DEBUG("find driver(%s) failed!", name.c_str());
    return ECAT_E_ADAPTER_NOT_FOUND;
  }
  for (const char c : name) {
    // The cast matters because isalnum is undefined for negative char values. "ravn-eth0" passes,
    // while "ravn/0" is refused at the slash.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') {
      ECAT_DRV_DEBUG("invalid adapter name: %s", name.c_str());
      return ECAT_E_ADAPTER_NOT_FOUND;
    }
  }
  return ECAT_S_OK;
}

std::string adapter_name(const uint16_t* adapter) {
  // The environment variable, when set, replaces the caller's adapter name at every open and for
  // both ports. It goes through the same name check afterwards.
  if (const char* forced = getenv("KORAX")) return forced;
  // Each 16-bit unit is reduced to its low byte. The loop stops after 128 characters, one more
  // than check_adapter_name accepts, so an overlong name is refused without reading it to its end.
  std::string name;
  // One character past the longest name is enough to refuse it.
  for (size_t i = 0; adapter != nullptr && adapter[i] != 0 && i <= kMaxAdapterName; ++i)
    name.push_back(static_cast<char>(adapter[i] & 0xFFu));
  return name;
}

// Lists what a network driver has to provide. Slots not named here may stay null, and code that
// calls them has to test them first, as ecat_drv_is_available does.
bool required_slots_filled(const EcatOsalDriver& d) {
  return d.fnOpen != nullptr && d.fnClose != nullptr && d.fnSendFrame != nullptr && d.fnRecvFrame != nullptr &&
         d.fnGetStats != nullptr && d.fnRstStats != nullptr && d.fnGetLinkState != nullptr &&
         d.fnGetSystemTimeNs != nullptr;
}

// ---- the eleven operations ----

EcatResult ecat_drv_open(void* context, const uint16_t* adapter, uint16_t port) {
  EcatDrvManage* m = manage_of(context);
  const std::string name = adapter_name(adapter);
  if (port > 1) return ECAT_E_SUBSYSTEM_IO;
  // Port 0 has to be opened successfully before port 1; until then opened_ports is 0.
  if (port == 1 && m->opened_ports == 0) {
    ECAT_DRV_DEBUG("error: port 1 init need after port 0!!");
    return ECAT_E_FAIL;
  }
  // Reloaded before the network driver is bound, because its init gets a pointer to this record. A
  // refused name still leaves the new configuration in place.
  ecat_osal_config_load_default(&m->config);
  EcatResult r = check_adapter_name(name);
  if (r != ECAT_S_OK) return r;
  ecat_drv_rx_handle_open(&m->rx, name.c_str());
  // A null fnOpen means that no network driver is bound yet. The second port finds the table
  // filled and goes straight to fnOpen, so both ports share one driver context.
  if (m->driver.fnOpen == nullptr) {
    r = ecat_osal_drv_open(&m->driver, name.c_str(), m->hMaster, &m->config);
    if (r != ECAT_S_OK) return r;
  }
  r = m->driver.fnOpen(m->driver.context, name.c_str(), port);
  if (ECAT_FAILED(r)) return r;
  // The name check limits the name to 127 characters, so the terminator lands at index 127 at the
  // latest. Going through unsigned char keeps a byte above 127 from being sign-extended.
  char16_t* slot = m->port_names[port];
  for (size_t i = 0; i < name.size(); ++i) slot[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
  slot[name.size()] = u'\0';
  ++m->opened_ports;
  if (m->opened_ports >= 3) {
    ECAT_DRV_DEBUG("error: port num > 2!!");
    return ECAT_E_FAIL;
  }
  return r;
}

EcatResult ecat_drv_close(void* context) {
  EcatDrvManage* m = manage_of(context);
  // The order matters. The receive handle goes first because it fetches frames through this
  // manager and its driver table. The answers are detached while hMaster and master are still set,
  // since detach_answers needs both to find the handler lists.
  ecat_drv_rx_handle_deinit(&m->rx);
  detach_answers(m);
  m->hMaster = nullptr;
  m->master = nullptr;
  // Null when no open ever bound a network driver.
  if (m->driver.fnClose != nullptr) m->driver.fnClose(m->driver.context);
  m->driver = EcatOsalDriver{};
  free(m);
  return ECAT_S_OK;
}

EcatResult ecat_drv_is_opened(void* context, uint8_t* opened) {
  if (opened == nullptr) return ECAT_E_INVALIDPOINTER;
  *opened = manage_of(context)->opened_ports != 0 ? 1 : 0;
  return ECAT_S_OK;
}

EcatResult ecat_drv_send_frame(void* context, const uint8_t* frame, uint16_t length, uint16_t port) {
  EcatDrvManage* m = manage_of(context);
  // Checked once without the lock, so that sends after the start never wait, and again under it,
  // because another sender may have finished the start in between. The start's result is not
  // looked at: the frame goes out either way, and as long as the flag stays 0 the next send tries
  // again.
  if (!threads_started(m)) {
    std::lock_guard<std::mutex> guard(g_start_lock);
    if (!threads_started(m)) ecat_drv_manage_start_thread(m, kLazyStartCycleNs);
  }
  // Recorded before sending, so the capture also holds frames that the network driver then fails
  // to send.
  if (ecat_pcap_is_recording(m->rx.recorder)) ecat_pcap_record(m->rx.recorder, frame, length, port);
  if (m->driver.fnSendFrame == nullptr) return ECAT_E_FAIL;
  return m->driver.fnSendFrame(m->driver.context, frame, length, port);
}

EcatResult ecat_drv_get_stats(void* context, _EcatLinkStatistics* stats) {
  EcatDrvManage* m = manage_of(context);
  if (m->driver.fnGetStats == nullptr) return ECAT_E_FAIL;
  return m->driver.fnGetStats(m->driver.context, stats);
}

EcatResult ecat_drv_rst_stats(void* context) {
  EcatDrvManage* m = manage_of(context);
  // The timing figures belong to the receive handle and are reset even when no network driver is
  // bound.
  ecat_drv_statistics_reset(&m->rx.timing);
  if (m->driver.fnRstStats == nullptr) return ECAT_E_FAIL;
  return m->driver.fnRstStats(m->driver.context);
}

EcatResult ecat_drv_get_link_state(void* context, uint8_t* state) {
  EcatDrvManage* m = manage_of(context);
  if (m->driver.fnGetLinkState == nullptr) return ECAT_E_FAIL;
  return m->driver.fnGetLinkState(m->driver.context, state);
}

// Without the network driver's own list: a pointer to the two port names and
// the number of opened ports.
EcatResult ecat_drv_get_adapter_list(void* context, void* list, uint16_t* count, void* pass_through) {
  EcatDrvManage* m = manage_of(context);
  if (m->driver.fnGetAdapterList != nullptr)
    return m->driver.fnGetAdapterList(m->driver.context, list, count, pass_through);
  // list is really the address of a char16_t** variable. It receives a pointer into the manager,
  // so the names can be read only until the driver is closed.
  if (list == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *static_cast<char16_t***>(list) = m->adapter_list;
  *count = m->opened_ports;
  return ECAT_S_OK;
}

EcatResult ecat_drv_is_available(void* context, uint8_t* available) {
  EcatDrvManage* m = manage_of(context);
  // Without the network driver's own answer the adapter counts as available, even before the first
  // open.
  if (m->driver.fnIsAvailable != nullptr) return m->driver.fnIsAvailable(m->driver.context, available);
  if (available == nullptr) return ECAT_E_INVALIDPOINTER;
  *available = 1;
  return ECAT_S_OK;
}

EcatResult ecat_drv_set_callback(void* context, EcatDrvReceiveCallback callback, void* callback_context) {
  return ecat_drv_rx_handle_set_callback(&manage_of(context)->rx, callback, callback_context);
}

// ---- offload hooks ----

template <auto Slot, class... Args>
EcatResult offload(tagEcatDriver* driver, Args... args) {
  // Slot is a pointer to a member of EcatOsalDriver fixed at compile time, so each exported hook
  // names just its table entry and passes its arguments on. ECAT_E_FAIL covers three cases alike:
  // no manager behind the driver, no open yet, and a network driver without this function.
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr || m->driver.*Slot == nullptr) return ECAT_E_FAIL;
  return (m->driver.*Slot)(m->driver.context, args...);
}

}  // namespace

// Serves both as the table's recv_frame and as the receive handle's source of frames, so a polling
// caller and the receive threads reach the same fnRecvFrame.
EcatResult ecat_drv_recv_frame(void* context, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* port) {
  EcatDrvManage* m = manage_of(context);
  if (m->driver.fnRecvFrame == nullptr) return ECAT_E_FAIL;
  return m->driver.fnRecvFrame(m->driver.context, buffer, size, length, port);
}

EcatResult ecat_osal_drv_create(tagEcatDriver* drv, void* hMaster) {
  // The zeroed memory is relied on: no opened ports, threads not started, empty port names.
  // Allocated with calloc, so close must release it with free.
  auto* m = static_cast<EcatDrvManage*>(calloc(1, sizeof(EcatDrvManage)));
  if (m == nullptr) return ECAT_E_OUTOFMEMORY;
  drv->open = ecat_drv_open;
  drv->close = ecat_drv_close;
  drv->is_opened = ecat_drv_is_opened;
  drv->send_frame = ecat_drv_send_frame;
  drv->recv_frame = ecat_drv_recv_frame;
  drv->get_stats = ecat_drv_get_stats;
  drv->rst_stats = ecat_drv_rst_stats;
  drv->get_link_state = ecat_drv_get_link_state;
  drv->get_adapter_list = ecat_drv_get_adapter_list;
  drv->is_available = ecat_drv_is_available;
  drv->set_callback = ecat_drv_set_callback;
  // Stored after the functions above, with release, so a thread that loads the context with
  // acquire also sees the filled table.
  std::atomic_ref<void*>(drv->context).store(m, std::memory_order_release);
  ecat_osal_config_load_default(&m->config);
  m->hMaster = hMaster;
  // A handle unknown to the creator is no error: the manager goes on without a master and attaches
  // no thread answers.
  if (hMaster != nullptr && EcatMasterCreatorFindMaster(nullptr, hMaster, &m->master) != ECAT_S_OK)
    m->master = nullptr;
  // Master-less slots get a receive handle too, so a start on them finds its
  // semaphore made.
  ecat_drv_rx_handle_init(&m->rx, hMaster, m->master, &m->config, ecat_drv_recv_frame, m);
  // Stays empty until the first open; the forwarding functions read a null entry as not bound.
  m->driver = EcatOsalDriver{};
  // Both pointers lead into the manager itself, so the record must not be copied or moved.
  m->adapter_list[0] = m->port_names[0];
  m->adapter_list[1] = m->port_names[1];
  if (m->master != nullptr) attach_answers(m);
  return ECAT_S_OK;
}

EcatResult ecat_osal_drv_open(EcatOsalDriver* table, const char* name, void* hMaster, EcatOsalConfig* config) {
  printf("[libravn.so] %s\r\n", kVersionText);
  // Pushes the line out at once, since stdout may be fully buffered when it is not a terminal.
  fflush(stdout);
  if (strncmp(name, kDriverPrefix, kDriverPrefixLength) != 0) {
    ECAT_DRV_DEBUG("find driver(%s) failed!", name);
    return ECAT_E_ADAPTER_NOT_FOUND;
  }
  ECAT_DRV_DEBUG("init match driver: %s", kDriverPrefix);
  // net_init() returns the init function in force, which set_net_init can replace. It fills the
  // table, including the context passed to every later call.
  EcatResult r = ravn::drv::net_init()(table, hMaster, config);
  // An init that reports success but leaves a required entry null is treated as if no driver had
  // been found.
  if (r == ECAT_S_OK && !required_slots_filled(*table)) {
    ECAT_DRV_DEBUG("find driver(%s) failed!", name);
    r = ECAT_E_ADAPTER_NOT_FOUND;
  }
  // A half-filled table would skip the binding at the next open.
  if (r != ECAT_S_OK) *table = EcatOsalDriver{};
  return r;
}

EcatResult ecat_osal_drv_notify(tagEcatDriver* /*drv*/, void* /*hMaster*/) { return ECAT_S_OK; }

// Both callers here hold g_start_lock, and a new caller must do the same, because nothing inside
// keeps two starts apart.
EcatResult ecat_drv_manage_start_thread(EcatDrvManage* m, uint64_t cycle_ns) {
  // Not bound yet: the receive threads would have nothing to call.
  if (m->driver.fnRecvFrame == nullptr) return ECAT_E_FAIL;
  const EcatOsalConfig& c = m->config;
  EcatResult r = ecat_drv_rx_handle_start_thread(&m->rx, cycle_ns, c.rx_high_thread_prio, c.rx_low_thread_prio,
                                                 c.base_thread_prio, c.cpu_affinity);
  // Returning here, or after a failed fnSetBlock, leaves threads_started at 0, so a later send
  // attempts the start again.
  if (r != ECAT_S_OK) {
    ECAT_DRV_DEBUG("ecat_drv_rx_handle_start_thread, ret=%d", static_cast<int>(r));
    return r;
  }
  if (m->driver.fnSetBlock != nullptr) {
    // Asked after the receive threads were started, since the answer tells the network driver
    // whether the high one is running.
    r = m->driver.fnSetBlock(m->driver.context, ecat_drv_rx_high_running(&m->rx) ? 1 : 0);
    if (r != ECAT_S_OK) {
      ECAT_DRV_DEBUG("manage->driver.fnSetBlock, ret=%d", static_cast<int>(r));
      return r;
    }
  }
  if (m->driver.fnStartThread != nullptr) {
    // A failure here is logged and returned but does not skip the mark below: the receive threads
    // have been started by now, and the mark keeps the next send from starting them a second time.
    r = m->driver.fnStartThread(m->driver.context, cycle_ns);
    ECAT_DRV_DEBUG("manage->driver.fnStartThread, ret=%d", static_cast<int>(r));
  }
  ECAT_DRV_DEBUG("PDO pdo_tx_offset_ns: %lld", static_cast<long long>(c.pdo_tx_offset_ns));
  ECAT_DRV_DEBUG("PDO dc_max_adj_ns: %lld", static_cast<long long>(m->max_adjust_ns));
  std::atomic_ref<uint8_t>(m->threads_started).store(1, std::memory_order_release);
  return r;
}

extern "C" {

RAVN_EXPORT EcatResult EcatDriverStartThread(tagEcatDriver* driver, uint64_t cycleNs) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  // A caller's own table has no manager behind it: its answers come through
  // its own callback or by polling, so there is no thread to start.
  if (m == nullptr) return driver != nullptr && !ravn::drv::is_registry_table(driver) ? ECAT_S_OK : ECAT_E_FAIL;
  // The same lock as in the first send, so an explicit start and a lazy one cannot overlap. Here
  // the caller's cycle is used, for example 1,000,000 for 1 ms, instead of the 10 ms default.
  std::lock_guard<std::mutex> guard(g_start_lock);
  return ecat_drv_manage_start_thread(m, cycleNs);
}

RAVN_EXPORT EcatResult EcatDriverGetShadowInputs(tagEcatDriver* driver, uint8_t* inputs, uint32_t size) {
  return offload<&EcatOsalDriver::fnGetShadowInputs>(driver, inputs, size);
}

// The network driver's slot takes the length as one byte.
RAVN_EXPORT EcatResult EcatDriverSetShadowOutputs(tagEcatDriver* driver, uint8_t* outputs, uint16_t size) {
  return offload<&EcatOsalDriver::fnSetShadowOutputs>(driver, outputs, static_cast<uint8_t>(size));
}

// Offsets, lengths and the two buffers are passed on unchecked; their ranges are a matter between
// the caller and the network driver.
RAVN_EXPORT EcatResult EcatDriverSetForceOutputs(tagEcatDriver* driver, uint8_t enable, uint32_t offset,
                                                 uint8_t* mask, uint8_t* values, uint32_t length) {
  return offload<&EcatOsalDriver::fnSetForceOutputs>(driver, enable, offset, mask, values, length);
}

// The argument pack is empty here, so the network driver's function gets its context alone.
RAVN_EXPORT EcatResult EcatDriverCMDClear(tagEcatDriver* driver) {
  return offload<&EcatOsalDriver::fnCMDClear>(driver);
}

RAVN_EXPORT EcatResult EcatDriverCMDS2SCopy(tagEcatDriver* driver, uint32_t inputOffset, uint32_t outputOffset,
                                            uint32_t length) {
  return offload<&EcatOsalDriver::fnCMDS2SCopy>(driver, inputOffset, outputOffset, length);
}

RAVN_EXPORT EcatResult EcatDriverCMDInputSet(tagEcatDriver* driver, uint32_t imageOffset, uint32_t wkcOffset,
                                             uint32_t length) {
  return offload<&EcatOsalDriver::fnCMDInputSet>(driver, imageOffset, wkcOffset, length);
}

RAVN_EXPORT EcatResult EcatDriverCMDOutputGet(tagEcatDriver* driver, uint32_t imageOffset, uint32_t frameOffset,
                                              uint32_t length) {
  return offload<&EcatOsalDriver::fnCMDOutputGet>(driver, imageOffset, frameOffset, length);
}

// The frame pointer is handed through without a copy, and the network driver's result comes back
// unchanged.
RAVN_EXPORT EcatResult EcatDriverCMDAddSend(tagEcatDriver* driver, uint32_t divider, uint32_t periodNs,
                                            const uint8_t* frame, uint32_t length) {
  return offload<&EcatOsalDriver::fnCMDAddSend>(driver, divider, periodNs, frame, length);
}

}  // extern "C"
