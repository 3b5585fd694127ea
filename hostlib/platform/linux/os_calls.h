// The five kernel-driver calls of the Linux layer. Everything above this table is the
// library's own code; the table defaults to libc and is switched once to the simulated
// driver when the build carries it and RAVN_SIM_DIR names a directory.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ravn {

struct os_calls {
  const char *name;
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void *addr, size_t length);
};

// The table in use; chosen on the first call of the process.
const os_calls &os();

}  // namespace ravn
