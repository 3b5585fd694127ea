// The platform function set of the host library: driver access, the shared segments
// and their locks, and the few OS services the portable code uses. Each platform layer
// (platform/linux, platform/windows) provides all of it under these names; what only
// one platform has is declared in that layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"
#include "ravn/pci_os_types.h"
#include "ravn/pci_types.h"

#if defined(_WIN32)
#include <stdbool.h>
#include <windows.h>

#include "ravn/layout/segments.h"
#else
#include <pthread.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- shared segments and locks --------------------------------------------------
extern struct pi_shared_memory *__pi_shared_memory;

void pre_init(void);      // runs at library load
void late_destory(void);  // runs at library unload; segments persist

int driverLock(ravn_lock_t *mutex);  // 0 when held (also after an owner died)
int driverUnlock(ravn_lock_t *mutex);
// Null for a board, channel or slot out of range, or without the lock.
ravn_lock_t *getMutex_mailbox(int board, int channel, int slot);
ravn_lock_t *getMutex_pi(int board, int channel, int area);
ravn_lock_t *getMutex_sock(int board, int channel, int slot);
const char *getMutexDes(ravn_lock_t *mutex);   // static buffer, overwritten per call
const char *getProcessLockSpaceMsg(void);         // static buffer, overwritten per call

void pi_shared_memory_init(void);
void lib_ctl_shared_memory_init(void);
// Regions of channel n = 2 * board + channel; null when out of range or unattached.
void *getSharedMemory_pishadowinput(int board, int channel);
void *getSharedMemory_pifast(int board, int channel);
void *getSharedMemory_piinfo(int board, int channel);
void *getSharedMemory_piNormalBuffOutput(int board, int channel);
void *getSharedMemory_piNormalBuffInput(int board, int channel);
void *getSharedMemory_piNormalCacheOutput(int board, int channel);
void *getSharedMemory_piNormalCacheInput(int board, int channel);

// ---- board list -----------------------------------------------------------------
int initDevice(void);
int GetBoardCount(uint32_t *count);
int InitBoardNodeDataByIndex(int index, board_node *node);
int InitBoardHandleNode(void);
void closeDevice(void);
void *getBarPtr(int index, board_node *node);
int releaBarPtr(board_node *node, int index);

int getBoardHandle(const char *selector, board_node *out);
int getBoardInfoByBoardHandle(const board_node *node, BOARD_INFO *info);
int getBoardInfoByIndex(int index, BOARD_INFO *info);
int getBoardAliasByBoardHandle(const board_node *node);
int getDriverInfo(DRIVER_INFO *info);

// ---- interrupts and DMA ---------------------------------------------------------
// 0 when the line was raised, 1 when the wait timed out, RAVN_WAIT_BOARD_GONE when
// the driver says the board is gone: nothing it would answer can come any more.
#define RAVN_WAIT_BOARD_GONE 2
uint8_t waitInterrupt(const board_node *node, uint8_t irq, uint64_t timeout_ms);
int CDMA_ReadDataFromDevice(int fd, uint32_t card_offset, void *buffer, uint32_t length,
                            uint32_t timeout);
int CDMA_WriteDataToDevice(int fd, uint32_t card_offset, const void *buffer, uint32_t length,
                           uint32_t timeout);
int CDMA_ReadConfigure(int fd, void *record);  // 24-byte record
int CDMA_IsEnable(void);

// ---- OS services ----------------------------------------------------------------
void *ecat_os_sem_create(void);
void ecat_os_sem_destroy(void *sem);
int ecat_os_sem_post(void *sem);
int ecat_os_sem_time_wait(void *sem, uint32_t ms);

typedef void *(*ecat_os_thread_fn)(void *arg);
typedef struct ecat_os_thread {
  ravn_thread_id_t tid;
  int priority;
  ecat_os_thread_fn fn;
  void *arg;
} ecat_os_thread;
ecat_os_thread *ecat_os_thread_create(void *arg, ecat_os_thread_fn fn, int priority);
void ecat_os_thread_join(ecat_os_thread *thread);

// Monotonic ticks; unit 0 s, 1 ms, 2 us, 3 ns; any other unit gives -1.
int64_t get_current_tick(int unit);
int64_t get_tick_ms(void);
int64_t get_tick_us(void);
int64_t get_tick_ns(void);
int64_t tick_ns_to_s(uint64_t ns);
int64_t tick_ns_to_ms(uint64_t ns);
int64_t tick_ns_to_us(uint64_t ns);
int64_t tick_ns_to_ns(uint64_t ns);

void *memcpy_fast(void *dst, const void *src, size_t n);  // regions must not overlap
void *DriverFastMemcpy(void *dst, const void *src, size_t n);

#if defined(_WIN32)
// ---- what only the Windows layer has --------------------------------------------

// The binding to the card's kernel driver, one object per open board.
#ifdef __cplusplus
class EtherCAT;
#else
typedef struct EtherCAT EtherCAT;
#endif

DWORD EtherCATGetCount(void);
uint64_t EtherCATGetDriverVersion(void);
// At least 1.0.0.1, and not 18.2.24.102.
bool EtherCATVerifyDriverVersion(void);
EtherCAT *EtherCATOpen(DWORD n);  // null when the open fails
void EtherCATClose(EtherCAT *object);
void *EtherCATMapBarAddress(EtherCAT *object, unsigned bar);
bool EtherCATUnmapBarAddress(EtherCAT *object, void *address);
// 0 interrupt, WAIT_TIMEOUT (258) time-out, 0xFFFFFFFF failure or line 8 or more.
DWORD EtherCATWaitForInterrupt(EtherCAT *object, unsigned line, DWORD timeout_ms);
// Register controls: the byte count, or 0.
DWORD EtherCATRead(EtherCAT *object, uint32_t offset, uint32_t size, void *buffer, DWORD length);
DWORD EtherCATWrite(EtherCAT *object, uint32_t offset, uint32_t size, const void *buffer,
                    DWORD length);
// DMA at the card address: bytes moved or 0.
DWORD EtherCATDmaRead(EtherCAT *object, uint64_t card_address, void *buffer, DWORD length,
                      DWORD timeout);
DWORD EtherCATDmaWrite(EtherCAT *object, uint64_t card_address, const void *buffer, DWORD length,
                       DWORD timeout);

// Named-mutex handles of the locks; getMutex_* hand out the address of a slot.
extern HANDLE mailbox_mutex[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_MAILBOX_SLOTS];
extern HANDLE sock_mutex[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_SOCK_SLOTS];
extern HANDLE pi_mutex[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_PI_AREAS];

// Sleeps us microseconds; 0 returns at once.
void __usleep_window(uint32_t us);
#else
// ---- what only the Linux layer has ----------------------------------------------

// The attached lock space (laid out by the Linux layer), null if unavailable, and
// the attributes of its mutexes: process-shared, robust.
struct process_lock_space;
extern struct process_lock_space *pm;
extern pthread_mutexattr_t g_attr;

// Attaches (creating when missing) the System V segment of this size.
void *getSharedMemoryPtr(uint32_t size);
int init_mutex(struct process_lock_space *space);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif
