// Semaphores, the real-time thread and microsecond sleeps on Win32.
#include <process.h>

#include <atomic>
#include <cstdlib>

#include "pci_win_if.h"
#include "platform_sleep.h"
#include "win_internal.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

constexpr int REAL_TIME_PRIORITY = 99;

constexpr ravn::win::priority_calls system_priority_calls{::SetPriorityClass, ::SetThreadPriority};
std::atomic<const ravn::win::priority_calls *> priority{&system_priority_calls};

// The Windows record behind an ecat_os_thread.
struct win_thread {
  ecat_os_thread pub;
  HANDLE handle;
};

// Real-time class and time-critical priority; where the system refuses either, the best
// it grants, and the thread's work runs in any case.
void raise_to_real_time() {
  const ravn::win::priority_calls &p = *priority.load(std::memory_order_acquire);
  if (!p.set_priority_class(GetCurrentProcess(), REALTIME_PRIORITY_CLASS)) {
    ravn::win::print_last_error("SetPriorityClass error.");
    p.set_priority_class(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  }
  if (!p.set_thread_priority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    ravn::win::print_last_error("SetThreadPriority error.");
    p.set_thread_priority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  }
}

unsigned __stdcall thread_entry(void *arg) {
  auto *thread = static_cast<ecat_os_thread *>(arg);
  if (thread->priority == REAL_TIME_PRIORITY) raise_to_real_time();
  thread->fn(thread->arg);
  return 0;
}

// One waitable timer per thread that sleeps, closed with the thread.
struct sleep_timer {
  HANDLE handle = nullptr;
  sleep_timer() {
    handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
    if (handle == nullptr) handle = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  }
  ~sleep_timer() {
    if (handle) CloseHandle(handle);
  }
};

}  // namespace

namespace ravn::win {

void set_priority_calls(const priority_calls *calls) {
  priority.store(calls ? calls : &system_priority_calls, std::memory_order_release);
}

}  // namespace ravn::win

extern "C" {

// A binary semaphore: posts while one is pending collapse into it, so a waiter sees
// "something happened since the last wait", not a count of missed events.
void *ecat_os_sem_create(void) { return CreateSemaphoreW(nullptr, 0, 1, nullptr); }

void ecat_os_sem_destroy(void *sem) {
  if (sem) CloseHandle(static_cast<HANDLE>(sem));
}

int ecat_os_sem_post(void *sem) {
  if (sem == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    ravn::win::print_last_error("sem_post error.");
    return -1;
  }
  if (ReleaseSemaphore(static_cast<HANDLE>(sem), 1, nullptr)) return 0;
  if (GetLastError() == ERROR_TOO_MANY_POSTS) return 0;  // already pending
  ravn::win::print_last_error("sem_post error.");
  return -1;
}

int ecat_os_sem_time_wait(void *sem, uint32_t ms) {
  if (sem == nullptr) return -1;
  const DWORD timeout = ms >= INFINITE ? INFINITE - 1 : ms;
  return WaitForSingleObject(static_cast<HANDLE>(sem), timeout) == WAIT_OBJECT_0 ? 0 : -1;
}

ecat_os_thread *ecat_os_thread_create(void *arg, ecat_os_thread_fn fn, int priority_value) {
  if (fn == nullptr) return nullptr;
  auto *thread = static_cast<win_thread *>(std::calloc(1, sizeof(win_thread)));
  if (thread == nullptr) return nullptr;
  thread->pub.priority = priority_value;
  thread->pub.fn = fn;
  thread->pub.arg = arg;
  unsigned id = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, thread_entry, &thread->pub, 0, &id);
  if (h == 0) {
    std::free(thread);
    return nullptr;
  }
  thread->handle = reinterpret_cast<HANDLE>(h);
  thread->pub.tid = static_cast<ravn_thread_id_t>(id);
  return &thread->pub;
}

void ecat_os_thread_join(ecat_os_thread *record) {
  if (record == nullptr) return;
  // pub is the first member of the Windows record.
  auto *thread = reinterpret_cast<win_thread *>(record);
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  std::free(thread);
}

void __usleep_window(uint32_t us) {
  if (us == 0) return;
  thread_local sleep_timer timer;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(us) * 10;  // relative, in 100 ns units
  if (timer.handle && SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE))
    WaitForSingleObject(timer.handle, INFINITE);
  else
    Sleep((us + 999) / 1000);
}

}  // extern "C"

namespace ravn {

void platform_sleep_us(uint32_t us) { __usleep_window(us); }

}  // namespace ravn
