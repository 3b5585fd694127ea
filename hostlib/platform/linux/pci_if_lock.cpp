// Robust process-shared mutexes of the lock space and their getters.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pci_if_linux.h"
#include "pci_print.h"

extern "C" {

pthread_mutexattr_t g_attr;

// Run by the process that claimed the lock space, after the fill and before the magic is
// published. It must not run on a space in use, since it would reset mutexes that others hold.
int init_mutex(process_lock_space *space) {
  pthread_mutexattr_init(&g_attr);
  // The mutexes lie in a segment that several processes attach; the default attribute allows use
  // within one process only.
  pthread_mutexattr_setpshared(&g_attr, PTHREAD_PROCESS_SHARED);
  // Makes pthread_mutex_lock return EOWNERDEAD when the holder has died, instead of blocking
  // forever; driverLock builds on this.
  pthread_mutexattr_setrobust(&g_attr, PTHREAD_MUTEX_ROBUST);
  for (auto &board : space->mailbox)
    for (auto &channel : board)
      for (auto &m : channel) pthread_mutex_init(&m, &g_attr);
  for (auto &board : space->pi)
    for (auto &channel : board)
      for (auto &m : channel) pthread_mutex_init(&m, &g_attr);
  for (auto &board : space->sock)
    for (auto &channel : board)
      for (auto &m : channel) pthread_mutex_init(&m, &g_attr);
  return 0;
}

// Only 0 means the caller holds the lock. Any other result (EINVAL for null, -1 for a failed
// recovery, else the pthread code) means it must neither touch the data nor unlock.
int driverLock(pthread_mutex_t *mutex) {
  if (mutex == nullptr) {
    ravn_print_red("%s(%d): pthread_mutex_lock return %d\n", __func__, __LINE__, EINVAL);
    return EINVAL;
  }
  int r = pthread_mutex_lock(mutex);
  if (r == EOWNERDEAD) {
    // The holder died; the protected data is in whatever state it left.
    int c = pthread_mutex_consistent(mutex);
    // Marked consistent, the mutex works normally again. Without that step the next unlock would
    // make it permanently unusable. The caller is not told that the previous holder died.
    if (c == 0) return 0;
    ravn_print_red("%s(%d): pthread_mutex_consisten: %d\n", __func__, __LINE__, c);
    // pthread functions return their error code, whereas perror reads errno.
    errno = c;
    std::perror("pthread_mutex_consisten");
    // Not held as far as the caller knows, so do not keep it.
    pthread_mutex_unlock(mutex);
    return -1;
  }
  if (r != 0) {
    ravn_print_red("%s(%d): pthread_mutex_lock return %d\n", __func__, __LINE__, r);
    return r;
  }
  return 0;
}

// Must be called by the thread that locked: a robust mutex refuses others with EPERM.
int driverUnlock(pthread_mutex_t *mutex) {
  if (mutex == nullptr) return EINVAL;
  return pthread_mutex_unlock(mutex);
}

// pm is null when the lock space could not be attached, so every getter then returns null, which
// driverLock turns into EINVAL. Valid slots run from 0 to slots - 1.
static bool in_range(int board, int channel, int slot, unsigned slots) {
  return pm != nullptr && board >= 0 && board < static_cast<int>(RAVN_MAX_BOARDS) && channel >= 0 &&
         channel < static_cast<int>(RAVN_MAX_CHANNELS) && slot >= 0 &&
         slot < static_cast<int>(slots);
}

// The pointer leads into the shared segment and must not be freed.
pthread_mutex_t *getMutex_mailbox(int board, int channel, int slot) {
  return in_range(board, channel, slot, RAVN_MAILBOX_SLOTS) ? &pm->mailbox[board][channel][slot]
                                                            : nullptr;
}

// Each area has its own lock here; on Windows the areas of a channel share one.
pthread_mutex_t *getMutex_pi(int board, int channel, int area) {
  return in_range(board, channel, area, RAVN_PI_AREAS) ? &pm->pi[board][channel][area] : nullptr;
}

pthread_mutex_t *getMutex_sock(int board, int channel, int slot) {
  return in_range(board, channel, slot, RAVN_SOCK_SLOTS) ? &pm->sock[board][channel][slot]
                                                         : nullptr;
}

// The text sits in one static buffer, so use or copy it before the next call.
const char *getMutexDes(pthread_mutex_t *mutex) {
  static char text[256];
  if (mutex == nullptr) {
    std::snprintf(text, sizeof text, "mutex=null");
    return text;
  }
  // A snapshot for the lock dump; the words may change while they are read.
  pthread_mutex_t copy;
  std::memcpy(&copy, mutex, sizeof copy);
  // These are glibc's internal fields, so this line depends on that library's mutex layout.
  std::snprintf(text, sizeof text,
                "mutex={lock:%d,count:%d,owner:%d,kind:%d,list={prev:0x%lx,next:0x%lx}}",
                copy.__data.__lock, static_cast<int>(copy.__data.__count), copy.__data.__owner,
                copy.__data.__kind, reinterpret_cast<unsigned long>(copy.__data.__list.__prev),
                reinterpret_cast<unsigned long>(copy.__data.__list.__next));
  return text;
}

const char *getProcessLockSpaceMsg(void) {
  static char text[256];
  // Without a lock space both flags print as 0x0.
  uint32_t start = pm ? pm->start_flag : 0, end = pm ? pm->end_flag : 0;
  std::snprintf(text, sizeof text, "startFlag:0x%x, endFlag:0x%x", start, end);
  return text;
}

}  // extern "C"
