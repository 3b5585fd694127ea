// The simulated kernel driver as a back-end of the host library's OS-call table: the
// management node "/dev/ravnbus" and the board nodes "/dev/<name>" are emulated from
// the directory named by RAVN_SIM_DIR (read at each open of the management node).
// Descriptors are fake (>= 10000) and only meaningful to these calls.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ravnsim {

int drv_open(const char *path, int flags);
int drv_close(int fd);
int drv_ioctl(int fd, unsigned long request, void *arg);
void *drv_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int drv_munmap(void *addr, size_t length);

}  // namespace ravnsim
