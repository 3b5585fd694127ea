/*
 * Puts the device calls (open, close, ioctl, mmap, munmap) behind one table, backed by the C
 * library or a simulated driver. os() picks the table on first use, from RAVN_SIM_DIR and the
 * build option, and keeps it.
 */
#include "os_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if RAVN_SIM_DRIVER
#include <ravnsim/driver.h>
#endif

namespace ravn {
namespace {

// open is variadic, hence the fixed-signature wrapper; it passes no mode, so flags must not
// include O_CREAT.
int libc_open(const char *path, int flags) { return ::open(path, flags); }
int libc_close(int fd) { return ::close(fd); }
int libc_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
void *libc_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int libc_munmap(void *addr, size_t length) { return ::munmap(addr, length); }

constexpr os_calls libc_calls{"libc", libc_open, libc_close, libc_ioctl, libc_mmap, libc_munmap};

#if RAVN_SIM_DRIVER
constexpr os_calls sim_calls{"sim", ravnsim::drv_open, ravnsim::drv_close, ravnsim::drv_ioctl,
                             ravnsim::drv_mmap, ravnsim::drv_munmap};
#endif

const os_calls &select_calls() {
  const char *dir = std::getenv("RAVN_SIM_DIR");
  // A variable set to empty text counts as unset.
  if (dir == nullptr || *dir == '\0') return libc_calls;
#if RAVN_SIM_DRIVER
  return sim_calls;
#else
  std::fprintf(stderr, "RAVN_SIM_DIR ignored: this library has no simulated driver\n");
  return libc_calls;
#endif
}

}  // namespace

const os_calls &os() {
  // Initialised once even when threads race here; later environment changes have no effect.
  static const os_calls &calls = select_calls();
  return calls;
}

}  // namespace ravn
