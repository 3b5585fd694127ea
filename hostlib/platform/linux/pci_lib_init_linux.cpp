// The two System V segments: keys, attach, first-attacher initialisation of the lock
// space, and the load and unload hooks.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pci_if_linux.h"
#include "pci_print.h"
#include "platform_sleep.h"
#include "segments_internal.h"

extern "C" {
// Defined only by test programs (tests/support/test_isolation.cpp); an application
// never defines it, so its segments follow the product key rule.
__attribute__((weak)) extern const char ravn_test_shm_key_default[];

process_lock_space *pm = nullptr;
pi_shared_memory *__pi_shared_memory = nullptr;
}

namespace ravn::seg {
namespace {

constexpr char OVERRIDE_ENV[] = "RAVN_TEST_SHM_KEY";
// Base of the per-process test keys: far from the product keys (about 0x2235_0000 to
// 0x22D5_0000), two keys per pid.
constexpr uint32_t AUTO_KEY_BASE = 0x52000000;

// The initialiser's claim on the magic word while it works: CLAIM_BIT | pid.
constexpr uint32_t CLAIM_BIT = 0x80000000u;
constexpr uint32_t PID_LIMIT = 1u << 22;  // PID_MAX_LIMIT on 64-bit Linux
constexpr int ATTACH_WAIT_MS = 5000;

bool overridden = false;
uint32_t override_base = 0;
pid_t auto_owner = 0;  // the process that chose "auto" keys removes them at exit

bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void remove_own_segments() {
  if (getpid() != auto_owner) return;  // a forked child exiting leaves them to its parent
  remove_segment(segment_key(sizeof(process_lock_space)));
  remove_segment(segment_key(PI_SHARED_MEMORY_SIZE));
}

// Test processes that crashed leave their segments behind; the next test process removes
// those of the test key range whose creator is gone and that nobody has attached.
void remove_orphaned_test_segments() {
  shm_info info{};
  int max_index = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&info));
  for (int i = 0; i <= max_index; ++i) {
    shmid_ds st{};
    int id = shmctl(i, SHM_STAT, &st);
    if (id < 0) continue;
    auto key = static_cast<uint32_t>(st.shm_perm.__key);
    if (key >= AUTO_KEY_BASE && key < AUTO_KEY_BASE + 2 * PID_LIMIT && st.shm_nattch == 0 &&
        !pid_alive(st.shm_cpid))
      shmctl(id, IPC_RMID, nullptr);
  }
}

void initialise(process_lock_space *space) {
  auto *bytes = reinterpret_cast<uint8_t *>(space);
  std::memset(bytes, LOCK_SPACE_FILL, offsetof(process_lock_space, magic));
  std::memset(space->fill_11536, LOCK_SPACE_FILL, sizeof space->fill_11536);
  init_mutex(space);
  std::atomic_ref<uint32_t>(space->magic).store(LOCK_SPACE_MAGIC, std::memory_order_release);
}

bool claim(process_lock_space *space, uint32_t expected) {
  uint32_t mine = CLAIM_BIT | static_cast<uint32_t>(getpid());
  return std::atomic_ref<uint32_t>(space->magic)
      .compare_exchange_strong(expected, mine, std::memory_order_acq_rel);
}

// Waits for another process to publish the magic. Takes over when whoever should
// initialise is gone; gives up after ATTACH_WAIT_MS.
bool wait_or_initialise(process_lock_space *space, int shmid, bool *initialised_here) {
  std::atomic_ref<uint32_t> magic(space->magic);
  for (int waited = 0; waited <= ATTACH_WAIT_MS; ++waited) {
    uint32_t v = magic.load(std::memory_order_acquire);
    if (v == LOCK_SPACE_MAGIC) return true;
    pid_t initialiser = 0;
    if ((v & CLAIM_BIT) && (v & ~CLAIM_BIT) < PID_LIMIT) {
      initialiser = static_cast<pid_t>(v & ~CLAIM_BIT);
    } else {
      shmid_ds st{};
      if (shmctl(shmid, IPC_STAT, &st) == 0) initialiser = st.shm_cpid;
    }
    if (!pid_alive(initialiser) && claim(space, v)) {
      initialise(space);
      *initialised_here = true;
      return true;
    }
    platform_sleep_us(1000);
  }
  return false;
}

}  // namespace

void load_key_rule() {
  overridden = false;
  const char *value = std::getenv(OVERRIDE_ENV);
  if ((value == nullptr || *value == '\0') && ravn_test_shm_key_default != nullptr)
    value = ravn_test_shm_key_default;
  if (value == nullptr || *value == '\0') return;
  if (std::strcmp(value, "auto") == 0) {
    override_base = AUTO_KEY_BASE + 2u * static_cast<uint32_t>(getpid());
    overridden = true;
    std::string number = std::to_string(override_base);
    setenv(OVERRIDE_ENV, number.c_str(), 1);
    // Keys of this pid may be left from an earlier process that crashed.
    remove_segment(segment_key(sizeof(process_lock_space)));
    remove_segment(segment_key(PI_SHARED_MEMORY_SIZE));
    remove_orphaned_test_segments();
    if (auto_owner == 0) std::atexit(remove_own_segments);
    auto_owner = getpid();
    return;
  }
  char *end = nullptr;
  unsigned long base = std::strtoul(value, &end, 0);
  if (*end != '\0' || base == 0 || base > 0x7FFFFFF0ul) {
    std::fprintf(stderr, "%s=%s ignored: not a key\n", OVERRIDE_ENV, value);
    return;
  }
  override_base = static_cast<uint32_t>(base);
  overridden = true;
}

bool key_overridden() { return overridden; }

key_t segment_key(uint32_t size) {
  if (overridden) {
    uint32_t slot = size == sizeof(process_lock_space) ? 0 : size == PI_SHARED_MEMORY_SIZE ? 1 : 2;
    return static_cast<key_t>(override_base + slot);
  }
  return product_key(size);
}

key_t product_key(uint32_t size) {
  // A fixed key: the value ftok gives for the usual missing "ravnbusMemory" file (-1),
  // so the key no longer depends on the working directory.
  return static_cast<key_t>(size + SHM_KEY_OFFSET - 1u);
}

void remove_segment(key_t key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

process_lock_space *open_lock_space(key_t key, bool *initialised_here) {
  *initialised_here = false;
  const size_t size = sizeof(process_lock_space);
  bool created = true;
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | SHM_PERMISSIONS);
  if (id < 0 && errno == EEXIST) {
    created = false;
    id = shmget(key, size, 0);
  }
  if (id < 0) {
    std::perror("shmget error");
    return nullptr;
  }
  void *p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void *>(-1)) {
    std::perror("shmat error");
    return nullptr;
  }
  auto *space = static_cast<process_lock_space *>(p);
  if (created && claim(space, 0)) {
    initialise(space);
    *initialised_here = true;
    return space;
  }
  if (!wait_or_initialise(space, id, initialised_here)) {
    ravn_print_red("%s(%d): lock space 0x%x was never initialised; locks are unavailable.\n",
                   __func__, __LINE__, static_cast<unsigned>(key));
    shmdt(p);
    return nullptr;
  }
  return space;
}

}  // namespace ravn::seg

extern "C" {

void *getSharedMemoryPtr(uint32_t size) {
  key_t key = ravn::seg::segment_key(size);
  int id = shmget(key, size, IPC_CREAT | SHM_PERMISSIONS);
  if (id < 0) {
    std::perror("shmget error");
    return nullptr;
  }
  shmid_ds st{};
  if (shmctl(id, IPC_STAT, &st) == 0 && st.shm_segsz < size) {
    std::fprintf(stderr, "segment 0x%x has %zu bytes, %u expected\n", static_cast<unsigned>(key),
                 static_cast<size_t>(st.shm_segsz), size);
    return nullptr;
  }
  void *p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void *>(-1)) {
    std::perror("shmat error");
    return nullptr;
  }
  return p;
}

__attribute__((constructor)) void pre_init(void) {
  if (pm != nullptr) return;
  ravn::seg::load_key_rule();
  bool first = false;
  pm = ravn::seg::open_lock_space(ravn::seg::segment_key(sizeof(process_lock_space)), &first);
  if (first)
    ravn_print_yellow("%s(%d): first make mem, init lock. [enter] continues.\n", __func__, __LINE__);
  __pi_shared_memory = static_cast<pi_shared_memory *>(getSharedMemoryPtr(PI_SHARED_MEMORY_SIZE));
}

// Both segments outlive the process on purpose: the next process continues with them.
__attribute__((destructor)) void late_destory(void) {}

}  // extern "C"
